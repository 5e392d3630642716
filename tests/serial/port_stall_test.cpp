// The port check while another program holds a file open on a file system that does not answer
// (tests/serial/stalled_mount.hpp): the scan of open files passes over files that are no device,
// gives up at its time limit, and Ctrl+C still ends it; velmora-flash then goes on with the
// flash, or ends with 130.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "records/errors.hpp"
#include "serial/port_check.hpp"
#include "stalled_mount.hpp"
#include "support/bundles.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/files.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Long enough for any scan of /proc on a loaded machine; a check still running then hangs.
constexpr auto kHang = 60s;

// A pseudo-terminal standing in for a board's port. This process keeps only the leader, so the
// holder is the one program that has the port open.
class Port {
 public:
  Port() {
    int follower = -1;
    char name[256] = {};
    if (::openpty(&leader_, &follower, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    ::close(follower);
    path_ = name;
  }
  ~Port() { ::close(leader_); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  const std::string& path() const { return path_; }

 private:
  int leader_ = -1;
  std::string path_;
};

// The result of `check` run on a thread of its own, or nothing when it is still running after
// kHang; the file system is then released so that the thread can end.
template <typename Check>
auto unless_it_hangs(StalledMount& mount, Check check) -> std::optional<decltype(check())> {
  auto running = std::async(std::launch::async, check);
  if (running.wait_for(kHang) == std::future_status::ready) return running.get();
  mount.release();
  running.wait();
  return std::nullopt;
}

class PortStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = StalledMount::unavailable()) GTEST_SKIP() << *why;
  }
  // No listed ports: the check looks at the machine itself.
  ScopedEnv seam_{"VELMORA_TEST_SERIAL_PORTS", std::nullopt};
};

// The holder's stalled file comes before the port among its open files: the scan reaches the
// port only by passing over a file that names no device without asking for its attributes.
TEST_F(PortStall, AFileOutsideDevIsPassedOverAndTheHolderNamed) {
  TempDir tmp;
  fs::create_directory(tmp / "mnt");
  Port port;
  StalledMount mount((tmp / "mnt").string(), {port.path()});
  const auto found = unless_it_hangs(mount, [&] { return find_port_problem(port.path()); });
  ASSERT_TRUE(found.has_value()) << "the scan waited on " << mount.stalled_path();
  ASSERT_TRUE(found->has_value());
  const PortProblem& busy = **found;
  EXPECT_EQ(busy.kind, PortProblem::Kind::busy);
  EXPECT_EQ(busy.pid, mount.holder());
  std::string program = read_file("/proc/" + std::to_string(mount.holder()) + "/comm");
  program.pop_back();  // its line feed
  EXPECT_EQ(busy.program, program);
}

// A stalled file under /dev is looked at, as any device is: the check leaves that scan behind at
// its limit and reports nothing, so the flash goes on.
TEST_F(PortStall, AStalledDeviceEndsTheCheckAtItsLimit) {
  Port port;
  StalledMount mount("/dev/shm", {port.path()});
  const auto reported = unless_it_hangs(mount, [&] { return check_port_for_flash(port.path(), nullptr, 300ms); });
  ASSERT_TRUE(reported.has_value()) << "the check waited for the scan";
  EXPECT_EQ(*reported, std::nullopt);
  EXPECT_TRUE(mount.someone_waits(kHang)) << "the scan left behind waits on " << mount.stalled_path();
}

// The limit cannot end this check (ten minutes); only the stop request can.
TEST_F(PortStall, StopEndsAStalledCheckAtOnce) {
  Port port;
  StalledMount mount("/dev/shm", {port.path()});
  std::atomic<bool> stop{false};
  auto running = std::async(std::launch::async, [&] { return check_port_for_flash(port.path(), &stop, 10min); });
  const bool stalled = mount.someone_waits(kHang);
  stop = true;
  const bool ended = running.wait_for(kHang) == std::future_status::ready;
  if (!ended) mount.release();
  ASSERT_TRUE(stalled) << "the scan never reached " << mount.stalled_path();
  ASSERT_TRUE(ended) << "the check did not hear the stop request";
  EXPECT_EQ(running.get(), errors::interrupted());
}

// velmora-flash on the port, as a user runs it: the fake tool found on PATH, work folders in the
// test's own folder, output in files.
class FlashStall : public PortStall {
 protected:
  void SetUp() override {
    PortStall::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "tmp");
    bundle_ = make_bundle(dir_.path(), manifest_json().dump(), {{"app.bin", std::string(0x1000, 'a')}}).string();
    tool_.scenario("touch started\nout Hash of data verified.\\n\n");
  }

  pid_t start(const std::string& port) {
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string(),
                                    "PATH=" + (dir_ / "bin").string() + ":" + std::getenv("PATH")};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("PATH=") || entry.starts_with("TMPDIR=")) continue;
      // velmora-flash ends with its scan thread still waiting on the stalled mount, and the
      // leak checker of a sanitizer build cannot stop such a thread: it would wait for ever.
      env.emplace_back(entry.starts_with("ASAN_OPTIONS=") ? std::string(entry) + ":detect_leaks=0"
                                                          : std::string(entry));
    }
    std::vector<std::string> args = {VELMORA_FLASH_PATH, "flash", bundle_, "--port", port, "--flasher", "esptool"};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string out = (dir_ / "stdout.txt").string();
    const std::string err = (dir_ / "stderr.txt").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) _exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // The exit status once the process has ended, or -1 (and it is killed) when it hangs.
  static int status_of(pid_t pid) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  TempDir dir_;
  FakeTool tool_{dir_.path(), "bin/esptool"};
  std::string bundle_;
};

TEST_F(FlashStall, TheFlashGoesOnAfterTheLimit) {
  Port port;
  StalledMount mount("/dev/shm", {port.path()});
  const int status = status_of(start(port.path()));
  EXPECT_EQ(status, 0) << read_file(dir_ / "stderr.txt");
  EXPECT_TRUE(read_file(dir_ / "stdout.txt").ends_with(port.path() + ": Flash complete.\n"))
      << read_file(dir_ / "stdout.txt");
  EXPECT_TRUE(tool_.touched("started"));
}

TEST_F(FlashStall, CtrlCEndsAStalledCheck) {
  Port port;
  StalledMount mount("/dev/shm", {port.path()});
  const pid_t pid = start(port.path());
  const bool stalled = mount.someone_waits(kHang);
  ::kill(pid, SIGINT);
  const int status = status_of(pid);
  ASSERT_TRUE(stalled) << "velmora-flash never reached " << mount.stalled_path();
  EXPECT_EQ(status, 130) << read_file(dir_ / "stderr.txt");
  EXPECT_NE(read_file(dir_ / "stderr.txt").find("error [interrupted]"), std::string::npos)
      << read_file(dir_ / "stderr.txt");
  EXPECT_FALSE(tool_.touched("started")) << "no tool is started after Ctrl+C";
}

}  // namespace
}  // namespace velmora::testing
