#pragma once
// The bar of a built-in flash: one percentage over the whole flash, the erase and every image
// weighted by bytes, that only ever moves forward. Not thread-safe: one per flash.

#include <cstdint>
#include <vector>

namespace velmora {

class FlashProgress {
 public:
  // An erase of the whole chip takes about as long as writing a quarter of it, so it weighs
  // that many bytes; no erase weighs nothing.
  static std::uint64_t erase_weight(bool erase_all, std::uint32_t flash_size) { return erase_all ? flash_size / 4 : 0; }

  FlashProgress(std::uint64_t erase_weight, std::vector<std::uint64_t> image_sizes);

  // Percentages, never less than one given before.
  float after_erase();
  // `done` bytes of image `index` written (counted in the image's own bytes).
  float during_image(std::size_t index, std::uint64_t done);

 private:
  float advance(std::uint64_t reached);

  std::uint64_t erase_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t total_;
  float last_ = 0;
};

}  // namespace velmora
