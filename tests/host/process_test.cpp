// The test build of the app as a child process: start-up without a display, and closing the
// window while a flash is running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Finished {
  bool exited = false;  // false: still running at the deadline (then killed)
  int status = 0;
  std::string err;
};

// Runs the test app with the given environment and waits for it, at most `limit`.
Finished run_app(std::vector<std::string> args, const std::vector<std::string>& drop_env,
                 std::chrono::seconds limit) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const auto& name : drop_env) drop = drop || entry.starts_with(name + "=");
    if (!drop) env.push_back(entry);
  }
  const auto err_path = std::filesystem::temp_directory_path() / ("host-app-" + std::to_string(getpid()) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = HOST_TEST_APP;
  std::vector<char*> argv{program.data()}, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Finished result;
  if (posix_spawn(&pid, HOST_TEST_APP, &actions, nullptr, argv.data(), envp.data()) != 0) return result;
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &result.status, WNOHANG) == pid) {
      result.exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!result.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ifstream in(err_path);
  std::ostringstream text;
  text << in.rdbuf();
  result.err = text.str();
  std::filesystem::remove(err_path);
  return result;
}

TEST(Process, WithoutADisplayStartUpFailsWithAPlainMessage) {
  const Finished f = run_app({}, {"DISPLAY", "WAYLAND_DISPLAY"}, std::chrono::seconds(20));
  ASSERT_TRUE(f.exited);
  ASSERT_TRUE(WIFEXITED(f.status));
  EXPECT_NE(WEXITSTATUS(f.status), 0);
  EXPECT_TRUE(f.err.starts_with("error while running velmora updater application: ")) << f.err;
  EXPECT_NE(f.err.find("DISPLAY"), std::string::npos) << f.err;
}

TEST(Process, ClosingTheWindowDuringAFlashEndsTheProcessAndLeavesTheToolRunning) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("host-flash-" + std::to_string(getpid()) + ".pid");
  std::filesystem::remove(pid_file);
  // The flash body's child sleeps 30 s; the process must be gone long before that.
  const Finished f = run_app({"close-during-flash", pid_file.string()}, {}, std::chrono::seconds(20));
  ASSERT_TRUE(f.exited) << "the process hung after its window was closed";
  ASSERT_TRUE(WIFEXITED(f.status)) << "ended by signal " << WTERMSIG(f.status) << "\n" << f.err;
  EXPECT_EQ(WEXITSTATUS(f.status), 0) << f.err;
  pid_t tool = 0;
  std::ifstream(pid_file) >> tool;
  std::filesystem::remove(pid_file);
  ASSERT_GT(tool, 0);
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(tool) + "/stat"), stat);
  const auto state = stat.find(") ");
  ASSERT_NE(state, std::string::npos) << "the running tool was stopped with the app";
  EXPECT_NE(stat[state + 2], 'Z') << "the running tool was stopped with the app";
  kill(tool, SIGKILL);
}

}  // namespace
