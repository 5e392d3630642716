#include "host/webview2/ui_queue.hpp"

namespace velmora::host::win {

void UiQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!window_) return;
  work_.push_back(std::move(work));
  if (!scheduled_) scheduled_ = PostMessageW(window_, ui_work_message, 0, 0) != 0;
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
  // Destroyed outside the lock: a destructor may post again.
}

}  // namespace velmora::host::win
