#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/fake_tool.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

std::string read_all(OutputPipe& pipe) {
  std::string bytes;
  char buffer[4096];
  while (true) {
    const auto n = pipe.read(buffer, sizeof buffer);
    if (!n || *n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

TEST(Process, AProgramThatCannotRunIsAStartFailureWithItsErrorNumber) {
  TempDir tmp;
  write_file(tmp / "plain.bin", "not a program");
  fs::create_directories(tmp / "folder");
  const std::pair<std::string, int> cases[] = {
      {(tmp / "missing.exe").string(), ENOENT},
      {(tmp / "folder").string(), EACCES},
      {(tmp / "plain.bin").string(), EACCES},
      {"velmora-no-such-program-anywhere", ENOENT},
  };
  for (const auto& [program, error] : cases) {
    const auto child = system_process_launcher().spawn(program, {});
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_EQ(child.error(), error) << program;
  }
}

TEST(Process, PassesEachArgumentWholeAndReadsBothStreams) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario("out to stdout\\n\nerr to stderr\\n\nexit 3\n");
  const std::vector<std::string> args = {"--port", " with blanks ", "", "quote\"s", "caf\xc3\xa9"};
  auto child = system_process_launcher().spawn(tool.file().string(), args);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  ASSERT_TRUE(out && err);
  EXPECT_EQ((*child)->take_stdout(), nullptr);  // a pipe is handed out once
  EXPECT_EQ(read_all(*out), "to stdout\n");
  EXPECT_EQ(read_all(*err), "to stderr\n");
  EXPECT_EQ((*child)->wait(), 3);
  EXPECT_EQ(tool.arguments(), args);
}

TEST(Process, AChildEndedByASignalHasANonZeroExitCode) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario("signal 9\n");
  auto child = system_process_launcher().spawn(tool.file().string(), {});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ((*child)->wait(), 128 + 9);
}

// Pipe ends held for one child must not be inherited by the next: a child holding another
// run's write end would keep that run's reader waiting until it ends.
TEST(Process, AChildInheritsOnlyItsOwnStandardStreams) {
  // Descriptors this test process was itself given to pass on are not the launcher's doing.
  std::string expected = "0\n1\n2\n";
  for (int fd = 3; fd < 1024; ++fd)
    if (const int flags = ::fcntl(fd, F_GETFD); flags != -1 && (flags & FD_CLOEXEC) == 0)
      expected += std::to_string(fd) + "\n";
  TempDir tmp;
  const FakeTool first(tmp / "first");
  first.scenario("sleep 200\n");
  auto running = system_process_launcher().spawn(first.file().string(), {});
  ASSERT_TRUE(running.has_value());

  const FakeTool second(tmp / "second");
  second.scenario("fds\n");
  auto child = system_process_launcher().spawn(second.file().string(), {});
  ASSERT_TRUE(child.has_value());
  auto out = (*child)->take_stdout();
  EXPECT_EQ(read_all(*out), expected);
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ((*running)->wait(), 0);
}

TEST(Process, WaitingOutlastsTheOutputStreams) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario("out bye\\n\nclose out\nclose err\nsleep 300\ntouch ended\nexit 4\n");
  auto child = system_process_launcher().spawn(tool.file().string(), {});
  ASSERT_TRUE(child.has_value());
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  EXPECT_EQ(read_all(*out), "bye\n");
  EXPECT_EQ(read_all(*err), "");
  EXPECT_EQ((*child)->wait(), 4);
  EXPECT_TRUE(tool.touched("ended"));
}

}  // namespace
}  // namespace velmora::testing
