// Any bytes as an address: a value or one of the three descriptions, and a value read back
// from its own hexadecimal form is the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bundle/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velmora::parse_address(text);
  if (!value) {
    const std::string& e = value.error();
    if (e != "cannot parse integer from empty string" && e != "invalid digit found in string" &&
        e != "number too large to fit in target type")
      __builtin_trap();
    return 0;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(*value));
  auto again = velmora::parse_address(hex);
  if (!again || *again != *value) __builtin_trap();
  return 0;
}
