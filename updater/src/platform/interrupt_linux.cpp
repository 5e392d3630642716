// SIGINT and SIGTERM while tools run: the handler only writes the signal number to a pipe, and
// the watcher thread hands it to the policy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interrupt.hpp"

namespace velmora {
namespace {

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
}

void InterruptGuard::watch() {
  while (!stopping_) {
    pollfd fd{wake_pipe[0], POLLIN, 0};
    if (poll(&fd, 1, -1) <= 0) continue;
    char byte = 0;
    if (read(wake_pipe[0], &byte, 1) == 1 && byte != 0 && !stopping_) policy_.request(byte);
  }
}

}  // namespace velmora
