#pragma once
// Firmware for the simulated board: images as the chip's tools build them, and the flash a
// correct write leaves behind.

#include <md5_hash.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flash/builtin/sha256.hpp"
#include "sim_board/sim_board.hpp"

namespace velmora::sim {

using Bytes = std::vector<std::uint8_t>;

// A boot image: the 24-byte header with `byte2` (mode) and `byte3` (size and frequency), two
// segments, the checksum byte where the offset reaches 15 mod 16, and a SHA-256 of everything
// before it.
inline Bytes boot_image(std::uint8_t byte2, std::uint8_t byte3, std::size_t segment_size = 3000) {
  Bytes image = {0xE9, 2, byte2, byte3, 0x00, 0x00, 0x38, 0x40};
  image.resize(24, 0);
  image[23] = 1;
  std::uint8_t next = 7;
  for (int segment = 0; segment < 2; ++segment) {
    for (int i = 0; i < 4; ++i) image.push_back(0x22);
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(segment_size >> (8 * i)));
    for (std::size_t i = 0; i < segment_size; ++i) image.push_back(next += 31);
  }
  while (image.size() % 16 != 15) image.push_back(0);
  image.push_back(0x5A);
  Sha256 sha;
  sha.update(image);
  const auto digest = sha.finish();
  image.insert(image.end(), digest.begin(), digest.end());
  return image;
}

// Bytes that compress well, like most of an application.
inline Bytes text_like(std::size_t size, std::uint32_t seed) {
  static const std::string words = "wifi task heap init ready gpio uart timer event loop ";
  Bytes bytes;
  std::mt19937 random(seed);
  while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(words[random() % words.size()]));
  return bytes;
}

// Bytes like machine code: words drawn from a few hundred instruction patterns, with random
// operands in some of them. Compresses to about half, as an application does.
inline Bytes code_like(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint32_t> patterns(384);
  for (auto& p : patterns) p = static_cast<std::uint32_t>(random());
  Bytes bytes;
  bytes.reserve(size + 4);
  while (bytes.size() < size) {
    std::uint32_t word = patterns[random() % patterns.size()];
    if (random() % 3 == 0) word ^= static_cast<std::uint32_t>(random() & 0xFFF) << 8;  // an operand
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  bytes.resize(size);
  return bytes;
}

// Bytes that do not compress at all.
inline Bytes noise(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The flash after writing `image` at `address` on a flash that held `before`: the image padded
// with 0xFF to 4 bytes, the rest of its last 4 KiB sector erased.
inline void place(Bytes& flash, std::uint32_t address, const Bytes& image) {
  const std::size_t end = (address + image.size() + 4095) / 4096 * 4096;
  std::fill(flash.begin() + address, flash.begin() + static_cast<std::ptrdiff_t>(std::min(end, flash.size())), 0xFF);
  std::copy(image.begin(), image.end(), flash.begin() + address);
}

// The images a board holds, as the chip maker's framework lays them out: a bootloader with its
// descriptor, a partition table with two OTA slots and their OTA data, an application with its
// descriptor (its version and project name), and the whole flash they make.

inline void put_le(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void put_text(Bytes& out, std::size_t at, const std::string& text, std::size_t field) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), field - 1));  // NUL-terminated in its field
}

// A firmware image: the 24-byte header (DIO, 40 MHz, 4 MB) for `chip`, one segment whose data
// begins with `first` and is padded with text-like bytes to `size`, the checksum byte.
inline Bytes firmware_image(const std::string& chip, const Bytes& first, std::size_t size) {
  Bytes image(24, 0);
  image[0] = 0xE9;
  image[1] = 1;     // one segment
  image[2] = 0x02;  // DIO
  image[3] = 0x20;  // 4 MB, 40 MHz
  put_le(image, 4, 0x40080000, 4);
  image[8] = 0xEE;  // no write-protect pin
  put_le(image, 0x0C, image_chip_id(chip), 2);
  Bytes data = first;
  const Bytes fill = text_like(size > first.size() ? size - first.size() : 0, 11);
  data.insert(data.end(), fill.begin(), fill.end());
  while (data.size() % 4 != 0) data.push_back(0);
  Bytes segment(8, 0);
  put_le(segment, 0, 0x3F400020, 4);
  put_le(segment, 4, data.size(), 4);
  image.insert(image.end(), segment.begin(), segment.end());
  image.insert(image.end(), data.begin(), data.end());
  std::uint8_t checksum = 0xEF;
  for (std::uint8_t b : data) checksum ^= b;
  while (image.size() % 16 != 15) image.push_back(0);
  image.push_back(checksum);
  return image;
}

