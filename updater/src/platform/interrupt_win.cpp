// Ctrl+C, Ctrl+Break and closing the console while tools run. The system calls the handler on a
// thread of its own; the watcher thread hands each event to the policy. Tools run with a hidden
// console of their own, so the key reaches only this process, which ends them through their jobs.
#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

#include "platform/interrupt.hpp"

namespace velmora {
namespace {

std::mutex wake_lock;
std::condition_variable wake;
std::deque<int> pending;  // signal numbers of the events not yet handed over

BOOL WINAPI on_console_event(DWORD event) {
  int signo = 0;
  switch (event) {
    case CTRL_C_EVENT:
      signo = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signo = SIGTERM;
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard guard(wake_lock);
    pending.push_back(signo);
  }
  wake.notify_all();
  // Handled: the main thread ends the run itself once the tools have stopped.
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  {
    std::lock_guard guard(wake_lock);
    pending.clear();
  }
  SetConsoleCtrlHandler(on_console_event, TRUE);
  watcher_ = std::thread([this] { watch(); });
}

InterruptGuard::~InterruptGuard() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  {
    std::lock_guard guard(wake_lock);
    stopping_ = true;
  }
  wake.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void InterruptGuard::watch() {
  std::unique_lock guard(wake_lock);
  while (true) {
    wake.wait(guard, [this] { return stopping_ || !pending.empty(); });
    if (stopping_) return;
    const int signo = pending.front();
    pending.pop_front();
    guard.unlock();
    policy_.request(signo);
    guard.lock();
  }
}

}  // namespace velmora
