// Any bytes as manifest text: the reader answers with a manifest or a fault, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = velmora::parse_manifest(text);
  if (!manifest && manifest.error().find(" at line ") == std::string::npos) __builtin_trap();
  return 0;
}
