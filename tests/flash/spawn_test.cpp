// What a child is given besides its arguments, on every system: its folder and its whole
// environment, as the flash run gives them to the tool.
#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

struct Ran {
  std::string out;
  std::expected<int, int> exit_code;
};

Ran run(const std::string& program, const SpawnOptions& options) {
  auto child = system_process_launcher().spawn(program, {}, options);
  if (!child) return {"", std::unexpected(child.error())};
  auto out = (*child)->take_stdout();
  std::string bytes;
  char buffer[4096];
  for (auto n = out->read(buffer, sizeof buffer); n && *n > 0; n = out->read(buffer, sizeof buffer))
    bytes.append(buffer, *n);
  return {bytes, (*child)->wait()};
}

TEST(Spawn, TheChildGetsTheFolderAndTheWholeEnvironmentItIsGiven) {
  TempDir tmp;
  const FakeTool tool(tmp / "tool");
  tool.scenario("cwd\nenv VELMORA_GIVEN\nenv VELMORA_INHERITED\n");
  const fs::path folder = tmp / "work folder \xc3\xa9";
  fs::create_directories(folder);
  const ScopedEnv inherited("VELMORA_INHERITED", "from this process");
  struct Case {
    const char* name;
    SpawnOptions options;
    fs::path folder;
    std::string variables;
  };
  const Case cases[] = {
      {"this process's own", {}, fs::current_path(), "VELMORA_GIVEN unset\nVELMORA_INHERITED=from this process\n"},
      {"both given",
       {folder, std::vector<std::string>{"VELMORA_GIVEN=given = value"}},
       folder,
       "VELMORA_GIVEN=given = value\nVELMORA_INHERITED unset\n"},
      {"an empty environment",
       {{}, std::vector<std::string>{}},
       fs::current_path(),
       "VELMORA_GIVEN unset\nVELMORA_INHERITED unset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run(utf8_from_path(tool.file()), c.options);
    EXPECT_EQ(ran.exit_code, 0);
    const std::size_t first_line = ran.out.find('\n');
    ASSERT_NE(first_line, std::string::npos);
    EXPECT_TRUE(fs::equivalent(path_from_utf8(ran.out.substr(0, first_line)), c.folder)) << ran.out;
    EXPECT_EQ(ran.out.substr(first_line + 1), c.variables);
  }
}

// The child enters its folder before it starts, so a relative program path must already be
// whole: it names the file seen from this process's folder, as without a folder.
TEST(Spawn, ARelativeProgramPathIsTakenFromThisProcesssFolder) {
  TempDir tmp;
  const FakeTool tool(tmp.path(), "tools/esptool.exe");
  tool.scenario("cwd\n");
  fs::create_directories(tmp / "work");
  const InFolder here(tmp.path());
  const Ran ran = run("tools/esptool.exe", {tmp / "work", std::nullopt});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_TRUE(fs::equivalent(path_from_utf8(ran.out.substr(0, ran.out.size() - 1)), tmp / "work")) << ran.out;
}

TEST(Spawn, AFolderThatIsNotThereIsAStartFailure) {
  TempDir tmp;
  const FakeTool tool(tmp / "tool");
  tool.scenario("touch started\n");
  const Ran ran = run(utf8_from_path(tool.file()), {tmp / "gone", std::nullopt});
  EXPECT_FALSE(ran.exit_code.has_value());
  EXPECT_FALSE(tool.touched("started"));
}

}  // namespace
}  // namespace velmora::testing
