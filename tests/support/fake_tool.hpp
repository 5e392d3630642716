#pragma once
// Flash runs in tests: resource roots below a test folder, and a copy of the fake flashing tool
// where the tool lookup finds it.

#include <expected>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/resources.hpp"
#include "environment.hpp"
#include "files.hpp"

namespace velmora::testing {

// Resources resolved below `dir`, with a project folder that holds nothing.
inline ResourceRoots roots_at(const std::filesystem::path& dir) {
  ResourceRoots roots;
  roots.resolve = [dir](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
    return dir / name;
  };
  roots.project_dir = dir / "no-project";
  return roots;
}

// What a flash run in a test needs around it while the object lives, below `dir`: PATH naming an
// empty folder (so that only the test's own tool is found), the work folders in the test's own
// folder (parallel test processes could otherwise prepare in the same millisecond and share one
// under /tmp), and the board's port /dev/ttyUSB0, which this machine does not have, listed by
// the test seam.
class FlashRunSurroundings {
 public:
  explicit FlashRunSurroundings(const std::filesystem::path& dir)
      : path_("PATH", (dir / "empty").string()),
        tmpdir_("TMPDIR", (dir / "tmp").string()),
        ports_("VELMORA_TEST_SERIAL_PORTS", (dir / "ports.json").string()) {
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "tmp");
    write_file(dir / "ports.json", R"([{"name":"/dev/ttyUSB0","description":null,)"
                                   R"("portType":"usb","vid":12346,"pid":4097}])");
  }

 private:
  ScopedEnv path_;
  ScopedEnv tmpdir_;
  ScopedEnv ports_;
};

// An app-config.json in the resource folder `dir` that asks for the outside tool ("auto" takes
// the built-in engine), with an empty catalogue.
inline void ask_for_the_tool(const std::filesystem::path& dir) {
  write_file(dir / "app-config.json", R"({"esptoolPath":"","firmwareDir":"","products":[],"flasher":"esptool"})");
}

#ifdef FAKE_ESPTOOL_PATH  // the path of the built fake tool, given by the test's build
// A copy of the fake tool at `dir / relative`, told what to do by a scenario.
class FakeTool {
 public:
  explicit FakeTool(const std::filesystem::path& dir, const std::filesystem::path& relative = "tools/esptool.exe")
      : file_(dir / relative) {
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::copy_file(FAKE_ESPTOOL_PATH, file_, std::filesystem::copy_options::overwrite_existing);
  }
  const std::filesystem::path& file() const { return file_; }
  void scenario(const std::string& text) const { write_file(file_.parent_path() / "scenario.txt", text); }
  bool touched(const std::string& name) const { return std::filesystem::exists(file_.parent_path() / name); }
  // The arguments of the last start, one entry each.
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    std::istringstream in(read_file(file_.parent_path() / "args.txt"));
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args;
  }

 private:
  std::filesystem::path file_;
};
#endif

}  // namespace velmora::testing
