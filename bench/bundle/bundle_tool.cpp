// The process the bundle benchmark times: one inspection, one extraction, or nothing at all
// (the idle baseline for memory).
#include <cstdio>
#include <cstring>
#include <string>

#include "bundle/flash_plan.hpp"
#include "commands/commands.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return 0;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle_tool inspect|extract <bundle.zip> | bundle_tool idle\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "inspect") {
    auto info = velmora::inspect_firmware_bundle(argv[2]);
    if (!info) return std::fprintf(stderr, "%s\n", info.error().message.c_str()), 1;
    return 0;
  }
  if (mode == "extract") {
    auto plan =
        velmora::prepare_flash_plan(velmora::FlashRequest{"bench", "", std::string(argv[2]), false});
    if (!plan)
      return std::fprintf(stderr, "%s %s\n", plan.error().message.c_str(), plan.error().help.value_or("").c_str()), 1;
    return 0;
  }
  return 2;
}
