#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace velmora {

std::expected<std::filesystem::path, std::string> executable_dir() {
  std::error_code ec;
  // The link names the file itself, however the program was started (relative path, PATH, symlink).
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return exe.parent_path();
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry stands for the current folder, as in the shell's search.
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
    // Like the system's search, skip what cannot be run (folders, files without execute permission).
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string utf8_from_path(const std::filesystem::path& path) { return path.string(); }

}  // namespace velmora
