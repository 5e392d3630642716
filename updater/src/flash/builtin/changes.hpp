#pragma once
// What of an image the board's flash holds already: the chip's MD5 of the image's region against
// the image's own, then, for an image that differs, block by block. Not thread-safe: one flash's
// thread.

#include <esp_loader.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "flash/builtin/image_source.hpp"
#include "flash/builtin/loader_port.hpp"

namespace velmora {

// The size of the blocks compared. Each costs one MD5 command (a round trip and the chip reading
// the block); a changed block is erased and written whole. Measured with bench/engine/skip_bench
// (release, 921,600 baud; a 1 MB app with one 64 KB region changed, against its first flash):
// 4 KiB 0.119 to 0.125, 16 KiB 0.119 to 0.124, 64 KiB 0.160 to 0.162 (twice the bytes written).
// 4 KiB gains nothing there, where a round trip costs a tenth of a millisecond, and would cost
// 256 round trips per MB on a USB adapter, whose round trips take 1 to 16 ms; 16 KiB costs 64.
inline constexpr std::uint32_t kCompareBlock = 16 * 1024;
// The longest stretch written in one go: what a stretch costs in memory while it is compressed.
inline constexpr std::uint64_t kLongestStretch = 1024 * 1024;

// Part of an image, in bytes from the image's start.
struct Stretch {
  std::uint64_t at = 0;
  std::uint64_t size = 0;
};

struct ImageChanges {
  bool same = false;               // the board holds the image as it would be written
  std::vector<Stretch> stretches;  // what to write: changed blocks, neighbours joined
  std::uint32_t blocks = 0;        // blocks compared
  std::uint32_t changed = 0;       // of them, those that differ
};

// The MD5 of each `block` bytes of the padded image (the last may be shorter), as 32 lower-case
// hexadecimal digits; fails with the system error number of a failed read.
std::expected<std::vector<std::string>, int> block_md5s(const ImageSource& image, std::uint32_t block);

// Compares the image written at `address` (sector-aligned) with the flash: `md5` is the whole
// padded image's, `blocks` its blocks' (block_md5s). Fails with the library's error of the
// command that failed.
std::expected<ImageChanges, esp_loader_error_t> compare_with_flash(esp_loader_t& loader, LoaderPort& port,
                                                                   std::uint32_t address, std::uint64_t size,
                                                                   const std::string& md5,
                                                                   const std::vector<std::string>& blocks,
                                                                   std::uint32_t block);

}  // namespace velmora
