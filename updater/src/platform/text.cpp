/*
 * Checks, repairs, trims and lower-cases UTF-8 text, with ICU decoding the code points and
 * supplying their properties. Two small decoders step an index forwards or backwards through the
 * bytes and give a negative value for an ill-formed sequence; validation, repair, hiding and
 * trimming are built on them. Functions that need well-formed text pass it through sanitize_utf8()
 * first, while trim() falls back to ASCII white space instead. Offsets are int32_t, as ICU's are.
 */
#include "platform/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace velmora::text {
namespace {

// U+FFFD in UTF-8, three bytes long.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the code point at `i`; a negative result marks an ill-formed sequence.
// ICU's macros convert between int widths internally.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
UChar32 next_code_point(std::string_view s, int32_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  return c;
}

// Here `i` is the end of the code point, exclusive, and moves back to its first byte.
UChar32 previous_code_point(std::string_view s, int32_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  UChar32 c = 0;
  U8_PREV(bytes, 0, i, c);
  return c;
}
#pragma GCC diagnostic pop

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Tests the letter ranges directly, so the C locale has no say, and the length never changes.
std::string ascii_lower(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  // ICU's offsets are int32_t, so a text too long for them is reported as ill-formed from its
  // first byte.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    if (static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]) < 0x80) {
      ++i;
      continue;
    }
    // The decoder has already moved `i` past the bad bytes, so the offset to report is the one
    // saved before it.
    if (next_code_point(bytes, i) < 0) return static_cast<std::size_t>(start);
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A lone bad byte grows to three, so the text can get longer; the 8 spare bytes cover four such
  // bytes before the string has to grow.
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    const int32_t start = i;
    // The decoder takes a cut-off sequence as one unit: "a", E2 82, "z" becomes "a", a single
    // U+FFFD, "z".
    if (next_code_point(bytes, i) < 0)
      out += kReplacement;
    else
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool is_hidden_or_control(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) return true;
  return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

std::string replace_hidden(std::string_view bytes, std::string_view stand_in) {
  // Repairing first means the decoder below meets no ill-formed sequence, so its result is a real
  // code point.
  const std::string valid = sanitize_utf8(bytes);
  std::string out;
  out.reserve(valid.size());
  const auto n = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < n;) {
    const auto byte = static_cast<unsigned char>(valid[static_cast<std::size_t>(i)]);
    if (byte >= 0x20 && byte < 0x7f) {  // printable ASCII, nearly every byte of a tool's line
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const int32_t start = i;
    const UChar32 c = next_code_point(valid, i);
    if (is_hidden_or_control(static_cast<char32_t>(c)))
      out.append(stand_in);
    else
      out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::string to_lower(std::string_view utf8) {
  // Nearly every text here (tool lines, archive names) is ASCII, which needs neither the UTF-8
  // check nor a round trip through UTF-16.
  if (std::ranges::all_of(utf8, is_ascii)) return ascii_lower(utf8);

  const std::string valid = sanitize_utf8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  u_strFromUTF8(nullptr, 0, &wide_len, valid.data(), static_cast<int32_t>(valid.size()), &status);
  // The sizing call ends with a buffer overflow status, as it was given no buffer. ICU functions
  // return at once when handed a failed status, so it is reset before each real call.
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
  u_strFromUTF8(wide.data(), wide_len + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  // Lower-casing can lengthen the text; ask for the size first.
  status = U_ZERO_ERROR;
  // The empty locale is ICU's root; a null one would take the default locale, and Turkish, for
  // one, maps "I" differently. "İ" is 1 unit in `wide` and 2 in `lower`, and comes out as 3 bytes
  // of UTF-8.
  const int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), wide_len, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_len) + 1);
  u_strToLower(lower.data(), lower_len + 1, wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return valid;

  status = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

// The result is a view into the argument's bytes and lasts no longer than they do. Text that is
// all white space gives an empty view.
std::string_view trim(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) {
    while (!utf8.empty() && is_ascii_space(utf8.front())) utf8.remove_prefix(1);
    while (!utf8.empty() && is_ascii_space(utf8.back())) utf8.remove_suffix(1);
    return utf8;
  }
  const auto n = static_cast<int32_t>(utf8.size());
  // Both loops decode with a copy of the index and keep it only after white space. For C2 A0 61, a
  // no-break space and "a", `begin` goes from 0 to 2 and stays there.
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    if (!u_isUWhiteSpace(next_code_point(utf8, next))) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    if (!u_isUWhiteSpace(previous_code_point(utf8, prev))) break;
    end = prev;
  }
  return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace velmora::text
