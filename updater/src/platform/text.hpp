#pragma once
// Unicode text helpers on UTF-8 strings. Pure and thread-safe.

#include <string>
#include <string_view>

namespace velmora::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that does not begin a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// Only the ASCII letters change case; every other byte, UTF-8 sequences included, is kept. For
// names that are matched ASCII-blind to case: URL schemes, file extensions, Windows device and
// environment variable names.
std::string ascii_lower(std::string_view bytes);
std::string ascii_upper(std::string_view bytes);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Full Unicode lower-case mapping (root locale), so "İ" becomes "i̇" and "Σ" becomes "σ".
// Ill-formed input bytes come out as U+FFFD.
std::string to_lower(std::string_view utf8);

// The text without leading and trailing code points of the White_Space property.
// Ill-formed input is trimmed only of ASCII white space.
std::string_view trim(std::string_view utf8);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// True for code points that show nothing or change how the text around them reads: the C0 and
// C1 controls, the bidirectional controls, the default-ignorable code points (zero-width ones,
// U+FEFF, variation selectors, Hangul fillers, ...) and the line and paragraph separators.
bool is_hidden_or_control(char32_t code_point);

// The text with each of those code points replaced by `stand_in`, and each ill-formed sequence
// by U+FFFD: two texts that print alike are then alike.
std::string replace_hidden(std::string_view bytes, std::string_view stand_in);

}  // namespace velmora::text
