#include "flash/tool/invocation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

TEST(AddressText, IsTenCharactersOfLowerCaseHex) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x0, "0x00000000"},      {0x1000, "0x00001000"},     {0x20000, "0x00020000"},
      {0xABCDEF, "0x00abcdef"}, {0xffffffff, "0xffffffff"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(address_text(address), text);
}

FlashPlan plan_with(bool eraseAll, std::vector<FlashImage> images) {
  FlashPlan plan;
  plan.chip = "esp32s3";
  plan.baudRate = 115200;
  plan.flashMode = "";
  plan.flashFreq = "40m";
  plan.flashSize = "8MB";
  plan.eraseAll = eraseAll;
  plan.images = std::move(images);
  return plan;
}

const std::vector<std::string> kFixedPart = {"--chip",       "esp32s3",    "--port",       " /dev/ttyUSB0",
                                             "--baud",       "115200",     "--before",     "default_reset",
                                             "--after",      "hard_reset", "write_flash",  "-z",
                                             "--flash_mode", "",           "--flash_freq", "40m",
                                             "--flash_size", "8MB"};

TEST(ToolInvocation, ArgumentsFollowTheFixedOrder) {
  const std::vector<FlashImage> images = {{0x1000, "/w/boot loader.bin", "writing bootloader", 10},
                                          {0x8000, "/w/partitions.bin", "writing partitions", 20},
                                          {0x20000, "/w/app.bin", "writing firmware", 30}};
  const std::vector<std::string> image_args = {"0x00001000",        "/w/boot loader.bin", "0x00008000",
                                               "/w/partitions.bin", "0x00020000",         "/w/app.bin"};
  for (const bool erase : {false, true}) {
    SCOPED_TRACE(erase ? "erasing" : "not erasing");
    const auto inv = build_invocation("tools/esptool.exe", plan_with(erase, images), " /dev/ttyUSB0");
    auto expected = kFixedPart;
    if (erase) expected.push_back("--erase-all");
    expected.insert(expected.end(), image_args.begin(), image_args.end());
    EXPECT_EQ(inv.program, "tools/esptool.exe");
    EXPECT_EQ(inv.arguments, expected);
    EXPECT_EQ(inv.stageMap, (std::map<std::string, std::string>{{"0x00001000", "writing bootloader"},
                                                                {"0x00008000", "writing partitions"},
                                                                {"0x00020000", "writing firmware"}}));
  }
}

TEST(ToolInvocation, ImagesAtOneAddressAreAllWrittenAndTheLaterLabelWins) {
  const auto inv = build_invocation(
      "esptool.exe",
      plan_with(false, {{0x1000, "/w/a.bin", "writing bootloader", 4}, {0x1000, "/w/b.bin", "writing firmware", 8}}),
      " /dev/ttyUSB0");
  const std::vector<std::string> tail(inv.arguments.begin() + 18, inv.arguments.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"0x00001000", "/w/a.bin", "0x00001000", "/w/b.bin"}));
  EXPECT_EQ(inv.stageMap, (std::map<std::string, std::string>{{"0x00001000", "writing firmware"}}));
  ASSERT_EQ(inv.imageRanges.size(), 2u);
  EXPECT_EQ(inv.imageRanges[1].start, 0x1000u);
  EXPECT_EQ(inv.imageRanges[1].end, 0x1008u);
}

// Puts files in a scratch tree, runs the lookup from its "cwd" folder with PATH set to its
// "bin" folder and HOME to its "home" folder, and restores them afterwards.
class ToolLookup : public ::testing::Test {
 protected:
  void SetUp() override { reset_tree(); }
  void reset_tree() {
    for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
    fs::create_directories(tmp_ / "cwd");
    fs::create_directories(tmp_ / "bin");
  }

