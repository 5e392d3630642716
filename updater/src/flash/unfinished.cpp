/*
 * Keeps one small JSON file per port in a folder. Marking and clearing both derive the file name
 * from the port text, so they reach the same file without a search. Reading back walks the folder
 * instead, because a hashed name cannot be turned back into its port. File system errors are
 * swallowed throughout, so callers never learn of them.
 */
#include "flash/unfinished.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/save_file.hpp"

namespace velmora {
namespace {

constexpr std::string_view prefix = "unfinished-";
constexpr std::string_view suffix = ".json";
// Checked before the file is read, so an oversized one is never loaded into memory; exactly 65536
// bytes still passes.
constexpr std::uintmax_t largest_marker = 64 * 1024;

std::optional<UnfinishedFlash> read_marker(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > largest_marker) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The `false` turns parse exceptions off: malformed text gives a discarded value, which
  // is_object() rejects as well.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto port = json.find("port");
  const auto product = json.find("productId");
  if (port == json.end() || !port->is_string() || port->get<std::string>().empty()) return std::nullopt;
  if (product == json.end() || !product->is_string()) return std::nullopt;
  UnfinishedFlash flash{port->get<std::string>(), product->get<std::string>()};
  // A marker under another port's name was not written by us.
  if (file.filename() != detail::unfinished_file_name(flash.port)) return std::nullopt;
  return flash;
}

}  // namespace

namespace detail {

std::string unfinished_file_name(const std::string& port) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // Without the cast, a byte above 0x7f would be sign-extended where char is signed, and the same
  // port would get another file name there.
  for (const char c : port) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(prefix) + hex + std::string(suffix);
}

}  // namespace detail

void mark_unfinished(const std::filesystem::path& folder, const UnfinishedFlash& flash) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const nlohmann::json marker = {{"port", flash.port}, {"productId", flash.productId}};
  (void)replace_file(folder / detail::unfinished_file_name(flash.port),
                     marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void clear_unfinished(const std::filesystem::path& folder, const std::string& port) {
  std::error_code ec;
  std::filesystem::remove(folder / detail::unfinished_file_name(port), ec);
}

std::vector<UnfinishedFlash> read_unfinished(const std::filesystem::path& folder) {
  std::vector<UnfinishedFlash> found;
  std::error_code ec;
  // A missing folder sets `ec` at once and gives an empty result; an error midway ends the walk
  // but keeps the markers found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Files of other names are passed over here, before the branch that deletes.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    if (auto flash = read_marker(it->path())) {
      found.push_back(std::move(*flash));
    } else {
      // Its own error code, as a failed removal stored in `ec` would end the loop.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
  std::ranges::sort(found, {}, &UnfinishedFlash::port);
  return found;
}

}  // namespace velmora