// The application descriptor (256 bytes, magic 0xABCD5432), the first thing in the first segment
// and so at 0x20 of the app image.
inline Bytes app_descriptor(const std::string& version, const std::string& project,
                            const std::string& idf_version = "v5.1.2") {
  Bytes d(256, 0);
  put_le(d, 0x00, 0xABCD5432, 4);
  put_text(d, 0x10, version, 32);
  put_text(d, 0x30, project, 32);
  put_text(d, 0x50, "10:00:00", 16);
  put_text(d, 0x60, "Dec 14 2026", 16);
  put_text(d, 0x70, idf_version, 32);
  return d;
}

inline Bytes app_image(const std::string& chip, const std::string& version, const std::string& project = "hello_world",
                       std::size_t size = 64 * 1024, const std::string& idf_version = "v5.1.2") {
  return firmware_image(chip, app_descriptor(version, project, idf_version), size);
}

// A bootloader with its descriptor at 0x20: magic byte 0x50, version u32 at +4, ESP-IDF version
// at +8, build time at +40.
inline Bytes bootloader_image(const std::string& chip, const std::string& idf_version = "v5.1.2") {
  Bytes d(80, 0);
  d[0] = 0x50;
  put_le(d, 4, 1, 4);
  put_text(d, 8, idf_version, 32);
  put_text(d, 40, "Dec 14 2026 10:00:00", 24);
  return firmware_image(chip, d, 20 * 1024);
}

struct PartitionEntry {
  std::uint8_t type = 0,
               subtype = 0;  // app 0x00 (factory 0x00, ota_N 0x10+N); data 0x01 (ota 0x00, phy 0x01, nvs 0x02)
  std::uint32_t offset = 0, size = 0;
  std::string label;
};

// nvs, OTA data, phy_init and two OTA app slots of 1 MB each.
inline std::vector<PartitionEntry> ota_layout() {
  return {{0x01, 0x02, 0x9000, 0x4000, "nvs"},
          {0x01, 0x00, 0xD000, 0x2000, "otadata"},
          {0x01, 0x01, 0xF000, 0x1000, "phy_init"},
          {0x00, 0x10, 0x10000, 0x100000, "ota_0"},
          {0x00, 0x11, 0x110000, 0x100000, "ota_1"}};
}

// The table's sector image: 32-byte entries with magic 0x50AA, the 0xEBEB entry with the MD5
// of those before it (as the framework's tool writes it), then 0xFF.
inline Bytes partition_table(const std::vector<PartitionEntry>& entries) {
  Bytes table(0xC00, 0xFF);
  std::size_t at = 0;
  for (const PartitionEntry& e : entries) {
    std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(at), 32, std::uint8_t{0});
    put_le(table, at, 0x50AA, 2);
    table[at + 2] = e.type;
    table[at + 3] = e.subtype;
    put_le(table, at + 4, e.offset, 4);
    put_le(table, at + 8, e.size, 4);
    put_text(table, at + 12, e.label, 16);
    at += 32;
  }
  put_le(table, at, 0xEBEB, 2);
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, table.data(), static_cast<unsigned>(at));
  MD5Final(table.data() + at + 16, &context);
  return table;
}

// The OTA data partition (0x2000 bytes) after the slot ota_((seq - 1) mod slots) was chosen:
// one valid copy of {ota_seq, seq_label, ota_state, crc} at +0, the other erased. Sequence 0
// leaves both erased (no choice made: the first OTA slot runs).
inline Bytes ota_data(std::uint32_t sequence) {
  Bytes data(0x2000, 0xFF);
  if (sequence == 0) return data;
  std::fill_n(data.begin(), 32, std::uint8_t{0});
  put_le(data, 0, sequence, 4);
  put_le(data, 24, 2, 4);  // ESP_OTA_IMG_VALID
  Bytes seq(4);
  put_le(seq, 0, sequence, 4);
  put_le(data, 28, crc32(0xFFFFFFFF, seq.data(), 4), 4);
  return data;
}

struct FlashImage {
  std::uint32_t address = 0;
  Bytes bytes;
};

// Everything a board built with OTA holds: bootloader, table at 0x8000, OTA data choosing
// `sequence`, and the app in the slot that sequence chooses.
inline std::vector<FlashImage> ota_firmware(const std::string& chip, const std::string& version,
                                            std::uint32_t sequence = 0) {
  const auto layout = ota_layout();
  const PartitionEntry& slot = sequence == 0 ? layout[3] : layout[3 + (sequence - 1) % 2];
  return {{bootloader_offset(chip), bootloader_image(chip)},
          {0x8000, partition_table(layout)},
          {0xD000, ota_data(sequence)},
          {slot.offset, app_image(chip, version)}};
}

// A flash of `size` bytes holding `images` (the rest erased).
inline Bytes flash_with(std::uint32_t size, const std::vector<FlashImage>& images) {
  Bytes flash(size, 0xFF);
  for (const FlashImage& image : images) place(flash, image.address, image.bytes);
  return flash;
}

}  // namespace velmora::sim
