#include "host/webview2/ui_queue.hpp"

#include <algorithm>

namespace velmora::host::win {

void UiQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  work_.push_back(std::move(work));
  if (!scheduled_) scheduled_ = PostMessageW(window_, ui_work_message, 0, 0) != 0;
}

// A window's timers belong to its thread, so the timer is set from there.
void UiQueue::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  post([this, delay, work = std::move(work)]() mutable {
    const UINT_PTR id = next_timer_++;
    const auto ms = static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM));
    if (SetTimer(window_, id, ms, nullptr) != 0) timers_.emplace(id, std::move(work));
  });
}

void UiQueue::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (work_.empty()) {
        scheduled_ = false;
        return;
      }
      next = std::move(work_.front());
      work_.pop_front();
      // Work that opens a modal dialog pumps messages until it returns; another message lets
      // the rest of the queue run meanwhile, still in order.
      scheduled_ = !work_.empty() && PostMessageW(window_, ui_work_message, 0, 0) != 0;
    }
    next();
  }
}

bool UiQueue::fire(UINT_PTR timer) {
  const auto it = timers_.find(timer);
  if (it == timers_.end()) return false;
  KillTimer(window_, timer);
  auto work = std::move(it->second);
  timers_.erase(it);
  work();
  return true;
}

void UiQueue::attach(HWND window) {
  std::lock_guard lock(mutex_);
  window_ = window;
}

void UiQueue::detach() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    scheduled_ = false;
    dropped.swap(work_);
  }
  // The window's timers end with it. Destroyed outside the lock: a destructor may post again.
  auto timers = std::move(timers_);
  timers_.clear();
}

}  // namespace velmora::host::win
