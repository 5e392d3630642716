#include "interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmora::cli {
namespace {

// The handler only writes the signal number to a pipe; the watcher thread does the work.
int wake_pipe[2] = {-1, -1};

extern "C" void on_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] auto n = write(wake_pipe[1], &byte, 1);
  errno = saved;
}

// The flashing tools are this process's direct children; /proc names them without the flash
// run having to hand out process ids.
void signal_children(int signo) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      kill(static_cast<pid_t>(pid), signo);
  }
  closedir(proc);
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (pipe2(wake_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

InterruptGuard::~InterruptGuard() {
  stopping_ = true;
  if (wake_pipe[1] >= 0) {
    const char stop = 0;
    [[maybe_unused]] auto n = write(wake_pipe[1], &stop, 1);
  }
  if (watcher_.joinable()) watcher_.join();
}

void InterruptGuard::watch() {
  using clock = std::chrono::steady_clock;
  clock::time_point first{};
  while (true) {
    pollfd fd{wake_pipe[0], POLLIN, 0};
    // Once interrupted, keep stopping tools: a run that was still unpacking may start one later.
    const int ready = poll(&fd, 1, signal_ ? 100 : -1);
    if (ready > 0) {
      char byte = 0;
      if (read(wake_pipe[0], &byte, 1) == 1 && byte != 0 && signal_ == 0) {
        signal_ = byte;
        first = clock::now();
      }
    }
    if (stopping_) return;
    if (signal_ != 0) {
      // A tool that ignores the polite request is killed after three seconds.
      signal_children(clock::now() - first < std::chrono::seconds(3) ? SIGTERM : SIGKILL);
    }
  }
}

}  // namespace velmora::cli