  // "res/" is the resource directory, "proj/" the project folder, "cwd/" the current folder.
  // "exec" is a real program; "file" a text file that cannot run; "dir" a folder.
  void add(const std::string& relative, const std::string& kind) {
    const fs::path path = tmp_ / relative;
    if (kind == "dir") return void(fs::create_directories(path));
    if (kind == "file") return write_file(path, "#!/bin/sh\n");
    fs::create_directories(path.parent_path());
    fs::copy_file(FAKE_ESPTOOL_PATH, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
  }

  std::expected<std::string, FlashError> locate(bool resolve_fails = false) {
    ResourceRoots roots;
    const fs::path res = tmp_ / "res";
    roots.resolve = [res, resolve_fails](std::string_view name) -> std::expected<fs::path, std::string> {
      if (resolve_fails) return std::unexpected(std::string("no executable folder"));
      return res / name;
    };
    roots.project_dir = tmp_ / "proj";
    InFolder cwd(tmp_ / "cwd");
    return locate_tool(roots);
  }

  // A path below the scratch tree, written with the system's own separators.
  std::string at(const std::string& relative) const {
    return (tmp_.path() / fs::path(relative)).make_preferred().string();
  }

  TempDir tmp_;
  ScopedEnv path_{"PATH", (tmp_ / "bin").string()};
  ScopedEnv home_{"HOME", (tmp_ / "home").string()};
};

TEST_F(ToolLookup, TriesThePlacesInOrderAndGivesAFullPath) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;     // relative to the scratch tree
    bool posix_only = false;  // names without .exe and ~/.local/bin
  };
  const std::vector<Case> cases = {
      {"resource first", {{"res/tools/esptool.exe", "exec"}, {"bin/esptool.exe", "exec"}}, "res/tools/esptool.exe"},
      {"project fallback", {{"proj/resources/tools/esptool.exe", "exec"}}, "proj/resources/tools/esptool.exe"},
      {"second candidate through resources",
       {{"res/resources/tools/esptool.exe", "exec"}},
       "res/resources/tools/esptool.exe"},
      {"a resource that is a folder is passed over for the next place",
       {{"res/tools/esptool.exe", "dir"}, {"proj/resources/tools/esptool.exe", "exec"}},
       "proj/resources/tools/esptool.exe"},
      {"a resource that cannot run is passed over",
       {{"res/tools/esptool.exe", "file"}, {"res/resources/tools/esptool.exe", "file"}, {"bin/esptool.exe", "exec"}},
       "bin/esptool.exe"},
      {"nothing in the current folder is run",
       {{"cwd/esptool.exe", "exec"},
        {"cwd/tools/esptool.exe", "exec"},
        {"cwd/resources/tools/esptool.exe", "exec"},
        {"bin/esptool.exe", "exec"}},
       "bin/esptool.exe"},
      {"bare name on PATH", {{"bin/esptool.exe", "exec"}, {"bin/esptool", "exec"}}, "bin/esptool.exe"},
      {"plain name on PATH before the script name",
       {{"bin/esptool.py", "exec"}, {"bin/esptool", "exec"}},
       "bin/esptool",
       true},
      {"PATH entries that cannot run are skipped",
       {{"bin/esptool.exe", "file"}, {"bin/esptool", "dir"}, {"bin/esptool.py", "exec"}},
       "bin/esptool.py",
       true},
      {"PATH before the user's programs folder",
       {{"bin/esptool.py", "exec"}, {"home/.local/bin/esptool", "exec"}},
       "bin/esptool.py",
       true},
      {"plain name in the user's programs folder before the script name",
       {{"home/.local/bin/esptool.py", "exec"}, {"home/.local/bin/esptool", "exec"}},
       "home/.local/bin/esptool",
       true},
      {"script name in the user's programs folder, past entries that cannot run",
       {{"home/.local/bin/esptool.exe", "exec"},
        {"home/.local/bin/esptool", "file"},
        {"home/.local/bin/esptool.py", "exec"}},
       "home/.local/bin/esptool.py",
       true},
  };
  for (const auto& c : cases) {
#ifdef _WIN32
    if (c.posix_only) continue;
#endif
    SCOPED_TRACE(c.name);
    reset_tree();
    for (const auto& [path, kind] : c.entries) add(path, kind);
    const auto found = locate();
    ASSERT_TRUE(found.has_value()) << found.error().code;
    EXPECT_EQ(*found, at(c.expected));
  }
}

