#pragma once
// Ctrl+C or a termination request while tools run: every child the system launcher started is
// stopped (see ProcessLauncher::stop_children), and the caller learns which signal came so it can
// end with the conventional status (128 + signal number). A second signal stops them at once.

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
  // Set once a signal has arrived; work in progress checks it to end early.
  const std::atomic<bool>& interrupted() const { return interrupted_; }

 private:
  void watch();

  std::atomic<int> signal_{0};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> impatient_{false};  // a second signal came: stop tools at once
  std::thread watcher_;
  std::thread stopper_;  // started by the watcher at the first signal
};

}  // namespace velmora
