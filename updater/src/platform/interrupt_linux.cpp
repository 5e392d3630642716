#include "platform/interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process.hpp"

namespace velmora {
namespace {

// The handler only writes the signal number to a pipe; the watcher thread does the work.
int wake_pipe[2] = {-1, -1};

extern "C" void on_signal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] auto n = write(wake_pipe[1], &byte, 1);
  errno = saved;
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
  if (stopper_.joinable()) stopper_.join();
}

void InterruptGuard::watch() {
  while (true) {
    pollfd fd{wake_pipe[0], POLLIN, 0};
    // Once interrupted, keep stopping tools: a run that was still unpacking may start one later.
    const int ready = poll(&fd, 1, signal_ ? 100 : -1);
    bool again = false;
    if (ready > 0) {
      char byte = 0;
      if (read(wake_pipe[0], &byte, 1) == 1 && byte != 0) {
        again = signal_ != 0;
        if (signal_ == 0) signal_ = byte;
        interrupted_ = true;
      }
    }
    if (stopping_) return;
    // A second request means now: no more grace for any tool.
    if (again) impatient_ = true;
    if (impatient_) {
      system_process_launcher().stop_children(std::chrono::milliseconds(0));
    } else if (signal_ != 0 && !stopper_.joinable()) {
      // The polite stop waits out its grace period on a thread of its own, so that a second
      // request is still heard meanwhile. A tool that ignores it is killed after three seconds.
      stopper_ = std::thread([this] {
        while (!stopping_ && !impatient_) {
          system_process_launcher().stop_children(std::chrono::seconds(3));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
}

}  // namespace velmora
