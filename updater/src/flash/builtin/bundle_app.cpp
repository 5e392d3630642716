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

std::optional<std::vector<Partition>> bundle_table(const FlashPlan& plan) {
  // The table at its usual place first: an app's own data could, by chance, look like one.
  std::vector<const FlashImage*> order;
  for (const FlashImage& image : plan.images)
    if (image.address == kPartitionTableOffset)
      order.insert(order.begin(), &image);
    else
      order.push_back(&image);
  for (const FlashImage* image : order)
    if (auto table = parse_partition_table(head_of(*image, kPartitionTableSize))) return table;
  return std::nullopt;
}

}  // namespace

SlotContents bundle_app(const FlashPlan& plan) {
  if (const auto table = bundle_table(plan))
    if (const Partition* slot = default_app_slot(*table))
      for (const FlashImage& image : plan.images)
        if (image.address == slot->offset) return read_app_slot(head_of(image, kAppHeadSize));
  const ChipInfo* chip = find_chip(plan.chip);
  SlotContents found;
  for (const FlashImage& image : plan.images) {
    if (chip != nullptr && image.address == chip->bootloader_offset) continue;
    const auto head = head_of(image, kAppHeadSize);
    SlotContents slot = read_app_slot(head);
    if (slot.presence == AppPresence::known) return slot;
    // An image that describes nothing: an app that does not say its name.
    if (slot.presence == AppPresence::unknown && !read_bootloader(head)) found = slot;
  }
  return found;
}

}  // namespace velmora
