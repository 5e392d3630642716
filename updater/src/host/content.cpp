/*
 * Answers request paths from a sorted table of compressed files. A request is cut down to its bare
 * path, looked up by binary search, sent to the main document if that misses, and decompressed
 * afresh on each call. Nothing is cached or shared between calls, and failures come back as text
 * for the caller to report.
 */
#include "host/content.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

#include "platform/text.hpp"

namespace velmora::host {
namespace {

std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> input) {
  // The deleter frees the decoder on each way out of the loop.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("cannot create the Brotli decoder");
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  for (;;) {
    // The output window starts over each round, while `available_in` and `next_in` live outside
    // the loop because the decoder advances them across rounds.
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the last round carries bytes too. If the
    // decoder leaves 9152 of the 16384 bytes free, 7232 are taken.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the first round, so a wish for more means the stream stops
    // early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("truncated Brotli stream");
    return std::unexpected(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

// lower_bound gives the first entry not less than `path`, hence the equality check. An unsorted
// table would make existing paths miss.
const ContentEntry* find(const ContentTable& table, std::string_view path) {
  const auto it = std::ranges::lower_bound(table.entries, path, {}, &ContentEntry::path);
  return (it != table.entries.end() && it->path == path) ? &*it : nullptr;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},         {".json", "application/json"},
      {".png", "image/png"},       {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},       {".ttf", "font/ttf"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"}};
  // Only the last segment counts, so the dot in "/v1.2/readme" is no extension. Without a slash,
  // npos + 1 wraps to 0 and the whole path is kept.
  const std::string name = text::ascii_lower(path.substr(path.find_last_of('/') + 1));
  const auto dot = name.find_last_of('.');
  if (dot != std::string::npos) {
    const std::string_view extension = std::string_view(name).substr(dot);
    for (const auto& [ext, type] : types) {
      if (ext == extension) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::expected<ServedFile, std::string> serve(const ContentTable& table, std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = main_document;
  const ContentEntry* entry = find(table, path);
  if (!entry) entry = find(table, main_document);
  if (!entry) return std::unexpected("no page content for " + std::string(path));
  auto bytes = decompress(entry->compressed);
  if (!bytes) return std::unexpected("cannot decompress " + std::string(entry->path) + ": " + bytes.error());
  // The type follows the entry that answered: an unknown "/logo.png" served the main document is
  // labelled text/html.
  return ServedFile{std::string(entry->path), content_type_for(entry->path), std::move(*bytes)};
}

}  // namespace velmora::host
