/*
 * Works out which parts of an image have to be written, by letting the chip hash its own flash and
 * comparing digests instead of reading the contents back. block_md5s prepares the image's side;
 * compare_with_flash asks about the whole region first and goes block by block only when that
 * differs. Both must be given the same block size, since a digest's index stands for its offset.
 */
#include "flash/builtin/changes.hpp"

#include <md5_hash.h>

#include "flash/builtin/image_payload.hpp"

#include <algorithm>
#include <array>

namespace velmora {
namespace {

// Whether the flash at `address` holds bytes whose MD5 is `md5`; the library's own mismatch
// message is no fault here, so it stays out of the log.
std::expected<bool, esp_loader_error_t> flash_matches(esp_loader_t& loader, LoaderPort& port, std::uint32_t address,
                                                      std::uint64_t size, const std::string& md5) {
  // Muted around this one call and restored before the result is looked at, so no return path
  // leaves the log silent.
  port.mute_log(true);
  const auto error = esp_loader_flash_verify_known_md5(&loader, address, static_cast<std::uint32_t>(size),
                                                       reinterpret_cast<const std::uint8_t*>(md5.data()));
  port.mute_log(false);
  if (error == ESP_LOADER_SUCCESS) return true;
  if (error == ESP_LOADER_ERROR_INVALID_MD5) return false;
  return std::unexpected(error);
}

// Joins a block to the last stretch only, so blocks must come in ascending order. With 16 KiB
// blocks, 64 neighbours fill a stretch of 1 MiB and the next one starts another.
void add_block(std::vector<Stretch>& stretches, std::uint64_t at, std::uint64_t size) {
  if (!stretches.empty()) {
    Stretch& last = stretches.back();
    if (last.at + last.size == at && last.size + size <= kLongestStretch) {
      last.size += size;
      return;
    }
  }
  stretches.push_back({at, size});
}

}  // namespace

std::expected<std::vector<std::string>, int> block_md5s(const ImageSource& image, std::uint32_t block) {
  const std::uint64_t size = image.padded_size();
  std::vector<std::string> digests;
  std::vector<std::uint8_t> chunk(block);
  // `block` must not be 0, or `at` would never advance. A padded size of 40,960 with 16,384 byte
  // blocks gives pieces of 16,384, 16,384 and 8,192.
  for (std::uint64_t at = 0; at < size; at += block) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - at));
    if (auto read = image.read(at, {chunk.data(), n}); !read) return std::unexpected(read.error());
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, chunk.data(), static_cast<unsigned>(n));
    std::array<std::uint8_t, 16> digest{};
    MD5Final(digest.data(), &context);
    digests.push_back(md5_text(digest));
  }
  return digests;
}

std::expected<ImageChanges, esp_loader_error_t> compare_with_flash(esp_loader_t& loader, LoaderPort& port,
                                                                   std::uint32_t address, std::uint64_t size,
                                                                   const std::string& md5,
                                                                   const std::vector<std::string>& blocks,
                                                                   std::uint32_t block) {
  ImageChanges changes;
  auto whole = flash_matches(loader, port, address, size, md5);
  if (!whole) return std::unexpected(whole.error());
  changes.same = *whole;
  // An identical image returns with no stretches and both counters at 0, as no block was compared.
  if (changes.same) return changes;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t at = std::uint64_t{i} * block;
    const std::uint64_t n = std::min<std::uint64_t>(block, size - at);
    auto same = flash_matches(loader, port, static_cast<std::uint32_t>(address + at), n, blocks[i]);
    if (!same) return std::unexpected(same.error());
    ++changes.blocks;
    if (*same) continue;
    ++changes.changed;
    // If blocks 0, 1 and 3 of four 16 KiB blocks differ, the stretches are {0, 32768} and {49152,
    // 16384}.
    add_block(changes.stretches, at, n);
  }
  return changes;
}

}  // namespace velmora
