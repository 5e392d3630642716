#pragma once
// What is sent for one image and what the board must report back: the zlib stream of the padded,
// patched image when that is smaller, and the MD5 of the image itself. One pass over the file
// measures the stream; a second keeps it only when it is smaller, so memory holds at most the
// compressed stream, never a stream as large as the image. Thread-safe for distinct images.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "flash/builtin/image_source.hpp"

namespace velmora {

struct ImagePayload {
  std::string md5;  // 32 lower-case hexadecimal digits
  // The image as one zlib stream; nothing when it would not be smaller than the image, which is
  // then sent as it is.
  std::optional<std::vector<std::uint8_t>> compressed;
};

// Fails with the system error number of a failed read.
std::expected<ImagePayload, int> prepare_payload(const ImageSource& image, bool may_compress);

// An MD5 digest as 32 lower-case hexadecimal digits, as the board reports it.
std::string md5_text(const std::array<std::uint8_t, 16>& digest);

// The zlib stream of `bytes` at the level the payload uses; nothing when it is not smaller.
std::optional<std::vector<std::uint8_t>> compress_if_smaller(const std::vector<std::uint8_t>& bytes);

}  // namespace velmora
