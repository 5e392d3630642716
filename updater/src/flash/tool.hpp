#pragma once
// Finding the flashing tool and building its command line.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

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
};

// "0x" and eight lower-case hexadecimal digits, the form the tool prints addresses in.
std::string address_text(std::uint32_t address);

// The tool's path, tried in order: "tools/esptool.exe" and "resources/tools/esptool.exe", each
// through the resource lookup and then relative to the current folder; "esptool.exe" in the
// current folder or on PATH; the Linux installs "esptool.py" and "esptool" on PATH. Fails with
// "tool_missing". Thread-safe.
std::expected<std::string, FlashError> locate_tool(const ResourceRoots& roots);

// The program, its arguments and the stage map for one run. Pure.
ToolInvocation build_invocation(const std::string& program, const FlashPlan& plan);

}  // namespace velmora
