// The process layer's contract, the same on every system, against the fake tool as a real
// child: arguments, both streams, exit codes, waiting, and stopping a child and the launcher's
// children. Where the systems differ: process_test.cpp (POSIX) and tests/windows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/fake_tool.hpp"
#include "support/pipes.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

// A tool that says it has started, then works far longer than any test waits for it.
constexpr const char* long_run = "out started\\n\nsleep 60000\ntouch finished\nexit 0\n";

TEST(Process, PassesEachArgumentWholeAndReadsBothStreams) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario("out to stdout\\n\nerr to stderr\\n\nexit 3\n");
  const std::vector<std::string> args = {"--port", " with blanks ", "", "quote\"s", "caf\xc3\xa9"};
  auto child = system_process_launcher().spawn(utf8_from_path(tool.file()), args);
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

TEST(Process, WaitingOutlastsTheOutputStreams) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario("out bye\\n\nclose out\nclose err\nsleep 300\ntouch ended\nexit 4\n");
  auto child = system_process_launcher().spawn(utf8_from_path(tool.file()), {});
  ASSERT_TRUE(child.has_value());
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  EXPECT_EQ(read_all(*out), "bye\n");
  EXPECT_EQ(read_all(*err), "");
  EXPECT_EQ((*child)->wait(), 4);
  EXPECT_TRUE(tool.touched("ended"));
}

// A stopped child ends before its work is done, its streams end, and its end can be waited
// for: a run that is stopped never hangs on its tool.
TEST(Process, StopEndsARunningChildWhichCanStillBeWaitedFor) {
  TempDir tmp;
  const FakeTool tool(tmp.path());
  tool.scenario(long_run);
  auto child = system_process_launcher().spawn(utf8_from_path(tool.file()), {});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = (*child)->take_stdout();
  ASSERT_TRUE(read_until(*out, "started\n"));
  (*child)->stop(std::chrono::milliseconds(2000));
  EXPECT_EQ(read_all(*out), "");
  const auto code = (*child)->wait();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_NE(*code, 0);
  EXPECT_FALSE(tool.touched("finished"));
}

// The launcher stops every child it started that is still running, while other threads wait
// for them; a child already waited for is no longer its to stop.
TEST(Process, TheLauncherStopsTheChildrenItStartedWhileTheyAreWaitedFor) {
  TempDir tmp;
  const FakeTool done(tmp / "done");
  done.scenario("exit 0\n");
  auto ended = system_process_launcher().spawn(utf8_from_path(done.file()), {});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)->wait(), 0);

  std::vector<FakeTool> tools;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* name : {"first", "second"}) {
    tools.emplace_back(tmp / name);
    tools.back().scenario(long_run);
    auto child = system_process_launcher().spawn(utf8_from_path(tools.back().file()), {});
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(read_until(*(*child)->take_stdout(), "started\n"));
    children.push_back(std::move(*child));
  }
  std::vector<std::expected<int, int>> codes(children.size());
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < children.size(); ++i) waiters.emplace_back([&, i] { codes[i] = children[i]->wait(); });
  system_process_launcher().stop_children(std::chrono::milliseconds(2000));
  for (auto& waiter : waiters) waiter.join();
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(codes[i].has_value()) << i;
    EXPECT_NE(*codes[i], 0) << i;
    EXPECT_FALSE(tools[i].touched("finished")) << i;
  }
}

}  // namespace
}  // namespace velmora::testing
