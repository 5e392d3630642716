#pragma once
// Ctrl+C or a termination request while tools run. The policy is the same on every system: the
// first request marks the work interrupted and stops every child the launcher started (see
// ProcessLauncher::stop_children), politely with a grace period, and keeps stopping any that
// start later; a second request stops them at once. The caller learns which signal came so it
// can end with the conventional status (128 + signal number).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

namespace velmora {

// The policy itself, with no signal handling: whoever hears a request calls request(). Also
// what the app does when the user closes its window during a flash. Thread-safe.
class InterruptPolicy {
 public:
  explicit InterruptPolicy(ProcessLauncher& launcher = system_process_launcher(),
                           std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Ends the stopping; tools already told to stop are not waited for.
  ~InterruptPolicy();
  InterruptPolicy(const InterruptPolicy&) = delete;
  InterruptPolicy& operator=(const InterruptPolicy&) = delete;

  // A request to end, with the signal that carried it (SIGINT for Ctrl+C, SIGTERM otherwise).
  void request(int signal_number);
  // 0 while no request has come, else the first one's signal number.
  int signal_number() const { return signal_.load(); }
  // Set at the first request; work in progress checks it to end early.
  const std::atomic<bool>& interrupted() const { return interrupted_; }

 private:
  void keep_stopping();

  ProcessLauncher& launcher_;
  const std::chrono::milliseconds grace_;
  std::atomic<int> signal_{0};
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;  // guards the three below
  std::condition_variable wake_;
  bool impatient_ = false;  // a second request came: no more grace
  bool ending_ = false;
  std::thread stopper_;  // started at the first request
};

// Ctrl+C and termination requests of this process (SIGINT and SIGTERM; on Windows the console's
// Ctrl+C, Ctrl+Break and close events) handed to an InterruptPolicy of its own.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  int signal_number() const { return policy_.signal_number(); }
  const std::atomic<bool>& interrupted() const { return policy_.interrupted(); }

 private:
  void watch();  // hands each request the system reports to the policy

  InterruptPolicy policy_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace velmora
