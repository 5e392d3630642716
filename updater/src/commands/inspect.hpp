#pragma once
// The body of the inspect command: what a bundle says it holds, read from its manifest.

#include <expected>
#include <string_view>

#include "records/records.hpp"

namespace velmora {

std::expected<FirmwareBundleInfo, FlashError> inspect_firmware_bundle(std::string_view firmwarePath);

}  // namespace velmora