TEST_F(ToolLookup, AResourceDirectoryThatCannotBeToldIsPassedOver) {
  add("cwd/tools/esptool.exe", "exec");
  add("bin/esptool.exe", "exec");
  EXPECT_EQ(locate(/*resolve_fails=*/true), at("bin/esptool.exe"));
}

// An empty PATH entry stands for the current folder in the shell's search, and a relative one
// starts from it: either would let a file in that folder choose what runs.
TEST_F(ToolLookup, PathEntriesThatAreNotFullPathsArePassedOver) {
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  add("cwd/esptool.exe", "exec");
  add("cwd/relative/esptool.exe", "exec");
  add("bin/esptool.exe", "exec");
  path_.set(std::string(1, separator) + "relative" + separator + "." + separator + (tmp_ / "bin").string());
  EXPECT_EQ(locate(), at("bin/esptool.exe"));
}

#ifdef _WIN32
TEST_F(ToolLookup, NothingFoundIsToolMissingWithWindowsAdvice) {
  add("res/esptool.exe", "exec");  // beside the executable, but not a candidate
  add("cwd/esptool.exe", "exec");  // in the current folder, where a download may have put it
  add("cwd/tools/esptool.exe", "exec");
  add("bin/esptool.exe", "dir");  // on PATH, but a folder
  add("bin/esptool", "file");     // only programs are looked for on PATH
  EXPECT_EQ(locate(), std::unexpected(FlashError{"tool_missing", "Flashing tool is missing.",
                                                 "Place esptool.exe in resources/tools or install it on PATH."}));
}
#else
TEST_F(ToolLookup, NothingFoundIsToolMissingWithLinuxAdvice) {
  add("res/esptool.exe", "exec");  // beside the executable, but not a candidate
  add("cwd/esptool.exe", "exec");  // in the current folder, where a download may have put it
  add("cwd/tools/esptool.exe", "exec");
  add("cwd/resources/tools/esptool.exe", "exec");
  add("bin/esptool.exe", "file");              // on PATH, but cannot run
  add("home/.local/bin/esptool", "dir");       // in the user's programs folder, but a folder
  add("home/.local/bin/esptool.exe", "exec");  // only the Linux names are looked for there
  // An installed app has no resources/tools folder: the help names only what works.
  EXPECT_EQ(locate(), std::unexpected(FlashError{"tool_missing", "Flashing tool is missing.",
                                                 "Install esptool, for example with pipx install esptool."}));
}
#endif

TEST(ToolEnvironment, DropsWhatChangesTheToolsBehaviourAndAddsWhatKeepsItPlain) {
  const std::vector<std::string> inherited = {
      "PATH=/usr/bin",     "TERM=xterm-256color", "Term=screen",      "ESPTOOL_CFGFILE=/home/u/esptool.cfg",
      "esptool_port=COM9", "ESPTOOLS=kept",       "NO_COLOR=0",       "PYTHONUNBUFFERED=",
      "=C:=C:\\work",      "HOME=/home/u",        "LANG=C.UTF-8=odd", "TERMINFO=/usr/share/terminfo"};
  EXPECT_EQ(
      tool_environment(inherited),
      (std::vector<std::string>{"PATH=/usr/bin", "ESPTOOLS=kept", "=C:=C:\\work", "HOME=/home/u", "LANG=C.UTF-8=odd",
                                "TERMINFO=/usr/share/terminfo", "NO_COLOR=1", "PYTHONUNBUFFERED=1"}));
}

}  // namespace
}  // namespace velmora::testing
