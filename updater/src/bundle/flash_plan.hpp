#pragma once
// Unpacking a firmware bundle into a work folder and turning its manifest into a flash plan.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/zip_archive.hpp"
#include "records/records.hpp"

namespace velmora {

struct FlashImage {
  std::uint32_t address = 0;
  std::string path;        // full path of the unpacked image
  std::string stageLabel;  // one of the writing stage keys of records/stages.hpp
  std::uint64_t size = 0;  // bytes of the unpacked file: the image covers [address, address + size)
};

struct FlashPlan {
  std::string chip;
  std::uint32_t baudRate = 921600;
  std::string flashMode = "dio";
  std::string flashFreq = "80m";
  std::string flashSize = "4MB";
  bool eraseAll = true;
  std::vector<FlashImage> images;
  std::filesystem::path workFolder{};  // where the images were unpacked
};

// Checks the bundle, unpacks every listed image into a fresh work folder under the system's
// temporary folder and builds the plan. Thread-safe; two preparations in one process never
// share a work folder. Once `stop` is set it ends with "interrupted", between two chunks at the
// latest.
// The request's firmwarePath, productId and factoryRestore are taken as received.
// An entry larger than the manifest's flashSize is refused before it is unpacked; where the
// manifest states no size ("detect", "keep"), `largest_flash` bounds it instead: the largest
// flash the manifest's chip can address (nothing: no bound).
using LargestFlash = std::function<std::optional<std::uint64_t>(std::string_view chip)>;
std::expected<FlashPlan, FlashError> prepare_flash_plan(const FlashRequest& request,
                                                        const std::atomic<bool>* stop = nullptr,
                                                        const LargestFlash& largest_flash = nullptr);

// The first `size` bytes (fewer when shorter) of the image a manifest names `path`, found in the
// archive as unpacking finds it, without unpacking anything; nothing when it is missing, its
// path is unsafe or it cannot be read.
std::optional<std::vector<std::uint8_t>> bundle_image_head(const zip::Archive& archive, std::string_view path,
                                                           std::size_t size);

// "4MB", or "256KB" below a megabyte, as manifests and the flashing tools write flash sizes. Pure.
std::string flash_size_text(std::uint64_t bytes);

// Removes the plan's work folder with everything in it, once the images have been written.
// Nothing is followed out of it; a folder that cannot be removed stays. Thread-safe.
void remove_work_folder(const FlashPlan& plan);

}  // namespace velmora
