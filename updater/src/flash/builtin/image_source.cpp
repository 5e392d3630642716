/*
 * Serves reads of one image in layers: the file's bytes, then 0xFF past its end, then the
 * overlays. Hashing, compression and sending all go through read, so they see the same patched
 * bytes while the file on disk stays unchanged.
 */
#include "flash/builtin/image_source.hpp"

#include <algorithm>

namespace velmora {

std::expected<ImageSource, int> ImageSource::open(const std::string& path) {
  auto opened = files::open_for_reading(path);
  if (!opened) return std::unexpected(opened.error());
  return ImageSource(std::move(opened->file), opened->size);
}

void ImageSource::overlay(std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  overlays_.push_back({offset, std::move(bytes)});
}

std::expected<void, int> ImageSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size() && offset + done < file_size_) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, file_size_ - offset - done));
    auto n = files::read_at(file_.get(), offset + done, out.data() + done, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;  // the file shrank under us: what is missing reads as padding
    done += *n;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(), std::uint8_t{0xFF});
  for (const Overlay& o : overlays_) {
    // Only the shared range is copied: two bytes at offset 2 touch positions 2 and 3 of a read
    // from 0. Where overlays cover the same byte, the later one wins.
    const std::uint64_t start = std::max(o.offset, offset);
    const std::uint64_t end = std::min(o.offset + o.bytes.size(), offset + out.size());
    for (std::uint64_t at = start; at < end; ++at) out[at - offset] = o.bytes[at - o.offset];
  }
  return {};
}

}  // namespace velmora
