#include "flash/builtin/bundle_app.hpp"

#include <algorithm>
#include <vector>

#include "flash/builtin/chips.hpp"
#include "flash/builtin/image_source.hpp"

namespace velmora {
namespace {

// The first `size` bytes of an image file, fewer when it is shorter; nothing when unreadable.
std::vector<std::uint8_t> head_of(const FlashImage& image, std::uint32_t size) {
  auto source = ImageSource::open(image.path);
  if (!source) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, source->file_size())));
  if (!source->read(0, bytes)) return {};
  return bytes;
}

}  // namespace

SlotContents bundle_app(const FlashPlan& plan) {
  std::vector<ImageHead> heads;
  for (const FlashImage& image : plan.images) heads.push_back({image.address, head_of(image, kPartitionTableSize)});
  const ChipInfo* chip = find_chip(plan.chip);
  return app_of_images(heads, chip != nullptr ? std::optional(chip->bootloader_offset) : std::nullopt);
}

}  // namespace velmora
