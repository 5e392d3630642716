#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "support/fake_tool.hpp"
#include "support/pipes.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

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

// Stopping: the polite request first, the forced end only for a child that ignores it, and no
// waiting beyond the child's end. The ids stay the caller's to reap.
TEST(Process, StopEndsAChildPolitelyOrAfterTheGracePeriod) {
  using namespace std::chrono;
  struct Case {
    const char* script;
    int exit_code;
    bool waits_the_grace;
  };
  const Case cases[] = {
      {"echo ready; exec sleep 30", 128 + SIGTERM, false},
      {"trap '' TERM; echo ready; exec sleep 30", 128 + SIGKILL, true},
  };
  const auto grace = milliseconds(1500);
  for (const Case& c : cases) {
    auto child = system_process_launcher().spawn("sh", {"-c", c.script});
    ASSERT_TRUE(child.has_value()) << c.script;
    ASSERT_TRUE(read_until(*(*child)->take_stdout(), "ready\n")) << c.script;  // past the shell's trap
    const auto start = steady_clock::now();
    (*child)->stop(grace);
    const auto took = steady_clock::now() - start;
    EXPECT_EQ((*child)->wait(), c.exit_code) << c.script;
    if (c.waits_the_grace) {
      EXPECT_GE(took, grace) << c.script;
    } else {
      EXPECT_LT(took, grace / 2) << c.script;
    }
  }
}

// The launcher stops the children it started while another thread is waiting for each.
TEST(Process, TheLauncherStopsItsRunningChildrenWhileTheyAreWaitedFor) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* script : {"echo ready; exec sleep 30", "trap '' TERM; echo ready; exec sleep 30"}) {
    auto child = system_process_launcher().spawn("sh", {"-c", script});
    ASSERT_TRUE(child.has_value()) << script;
    ASSERT_TRUE(read_until(*(*child)->take_stdout(), "ready\n")) << script;  // past the shell's trap
    children.push_back(std::move(*child));
  }
  auto ended = system_process_launcher().spawn("true", {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)->wait(), 0);  // waited for: no longer the launcher's to stop

  std::vector<std::expected<int, int>> codes(children.size());
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < children.size(); ++i) waiters.emplace_back([&, i] { codes[i] = children[i]->wait(); });
  system_process_launcher().stop_children(std::chrono::milliseconds(300));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(codes[0], 128 + SIGTERM);
  EXPECT_EQ(codes[1], 128 + SIGKILL);
}

}  // namespace
}  // namespace velmora::testing
