#pragma once
// The page's files carried in the executable, each Brotli-compressed at build time and keyed
// by the absolute request path the page references. GUI-free; thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora::host {

struct ContentEntry {
  std::string_view path;                     // "/index.html"
  std::span<const std::uint8_t> compressed;  // Brotli stream
};

struct ContentTable {
  std::span<const ContentEntry> entries;  // sorted by path
  // SHA-256 of the page's script, as a policy source expression: "'sha256-<base64>'".
  std::string_view script_hash;
};

inline constexpr std::string_view main_document = "/index.html";

struct ServedFile {
  std::string path;  // the entry that answered (the main document for unknown paths)
  std::string content_type;
  std::string bytes;
};

// The content type implied by the path's extension (lower-cased).
std::string content_type_for(std::string_view path);

// The file for a request path (query and fragment ignored), decompressed. A path that is not
// in the table gets the main document. Fails when neither exists or an entry is corrupt.
std::expected<ServedFile, std::string> serve(const ContentTable& table, std::string_view path);

// The tables generated at build time: the app's page, and the test pages of the host tests.
const ContentTable& app_content_table();

}  // namespace velmora::host
