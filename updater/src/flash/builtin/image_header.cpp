/*
 * Turns the plan's flash settings into header codes, then lays them over an image without touching
 * its file. header_settings checks the names first, and its result is passed to patch_image_header
 * once an image is open. There the new bytes come from patched_header_bytes, the place of an
 * appended digest from find_digest, and the new digest from digest_of, which must run after the
 * header overlay because it hashes what the image then reads as.
 */
#include "flash/builtin/image_header.hpp"

#include <vector>

#include "flash/builtin/sha256.hpp"

namespace velmora {
namespace {

constexpr std::uint8_t kImageMagic = 0xE9;
constexpr std::uint64_t kHeaderSize = 24;  // the common header and the extended header
// The last byte of the 24-byte header; the value 1 means a SHA-256 follows the image.
constexpr std::size_t kHashAppendedByte = 23;
constexpr std::size_t kDigestSize = 32;

// The position in the table is the code written to the header, so the order must not change: "qio"
// gives 0 and "dout" gives 3.
std::optional<std::uint8_t> mode_code(std::string_view mode) {
  constexpr std::array<std::string_view, 4> kModes = {"qio", "qout", "dio", "dout"};
  for (std::size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i] == mode) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// Lists the names header_settings accepts, leaving out unnamed entries just as the match there
// does.
std::string frequency_names(const ChipInfo& chip) {
  std::string names;
  for (const FlashFrequency& f : chip.frequencies) {
    if (f.name.empty()) continue;
    names += names.empty() ? "" : ", ";
    names += f.name;
  }
  return names;
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Where the digest starts: after the segments and the checksum byte, which ends where the
// offset is a multiple of 16. Nothing when a segment or the digest runs past the end.
std::expected<std::optional<std::uint64_t>, int> find_digest(const ImageSource& image, std::uint8_t segments) {
  // The sum is kept in 64 bits, so up to 255 segments with 32-bit lengths cannot wrap it back into
  // the file.
  std::uint64_t at = kHeaderSize;
  for (std::uint8_t i = 0; i < segments; ++i) {
    std::array<std::uint8_t, 8> segment{};
    if (at + segment.size() > image.file_size()) return std::nullopt;
    if (auto read = image.read(at, segment); !read) return std::unexpected(read.error());
    // The second word of a segment's 8-byte header is its data length; the first is not needed
    // here.
    at += segment.size() + le32(segment.data() + 4);
  }
  // Adding one before multiplying leaves room for the checksum byte even when the segments end on
  // a multiple of 16: an end at 48 gives 64, with the checksum at 63, while an end at 47 gives 48.
  const std::uint64_t digest = (at / 16 + 1) * 16;
  if (digest + kDigestSize > image.file_size()) return std::nullopt;
  return digest;
}

// Hashes the first `length` bytes in chunks of 64 KiB, read through the image so that overlays
// count.
std::expected<std::array<std::uint8_t, kDigestSize>, int> digest_of(const ImageSource& image, std::uint64_t length) {
  Sha256 sha;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (std::uint64_t at = 0; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - at));
    if (auto read = image.read(at, {chunk.data(), n}); !read) return std::unexpected(read.error());
    sha.update({chunk.data(), n});
    at += n;
  }
  return sha.finish();
}

}  // namespace

std::expected<HeaderSettings, std::string> header_settings(const ChipInfo& chip, std::string_view mode,
                                                           std::string_view frequency, std::string_view size) {
  HeaderSettings settings;
  if (mode != "keep") {
    settings.mode = mode_code(mode);
    if (!settings.mode)
      return std::unexpected("flashMode \"" + std::string(mode) + "\" is not one of qio, qout, dio, dout or keep.");
  }
  if (frequency != "keep") {
    // Unnamed entries are passed over, or an empty setting would match one of them.
    for (const FlashFrequency& f : chip.frequencies)
      if (!f.name.empty() && f.name == frequency) settings.frequency = f.code;
    if (!settings.frequency)
      return std::unexpected("flashFreq \"" + std::string(frequency) + "\" is not one the " + std::string(chip.name) +
                             " takes: " + frequency_names(chip) + " or keep.");
  }
  if (size == "detect") {
    // Only the wish is stored: the size itself comes later, as `detected`, when the image is
    // patched.
    settings.detect_size = true;
  } else if (size != "keep") {
    settings.size = flash_size_code(size);
    if (!settings.size)
      return std::unexpected("flashSize \"" + std::string(size) + "\" is not one of 1MB to 128MB, detect or keep.");
  }
  return settings;
}

std::array<std::uint8_t, 2> patched_header_bytes(std::uint8_t byte2, std::uint8_t byte3, const HeaderSettings& settings,
                                                 std::optional<std::uint8_t> detected) {
  // Byte 3 holds two codes, size in the high four bits and frequency in the low four. With 0x2F
  // and a new size code of 4 the result is 0x4F.
  std::uint8_t size = static_cast<std::uint8_t>(byte3 >> 4);
  std::uint8_t frequency = static_cast<std::uint8_t>(byte3 & 0x0F);
  if (settings.size) size = *settings.size;
  // When the board's size is unknown, "detect" acts like "keep" and the image's own size code
  // stays.
  if (settings.detect_size && detected) size = *detected;
  if (settings.frequency) frequency = *settings.frequency;
  return {settings.mode.value_or(byte2), static_cast<std::uint8_t>(size << 4 | frequency)};
}

std::expected<PatchResult, int> patch_image_header(ImageSource& image, std::uint32_t address, const ChipInfo& chip,
                                                   const HeaderSettings& settings, std::optional<std::uint8_t> detected,
                                                   bool secure) {
  // The length is tested before reading because a read past the end yields 0xFF padding, not an
  // error.
  if (address != chip.bootloader_offset || settings.keeps_all() || secure || image.file_size() < kHeaderSize)
    return PatchResult::not_applicable;
  std::array<std::uint8_t, kHeaderSize> header{};
  if (auto read = image.read(0, header); !read) return std::unexpected(read.error());
  if (header[0] != kImageMagic) return PatchResult::not_applicable;
  const auto bytes = patched_header_bytes(header[2], header[3], settings, detected);
  // Leaving here spares the hash over the whole image and keeps its digest as it is.
  if (bytes[0] == header[2] && bytes[1] == header[3]) return PatchResult::unchanged;
  std::optional<std::uint64_t> digest_at;
  // The digest's place is settled before the first overlay, so a malformed image is returned with
  // its header unchanged.
  if (header[kHashAppendedByte] == 1) {
    auto found = find_digest(image, header[1]);
    if (!found) return std::unexpected(found.error());
    if (!*found) return PatchResult::malformed;
    digest_at = *found;
  }
  image.overlay(2, {bytes[0], bytes[1]});
  if (!digest_at) return PatchResult::patched;
  auto digest = digest_of(image, *digest_at);
  if (!digest) return std::unexpected(digest.error());
  // The digest lies outside the bytes it covers, so replacing it does not alter its own hash.
  image.overlay(*digest_at, {digest->begin(), digest->end()});
  return PatchResult::patched_with_digest;
}

}  // namespace velmora
