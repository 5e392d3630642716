#pragma once
// Ctrl+C or a termination request while tools run: every child the system launcher started is
// stopped (see ProcessLauncher::stop_children), and the caller learns which signal came so it can
// end with the conventional status (128 + signal number).

#include <atomic>
#include <thread>

namespace velmora {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // 0 while no SIGINT or SIGTERM has arrived, else the signal number.
  int signal_number() const { return signal_.load(); }

 private:
  void watch();

  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace velmora
