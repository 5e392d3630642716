// The app as a child process: start-up without a display, the window on a display, and
// closing the window anyway while a flash is running (the test build, whose flash body blocks).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: the X headers define macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

struct Finished {
  bool exited = false;  // false: still running at the deadline (then killed)
  int status = 0;
  std::string err;
};

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const auto& name : names) drop = drop || entry.starts_with(name + "=");
    if (!drop) env.push_back(entry);
  }
  return env;
}

// Runs a program and waits for it, at most `limit`. `stop_when` is asked every 20 ms while the
// program runs; when it answers true the program gets SIGTERM.
Finished run_program(std::string program, std::vector<std::string> args, const std::vector<std::string>& drop_env,
                     std::chrono::seconds limit, const std::function<bool()>& stop_when = {}) {
  std::vector<std::string> env = environment_without(drop_env);
  const auto err_path = std::filesystem::temp_directory_path() / ("host-app-" + std::to_string(getpid()) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{program.data()}, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  Finished result;
  const bool started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &result.status, WNOHANG) == pid) {
      result.exited = true;
      break;
    }
    if (!stopped && stop_when && stop_when()) {
      kill(pid, SIGTERM);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!result.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ostringstream text;
  text << std::ifstream(err_path).rdbuf();
  result.err = text.str();
  std::filesystem::remove(err_path);
  return result;
}

// The real app, and the test build with test pages and test bodies.
std::vector<std::string> apps() { return {HOST_APP, HOST_TEST_APP}; }

TEST(Process, WithoutADisplayStartUpFailsWithAPlainMessage) {
  for (const std::string& app : apps()) {
    SCOPED_TRACE(app);
    const Finished f = run_program(app, {}, {"DISPLAY", "WAYLAND_DISPLAY"}, std::chrono::seconds(20));
    ASSERT_TRUE(f.exited);
    ASSERT_TRUE(WIFEXITED(f.status));
    EXPECT_NE(WEXITSTATUS(f.status), 0);
    EXPECT_TRUE(f.err.starts_with("error while running velmora updater application: ")) << f.err;
    EXPECT_NE(f.err.find("DISPLAY"), std::string::npos) << f.err;
  }
}

struct ShownWindow {
  int width = 0;
  int height = 0;
};

// The viewable top-level window with this title on the test's X display.
std::optional<ShownWindow> find_window(Display* display, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::optional<ShownWindow> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XTextProperty name{};
    XWindowAttributes attributes{};
    if (XGetWMName(display, children[i], &name) && name.value && title == reinterpret_cast<const char*>(name.value) &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      found = ShownWindow{attributes.width, attributes.height};
    }
    if (name.value) XFree(name.value);
  }
  if (children) XFree(children);
  return found;
}

TEST(Process, TheAppOpensItsWindowOnADisplay) {
  for (const std::string& app : apps()) {
    SCOPED_TRACE(app);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Windows come and go while the app starts; asking about one that just went is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::optional<ShownWindow> shown;
    const Finished f = run_program(app, {}, {}, std::chrono::seconds(30), [&] {
      shown = find_window(display, "Velmora Updater");
      return shown.has_value();
    });
    XCloseDisplay(display);
    ASSERT_TRUE(shown.has_value()) << f.err;
    EXPECT_EQ(shown->width, 980);
    EXPECT_EQ(shown->height, 680);
    EXPECT_TRUE(f.exited);
  }
}

// Closing anyway (the question itself is the window tests' business) stops the tool as Ctrl+C
// does for the command line, before the process ends.
TEST(Process, ClosingTheWindowAnywayDuringAFlashStopsTheToolAndEndsTheProcess) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("host-flash-" + std::to_string(getpid()) + ".pid");
  std::filesystem::remove(pid_file);
  // The flash body's child sleeps 30 s; the process must be gone long before that.
  const Finished f =
      run_program(HOST_TEST_APP, {"close-during-flash", pid_file.string()}, {}, std::chrono::seconds(20));
  ASSERT_TRUE(f.exited) << "the process hung after its window was closed";
  ASSERT_TRUE(WIFEXITED(f.status)) << "ended by signal " << WTERMSIG(f.status) << "\n" << f.err;
  EXPECT_EQ(WEXITSTATUS(f.status), 0) << f.err;
  pid_t tool = 0;
  std::ifstream(pid_file) >> tool;
  std::filesystem::remove(pid_file);
  ASSERT_GT(tool, 0);
  // Gone, or at most a zombie left for init to reap.
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(tool) + "/stat"), stat);
  const auto state = stat.find(") ");
  const bool alive = state != std::string::npos && stat[state + 2] != 'Z';
  EXPECT_FALSE(alive) << "the tool still runs after the app ended: " << stat;
  if (alive) kill(tool, SIGKILL);
}

}  // namespace
