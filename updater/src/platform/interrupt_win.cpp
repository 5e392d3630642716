// Ctrl+C, Ctrl+Break and closing the console while tools run. The system calls the handler on a
// thread of its own; the watcher thread does the stopping. Tools run with a hidden console of
// their own, so the key reaches only this process, which ends them through their jobs.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"

namespace velmora {
namespace {

std::mutex wake_lock;
std::condition_variable wake;
int pending_signal = 0;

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
    if (pending_signal == 0) pending_signal = signo;
  }
  wake.notify_all();
  // Handled: the main thread ends the run itself once the tools have stopped.
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  {
    std::lock_guard guard(wake_lock);
    pending_signal = 0;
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
    // Once interrupted, keep stopping tools: a run that was still unpacking may start one later.
    if (signal_ != 0)
      wake.wait_for(guard, std::chrono::milliseconds(100));
    else
      wake.wait(guard, [this] { return stopping_ || pending_signal != 0; });
    if (stopping_) return;
    if (signal_ == 0 && pending_signal != 0) {
      signal_ = pending_signal;
      interrupted_ = true;
    }
    if (signal_ != 0) {
      guard.unlock();
      system_process_launcher().stop_children(std::chrono::seconds(3));
      guard.lock();
    }
  }
}

}  // namespace velmora
