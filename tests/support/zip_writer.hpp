#pragma once
// Test fixture maker: writes real ZIP files entry by entry, with switches for the faults the
// reader must survive. Plain archives it writes pass Info-ZIP's `unzip -t`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files.hpp"

namespace velmora::testing {

enum class Method : std::uint16_t { stored = 0, deflate = 8, bzip2 = 12, lzma = 14, zstd = 93 };

struct FixtureEntry {
  std::string name;
  std::string data;
  Method method = Method::deflate;
  std::string password;              // non-empty: real traditional (ZipCrypto) encryption
  bool encrypted_flag_only = false;  // flag bit 0 set, data left plain
  bool corrupt_crc = false;          // stored CRC-32 off by one
  std::int64_t size_delta = 0;       // added to the recorded uncompressed size
  bool damage_data = false;          // flip bytes in the middle of the compressed data
};

struct ZipOptions {
  bool zip64 = false;          // Zip64 end records and extra fields, even for small files
  bool cut_directory = false;  // drop the last bytes of the central directory
  std::string comment;
};

class ZipWriter {
 public:
  ZipWriter& add(FixtureEntry entry);
  ZipWriter& add(std::string name, std::string data, Method method = Method::deflate);
  std::string bytes(const ZipOptions& options = {}) const;
  void write(const std::filesystem::path& path, const ZipOptions& options = {}) const;

 private:
  std::vector<FixtureEntry> entries_;
};

}  // namespace velmora::testing
