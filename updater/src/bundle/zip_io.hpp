#pragma once
// Internal helpers of the ZIP reader: positioned reads and little-endian fields.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/files.hpp"

namespace velmora::zip::detail {

// Reads exactly `size` bytes at `offset`. A short file is an "invalid Zip archive" fault,
// a system failure its "(os error N)" text.
std::expected<void, std::string> read_at(files::Handle file, std::uint64_t offset, void* out, std::size_t size);

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

inline std::string invalid_archive(const std::string& detail) { return "invalid Zip archive: " + detail; }

}  // namespace velmora::zip::detail
