#include "flash/builtin/chips.hpp"

#include <esp_loader.h>

#include "platform/text.hpp"

namespace velmora {
namespace {

// ESP32, S2, S3, C3 and P4 share their frequency codes; C2, C6 and H2 have their own.
constexpr std::array<FlashFrequency, 4> kClassic = {{{"80m", 0xF}, {"40m", 0x0}, {"26m", 0x1}, {"20m", 0x2}}};

// The largest flash: 16 MB where the chip addresses flash with 24 bits; elsewhere the largest
// size an image header can state. Generous on purpose: a real board must never be refused.
constexpr std::uint32_t k24Bit = 16u << 20;
constexpr std::uint32_t kHeaderLargest = 128u << 20;

constexpr std::array<ChipInfo, 8> kChips = {{
    {"esp32", "ESP32", ESP32_CHIP, 0x1000, kClassic, k24Bit},
    {"esp32s2", "ESP32-S2", ESP32S2_CHIP, 0x1000, kClassic, kHeaderLargest},
    {"esp32s3", "ESP32-S3", ESP32S3_CHIP, 0x0, kClassic, kHeaderLargest, true},
    {"esp32c2", "ESP32-C2", ESP32C2_CHIP, 0x0, {{{"60m", 0xF}, {"30m", 0x0}, {"20m", 0x1}, {"15m", 0x2}}}, k24Bit},
    {"esp32c3", "ESP32-C3", ESP32C3_CHIP, 0x0, kClassic, k24Bit, true},
    {"esp32c6", "ESP32-C6", ESP32C6_CHIP, 0x0, {{{"80m", 0x0}, {"40m", 0x0}, {"20m", 0x2}, {}}}, k24Bit},
    {"esp32h2", "ESP32-H2", ESP32H2_CHIP, 0x0, {{{"48m", 0xF}, {"24m", 0x0}, {"16m", 0x1}, {"12m", 0x2}}}, k24Bit},
    {"esp32p4", "ESP32-P4", ESP32P4_CHIP, 0x2000, kClassic, kHeaderLargest},
}};

constexpr std::array<std::string_view, 8> kSizes = {"1MB", "2MB", "4MB", "8MB", "16MB", "32MB", "64MB", "128MB"};

}  // namespace

const ChipInfo* find_chip(std::string_view manifest_chip) {
  std::string key;
  for (char c : text::to_lower(text::trim(manifest_chip)))
    if (c != '-' && c != '_') key.push_back(c);
  for (const ChipInfo& chip : kChips)
    if (chip.name == key) return &chip;
  return nullptr;
}

std::uint32_t largest_flash(std::string_view manifest_chip) {
  const ChipInfo* chip = find_chip(manifest_chip);
  return chip != nullptr ? chip->max_flash : kHeaderLargest;
}

const ChipInfo* chip_for_target(int target) {
  for (const ChipInfo& chip : kChips)
    if (chip.target == target) return &chip;
  return nullptr;
}

std::string_view target_display(int target) {
  if (const ChipInfo* chip = chip_for_target(target)) return chip->display;
  switch (target) {
    case ESP8266_CHIP:
      return "ESP8266";
    case ESP32C5_CHIP:
      return "ESP32-C5";
    case ESP32C61_CHIP:
      return "ESP32-C61";
    default:
      return "an unknown chip";
  }
}

std::string supported_chip_names() {
  std::string names;
  for (const ChipInfo& chip : kChips) {
    if (!names.empty()) names += ", ";
    names += chip.name;
  }
  return names;
}

std::optional<std::uint8_t> flash_size_code(std::string_view size) {
  for (std::size_t i = 0; i < kSizes.size(); ++i)
    if (kSizes[i] == size) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

std::uint32_t flash_size_of_code(std::uint8_t code) { return (1u << 20) << code; }

}  // namespace velmora
