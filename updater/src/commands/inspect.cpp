#include "commands/inspect.hpp"
#include "bundle/manifest.hpp"

namespace velmora {

std::expected<FirmwareBundleInfo, FlashError> inspect_firmware_bundle(std::string_view firmwarePath) {
  auto bundle = read_bundle_manifest(firmwarePath);
  if (!bundle) return std::unexpected(bundle.error());
  FirmwareManifest& m = bundle->manifest;
  // The archive closes when `bundle` goes out of scope, before the answer is given.
  return FirmwareBundleInfo{m.productId, m.chip, m.displayName.value_or(m.productId), erases_first(m)};
}

}  // namespace velmora
