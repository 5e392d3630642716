#include "bundle/address.hpp"

#include <cstdio>

#include "platform/text.hpp"

namespace velmora {
std::expected<std::uint32_t, std::string> parse_address(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.starts_with("0x")) rest.remove_prefix(2);
  if (rest.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (rest.front() == '+') rest.remove_prefix(1);
  // A sign standing alone is a bad digit, not an empty number.
  if (rest.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  // Left to right, the first problem met decides the description.
  for (const char c : rest) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0) return std::unexpected(std::string("invalid digit found in string"));
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFULL) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(value);
}

std::string address_text(std::uint32_t address) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

}  // namespace velmora
