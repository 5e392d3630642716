#pragma once
// Firmware for the simulated board: images as the chip's tools build them, and the flash a
// correct write leaves behind.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "flash/builtin/sha256.hpp"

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

}  // namespace velmora::sim
