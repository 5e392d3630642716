#pragma once
// SHA-256, for the digest an application image may carry after its checksum. Not thread-safe:
// one per hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace velmora
