/*
 * Finds the flashing tool by full path and prepares what a run of it needs: arguments, working
 * folder, stage tables and environment. locate_tool goes from the app's resources to PATH and then
 * to the user's programs, and its result becomes the program in build_invocation. tool_environment
 * is independent of both and filters the inherited variables before adding its own.
 */
#include "flash/tool/invocation.hpp"

#include <cstdio>

#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "records/errors.hpp"

namespace velmora {

namespace {

// A full path, so that nothing about the current folder decides which file runs.
bool usable_tool(const std::filesystem::path& path) { return path.is_absolute() && is_program_file(path); }

// The search for "=" starts at the second character, so "=C:=C:\work" yields the name "=C:" and
// not an empty one. An entry without a later "=" counts as a name in full.
bool drops_from_tool_environment(std::string_view entry) {
  // A name may start with "=" on Windows (the per-drive folders).
  const std::string name = text::ascii_upper(entry.substr(0, entry.find('=', 1)));
  return name == "TERM" || name == "NO_COLOR" || name == "PYTHONUNBUFFERED" || name.starts_with("ESPTOOL_");
}

}  // namespace

std::expected<std::string, FlashError> locate_tool(const ResourceRoots& roots) {
  // usable_tool is handed to the lookup as its test, so a candidate has to be an absolute path to
  // a program file.
  for (const char* candidate : {"tools/esptool.exe", "resources/tools/esptool.exe"})
    if (auto found = lookup_resource(roots, candidate, usable_tool))
      return utf8_from_path(std::filesystem::path(*found).make_preferred());
  // esptool 5 warns that the ".py" name is going away.
  for (const char* name : {"esptool.exe", "esptool", "esptool.py"})
    if (const auto found = find_program_on_path(name)) return utf8_from_path(*found);
  for (const char* name : {"esptool", "esptool.py"})
    if (const auto found = find_user_program(name)) return utf8_from_path(*found);
  return std::unexpected(errors::tool_missing(std::string(tool_install_advice())));
}

std::vector<std::string> tool_environment(const std::vector<std::string>& inherited) {
  std::vector<std::string> environment;
  for (const std::string& entry : inherited)
    if (!drops_from_tool_environment(entry)) environment.push_back(entry);
  // Inherited values of these two names were dropped above, so each appears once and with this
  // value.
  environment.emplace_back("NO_COLOR=1");
  environment.emplace_back("PYTHONUNBUFFERED=1");
  return environment;
}

ToolInvocation build_invocation(const std::string& program, const FlashPlan& plan, const std::string& port) {
  ToolInvocation inv;
  inv.program = program;
  // The tool is started in this folder, so a relative image path would be resolved from here.
  inv.workingFolder = utf8_from_path(plan.workFolder);
  inv.arguments = {
      "--chip",       plan.chip,       "--port",       port,           "--baud",       std::to_string(plan.baudRate),
      "--before",     "default_reset", "--after",      "hard_reset",   "write_flash",  "-z",
      "--flash_mode", plan.flashMode,  "--flash_freq", plan.flashFreq, "--flash_size", plan.flashSize};
  if (plan.eraseAll) inv.arguments.emplace_back("--erase-all");
  for (const FlashImage& image : plan.images) {
    const std::string address = address_text(image.address);
    inv.arguments.push_back(address);
    inv.arguments.push_back(image.path);
    inv.stageMap[address] = image.stageLabel;
    // The end is exclusive: an image of 0x2000 bytes at 0x10000 covers 0x10000 up to, but not
    // including, 0x12000. Images that share an address each keep their own range here, while
    // stageMap holds one label for it.
    inv.imageRanges.push_back({image.address, image.address + image.size, image.stageLabel});
  }
  return inv;
}

}  // namespace velmora
