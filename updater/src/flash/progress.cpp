/*
 * Turns the bytes reached by the erase and the images into one percentage. Both public calls
 * convert their position to a byte count from the start of the flash and pass it to advance, which
 * keeps the highest value given so far.
 */
#include "flash/progress.hpp"

#include <algorithm>
#include <numeric>

namespace velmora {

FlashProgress::FlashProgress(std::uint64_t erase_weight, std::vector<std::uint64_t> image_sizes)
    : erase_(erase_weight),
      sizes_(std::move(image_sizes)),
      total_(std::accumulate(sizes_.begin(), sizes_.end(), erase_)) {}

float FlashProgress::after_erase() { return advance(erase_); }

float FlashProgress::during_image(std::size_t index, std::uint64_t done) {
  if (index >= sizes_.size()) return advance(total_);
  const std::uint64_t before =
      std::accumulate(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(index), erase_);
  // With an erase weight of 100 and images of 300 and 600 bytes, 150 bytes of image 1 give 100 +
  // 300 + 150 = 550 of 1000, so 55%. The cap keeps an image from counting beyond its own size.
  return advance(before + std::min(done, sizes_[index]));
}

float FlashProgress::advance(std::uint64_t reached) {
  // A flash of nothing at all is complete as soon as it starts.
  const double share = total_ == 0 ? 1.0 : static_cast<double>(reached) / static_cast<double>(total_);
  last_ = std::max(last_, static_cast<float>(std::min(share, 1.0) * 100.0));
  return last_;
}

}  // namespace velmora
