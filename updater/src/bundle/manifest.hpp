#pragma once
// The bundle manifest ("manifest.json" at the archive root) and reading it from a bundle.
// Pure functions apart from the file read; thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/zip_archive.hpp"
#include "records/records.hpp"
#include "records/strict_json.hpp"

namespace velmora {

struct FirmwareManifestFile {
  std::string path;     // name of the image inside the archive, "/" or "\" as separators
  std::string address;  // flash offset as hexadecimal text; parsed by parse_address

  friend bool operator==(const FirmwareManifestFile&, const FirmwareManifestFile&) = default;
};

// Optional keys stay absent here; the flash plan applies the defaults.
struct FirmwareManifest {
  std::string productId;
  std::optional<std::string> displayName;
  std::string chip;
  std::optional<std::string> flashMode;
  std::optional<std::string> flashFreq;
  std::optional<std::string> flashSize;
  std::optional<std::uint32_t> baudRate;
  std::optional<bool> eraseFirst;
  std::vector<FirmwareManifestFile> files;

  friend bool operator==(const FirmwareManifest&, const FirmwareManifest&) = default;
};

// The manifest together with the archive it came from, still open for the images.
struct OpenedBundle {
  FirmwareManifest manifest;
  zip::Archive archive;
};

// A manifest that does not say erases the whole flash before writing; bundle makers rely on it.
inline bool erases_first(const FirmwareManifest& m) { return m.eraseFirst.value_or(true); }

// The manifest entry is read whole; a larger one is refused so a hostile bundle cannot
// exhaust memory.
inline constexpr std::uint64_t max_manifest_size = 16ULL * 1024 * 1024;

// Parses manifest text (already known to be UTF-8). The fault ends with line and column.
std::expected<FirmwareManifest, strict_json::Fault> parse_manifest(std::string_view text);

// Opens the bundle, reads and parses "manifest.json" at its root (exact name).
std::expected<OpenedBundle, FlashError> read_bundle_manifest(std::string_view firmwarePath);

}  // namespace velmora
