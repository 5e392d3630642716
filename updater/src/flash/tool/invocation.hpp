#pragma once
// Finding the flashing tool and building its command line.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "bundle/address.hpp"
#include "bundle/flash_plan.hpp"
#include "config/resources.hpp"
#include "records/records.hpp"

namespace velmora {

// The part of flash memory one image covers: [start, end).
struct ImageRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string stageLabel;
};

struct ToolInvocation {
  std::string program;
  std::vector<std::string> arguments;
  // Address text of an image -> its stage label; a later image at the same address wins.
  std::map<std::string, std::string> stageMap;
  // Every image's flash range in plan order: the tool reports later blocks of an image at the
  // address reached, which no stage-map key names.
  std::vector<ImageRange> imageRanges;
  // The flash's work folder, where the tool runs: esptool reads a configuration file (which can
  // run code) from its current folder, and the user's folders are no place to pick one up.
  std::string workingFolder;
};

// The tool's full path, tried in order: "tools/esptool.exe" and "resources/tools/esptool.exe"
// through the resource lookup; "esptool.exe", "esptool" and "esptool.py" on PATH; "esptool" and
// "esptool.py" in the user's programs folder (~/.local/bin). Only program files count, and
// nothing is looked for in the current folder, where any download could plant a program. Fails
// with "tool_missing", whose help names what works on the platform. Thread-safe.
std::expected<std::string, FlashError> locate_tool(const ResourceRoots& roots);

// The program, its arguments, the stage map and the working folder for one run on `port` (as
// the user gave it: the tool opens network ports too). Pure.
ToolInvocation build_invocation(const std::string& program, const FlashPlan& plan, const std::string& port);

// What a user of this system does to get the tool, in one sentence. One source per system.
std::string_view tool_install_advice();

// The environment the tool runs with: `inherited` without TERM (with it esptool 5 writes for a
// terminal: colours, cursor moves, progress without line ends) and without any ESPTOOL_*
// variable (they set its options and name a configuration file), with NO_COLOR=1 and
// PYTHONUNBUFFERED=1 (a piped Python tool would otherwise hold its lines back). Names are
// compared without regard to case, as Windows does. Pure.
std::vector<std::string> tool_environment(const std::vector<std::string>& inherited);

}  // namespace velmora
