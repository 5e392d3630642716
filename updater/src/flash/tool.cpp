#include "flash/tool.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "platform/paths.hpp"

namespace velmora {
namespace {

#ifdef _WIN32
constexpr const char* kToolMissingHelp = "Place esptool.exe in resources/tools or install it on PATH.";
#else
constexpr const char* kToolMissingHelp =
    "Install esptool (for example pip install --user esptool) or place esptool.exe in resources/tools.";

// The user's own programs folder, where a per-user Python install puts its commands. A desktop
// session often leaves it off PATH, so it is looked in by name.
std::optional<std::filesystem::path> user_programs_dir() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
      return std::nullopt;
    home = found->pw_dir;
  }
  return std::filesystem::path(home) / ".local" / "bin";
}

bool is_runnable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}
#endif

}  // namespace

std::string address_text(std::uint32_t address) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

std::expected<std::string, FlashError> locate_tool(const ResourceRoots& roots) {
  for (const char* candidate : {"tools/esptool.exe", "resources/tools/esptool.exe"}) {
    if (auto found = lookup_resource(roots, candidate); found && entry_exists(*found)) return found->string();
    if (entry_exists(candidate)) return std::string(candidate);
  }
  // The system's program search on Linux does not look in the current folder, so a tool found
  // there is named by a path that starts it from there.
  if (entry_exists("esptool.exe")) return std::string("./esptool.exe");
  for (const char* name : {"esptool.exe", "esptool.py", "esptool"})
    if (find_program_on_path(name)) return std::string(name);
#ifndef _WIN32
  if (const auto dir = user_programs_dir())
    for (const char* name : {"esptool.py", "esptool"})
      if (is_runnable_file(*dir / name)) return (*dir / name).string();
#endif
  return std::unexpected(FlashError{"tool_missing", "Flashing tool is missing.", kToolMissingHelp});
}

ToolInvocation build_invocation(const std::string& program, const FlashPlan& plan) {
  ToolInvocation inv;
  inv.program = program;
  inv.arguments = {
      "--chip",       plan.chip,       "--port",       plan.port,      "--baud",       std::to_string(plan.baudRate),
      "--before",     "default_reset", "--after",      "hard_reset",   "write_flash",  "-z",
      "--flash_mode", plan.flashMode,  "--flash_freq", plan.flashFreq, "--flash_size", plan.flashSize};
  if (plan.eraseAll) inv.arguments.emplace_back("--erase-all");
  for (const FlashImage& image : plan.images) {
    const std::string address = address_text(image.address);
    inv.arguments.push_back(address);
    inv.arguments.push_back(image.path);
    inv.stageMap[address] = image.stageLabel;
    inv.imageRanges.push_back({image.address, image.address + image.size, image.stageLabel});
  }
  return inv;
}

}  // namespace velmora
