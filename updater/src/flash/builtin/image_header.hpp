#pragma once
// The image header patch: an application or bootloader image written at the chip's bootloader
// offset carries the flash mode, frequency and size in its header bytes 2 and 3, and the plan's
// settings replace them there. When the image appends a SHA-256 of itself, the digest is
// recomputed over the patched bytes, or the chip would refuse to boot it. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "flash/builtin/chips.hpp"
#include "flash/builtin/image_source.hpp"

namespace velmora {

// What the plan asks of the header; nothing in a field means "keep".
struct HeaderSettings {
  std::optional<std::uint8_t> mode;
  std::optional<std::uint8_t> frequency;
  std::optional<std::uint8_t> size;
  bool detect_size = false;  // "detect": the code of the size the board reports

  bool keeps_all() const { return !mode && !frequency && !size && !detect_size; }
};

// The plan's flashMode, flashFreq and flashSize for this chip, or what is wrong with one of them
// (a sentence naming the value and what the chip takes). Checked before the port is opened.
std::expected<HeaderSettings, std::string> header_settings(const ChipInfo& chip, std::string_view mode,
                                                           std::string_view frequency, std::string_view size);

// Bytes 2 and 3 of the header after the patch; `detected` is the size code of the board's flash.
std::array<std::uint8_t, 2> patched_header_bytes(std::uint8_t byte2, std::uint8_t byte3, const HeaderSettings& settings,
                                                 std::optional<std::uint8_t> detected);

// What the patch did to one image, for the log.
enum class PatchResult { not_applicable, unchanged, patched, patched_with_digest, malformed };

// Patches the image in place when it sits at the chip's bootloader offset and starts with the
// image magic 0xE9; `secure` (secure boot or secure download mode) forbids any change. A header
// whose segments run past the end of the file is left alone: its digest cannot be placed.
std::expected<PatchResult, int> patch_image_header(ImageSource& image, std::uint32_t address, const ChipInfo& chip,
                                                   const HeaderSettings& settings, std::optional<std::uint8_t> detected,
                                                   bool secure);

}  // namespace velmora
