/*
 * Finds an esptool program and turns a flash plan into the command line that starts it.
 * locate_tool returns the first candidate that exists, as text that build_invocation takes over
 * unchanged as the program. build_invocation fills the arguments and, in the same pass over the
 * images, the tables that lead from a flash address back to a stage label.
 */
#include "flash/tool.hpp"

#include <cstdio>

#include "platform/paths.hpp"
#include "records/errors.hpp"

namespace velmora {

std::string address_text(std::uint32_t address) {
  // Ten characters and the terminating zero: 0x10000 becomes "0x00010000".
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

std::expected<std::string, FlashError> locate_tool(const ResourceRoots& roots) {
  for (const char* candidate : {"tools/esptool.exe", "resources/tools/esptool.exe"}) {
    if (auto found = lookup_resource(roots, candidate); found && entry_exists(*found))
      return utf8_from_path(std::filesystem::path(*found).make_preferred());
    if (entry_exists(candidate)) return std::string(candidate);
  }
  // The system's program search on Linux does not look in the current folder, so a tool found
  // there is named by a path that starts it from there.
  if (entry_exists("esptool.exe")) return std::string("./esptool.exe");
  // The bare name is returned, not the path found, so starting the tool relies on the program
  // search again.
  for (const char* name : {"esptool.exe", "esptool.py", "esptool"})
    if (find_program_on_path(name)) return std::string(name);
  for (const char* name : {"esptool.py", "esptool"})
    if (const auto found = find_user_program(name)) return utf8_from_path(*found);
  return std::unexpected(errors::tool_missing());
}

ToolInvocation build_invocation(const std::string& program, const FlashPlan& plan) {
  ToolInvocation inv;
  inv.program = program;
  inv.arguments = {
      "--chip",       plan.chip,       "--port",       plan.port,      "--baud",       std::to_string(plan.baudRate),
      "--before",     "default_reset", "--after",      "hard_reset",   "write_flash",  "-z",
      "--flash_mode", plan.flashMode,  "--flash_freq", plan.flashFreq, "--flash_size", plan.flashSize};
  // An option of write_flash, so it has to follow that command and stand before the address and
  // file pairs.
  if (plan.eraseAll) inv.arguments.emplace_back("--erase-all");
  for (const FlashImage& image : plan.images) {
    const std::string address = address_text(image.address);
    inv.arguments.push_back(address);
    inv.arguments.push_back(image.path);
    // The key is the same text as the argument, so a lookup needs the address in exactly this
    // form.
    inv.stageMap[address] = image.stageLabel;
    inv.imageRanges.push_back({image.address, image.address + image.size, image.stageLabel});
  }
  return inv;
}

}  // namespace velmora
