#pragma once
// Unicode text helpers on UTF-8 strings. Pure and thread-safe.

#include <string>
#include <string_view>

namespace velmora::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that does not begin a well-formed sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// Full Unicode lower-case mapping (root locale), so "İ" becomes "i̇" and "Σ" becomes "σ".
// Ill-formed input bytes come out as U+FFFD.
std::string to_lower(std::string_view utf8);

// The text without leading and trailing code points of the White_Space property.
// Ill-formed input is trimmed only of ASCII white space.
std::string_view trim(std::string_view utf8);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace velmora::text
