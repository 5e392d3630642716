#pragma once
// The chips the built-in engine flashes: how the manifest and the log name them, which target of
// the flashing library each is, where its bootloader image sits and how its image header codes
// the flash frequency. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bundle/flash_plan.hpp"  // flash_size_text

namespace velmora {

struct FlashFrequency {
  std::string_view name;  // "80m"
  std::uint8_t code = 0;  // the low nibble of the image header's byte 3
};

struct ChipInfo {
  std::string_view name;     // "esp32s3", as manifests and the flashing tools spell it
  std::string_view display;  // "ESP32-S3", as the log shows it
  int target = 0;            // the flashing library's target_chip_t value
  std::uint32_t bootloader_offset = 0;
  std::array<FlashFrequency, 4> frequencies{};  // unused entries have an empty name
  // The largest flash the chip can address: a size said beyond it is not believed, and no image
  // may reach past it.
  std::uint32_t max_flash = 0;
  // The chip's own loader sets the speed it is asked for exactly, so the speed can change before
  // the stub is uploaded and the stub goes up fast. Not the ESP32 (its loader divides a clock
  // that drifts) nor the ESP32-C2 (it assumes a 40 MHz crystal where boards often have 26 MHz);
  // the chips not checked change after the stub, as the chip maker's tool does.
  bool rom_sets_baud = false;
};

// The chip a manifest names, in any letter case, with blanks around it and "-" or "_" inside
// ignored ("ESP32-S3" is esp32s3); nothing for a chip the engine does not flash.
const ChipInfo* find_chip(std::string_view manifest_chip);

// The largest flash the chip a manifest names can address; for a chip the engine does not flash,
// the largest size an image header can state.
std::uint32_t largest_flash(std::string_view manifest_chip);

// The chip the library detected, or nothing for one the engine does not flash.
const ChipInfo* chip_for_target(int target);

// How the log names any chip the library can detect ("ESP32-C5"), flashed by the engine or not.
std::string_view target_display(int target);

// "esp32, esp32s2, ...": every chip the engine flashes, for help texts.
std::string supported_chip_names();

// The header's size code for "1MB" to "128MB", or nothing.
std::optional<std::uint8_t> flash_size_code(std::string_view size);

// Bytes of a flash size code's size, 1 MiB << code.
std::uint32_t flash_size_of_code(std::uint8_t code);

}  // namespace velmora
