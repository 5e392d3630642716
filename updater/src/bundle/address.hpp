#pragma once
// Flash addresses as written in a manifest: hexadecimal text, optionally "0x" and one "+".
// Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora {

// Surrounding Unicode white space is ignored; "0x" (lower-case x only) may lead; then one
// optional "+" and one or more hexadecimal digits whose value fits in 32 bits. Failures:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint32_t, std::string> parse_address(std::string_view text);

// "0x" and eight lower-case hexadecimal digits, the form the flashing tools print addresses in.
std::string address_text(std::uint32_t address);

}  // namespace velmora
