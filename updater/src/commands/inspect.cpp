#include "commands/inspect.hpp"

#include "board/board_info.hpp"
#include "board/layout.hpp"
#include "bundle/address.hpp"
#include "bundle/flash_plan.hpp"
#include "bundle/manifest.hpp"
#include "flash/builtin/chips.hpp"

namespace velmora {
namespace {

// Read from the archive as it stands: a few KB of each image, nothing unpacked.
std::optional<AppIdentity> bundle_app(const OpenedBundle& bundle) {
  std::vector<ImageHead> heads;
  for (const FirmwareManifestFile& file : bundle.manifest.files) {
    const auto address = parse_address(file.address);
    if (!address) continue;
    auto bytes = bundle_image_head(bundle.archive, file.path, kPartitionTableSize);
    heads.push_back({*address, bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}});
  }
  const ChipInfo* chip = find_chip(bundle.manifest.chip);
  return app_identity(app_of_images(heads, chip != nullptr ? std::optional(chip->bootloader_offset) : std::nullopt));
}

}  // namespace

std::expected<FirmwareBundleInfo, FlashError> inspect_firmware_bundle(std::string_view firmwarePath) {
  auto bundle = read_bundle_manifest(firmwarePath);
  if (!bundle) return std::unexpected(bundle.error());
  FirmwareManifest& m = bundle->manifest;
  // The archive closes when `bundle` goes out of scope, before the answer is given.
  return FirmwareBundleInfo{m.productId, m.chip, m.displayName.value_or(m.productId), erases_first(m),
                            bundle_app(*bundle)};
}

}  // namespace velmora
