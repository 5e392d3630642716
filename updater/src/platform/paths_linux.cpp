/*
 * Finds the running program, its state folder and other programs on Linux, from /proc/self/exe,
 * environment variables and the user database. Both program searches accept a candidate only if
 * is_program_file does, and home_dir gives the per-user search and the state folder their base.
 * Nothing is cached, so a call sees the environment and file system as they are at that moment.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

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

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* env = std::getenv("HOME"); env && *env) return std::filesystem::path(env);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means the user has no entry, so both are checked.
  // `pw_dir` points into `buffer`, so the path is built before the buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> app_state_dir() {
  // Only an absolute XDG_STATE_HOME counts; an unset, empty or relative one falls back to the home
  // folder.
  if (const char* env = std::getenv("XDG_STATE_HOME"); env && *env == '/')
    return std::filesystem::path(env) / "velmora-updater";
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state" / "velmora-updater";
}

bool is_program_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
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
    const std::filesystem::path dir(rest.substr(0, colon));
    // Like the system's search, skip what cannot be run (folders, files without execute permission).
    if (dir.is_absolute() && is_program_file(dir / name)) return dir / name;
    // Has to come before the removal: npos + 1 wraps to 0, so the last entry would be tried
    // forever. For "/usr/bin:/bin", `colon` is 8, then npos.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_user_program(std::string_view name) {
  const auto home = home_dir();
  if (!home || !home->is_absolute()) return std::nullopt;
  auto candidate = *home / ".local" / "bin" / name;
  if (is_program_file(candidate)) return candidate;
  return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string utf8_from_path(const std::filesystem::path& path) { return path.string(); }

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace velmora
