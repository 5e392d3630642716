#pragma once
// One image file as the engine writes it: padded with 0xFF to a multiple of 4 bytes, with the
// bytes the header patch changed laid over the file's own. Read in pieces, never held whole:
// what an image costs in memory is its compressed stream when that is smaller (see
// image_payload.hpp), otherwise a chunk. Not thread-safe: one per image.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace velmora {

class ImageSource {
 public:
  // The system error number when the file cannot be opened.
  static std::expected<ImageSource, int> open(const std::string& path);

  std::uint64_t file_size() const { return file_size_; }
  std::uint64_t padded_size() const { return (file_size_ + 3) / 4 * 4; }

  // Replaces the bytes at `offset` (inside the file) from now on.
  void overlay(std::uint64_t offset, std::vector<std::uint8_t> bytes);

  // Fills `out` from `offset` of the padded image; fails with the system error number.
  std::expected<void, int> read(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  struct Overlay {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  ImageSource(files::UniqueFd file, std::uint64_t size) : file_(std::move(file)), file_size_(size) {}

  files::UniqueFd file_;
  std::uint64_t file_size_ = 0;
  std::vector<Overlay> overlays_;
};

}  // namespace velmora
