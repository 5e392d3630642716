#pragma once
// The one place that hands work to the window's thread: a queue drained when the window gets
// one posted message, and timers of the window for work that waits. Work runs in the order it
// was posted, whichever thread posted it, so answers and events reach the page in the order
// produced.

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "host/ui_thread.hpp"

namespace velmora::host::win {

inline constexpr UINT ui_work_message = WM_APP + 1;

class UiQueue final : public UiThread {
 public:
  // Thread-safe; never runs `work` before returning. Dropped once the window is gone.
  void post(std::function<void()> work) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  // Window thread only: on ui_work_message. Work may post more work or pump messages itself.
  void drain();
  // Window thread only: on WM_TIMER; false when the timer is none of this queue's.
  bool fire(UINT_PTR timer);
  void attach(HWND window);
  void detach();  // the window is being destroyed

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  HWND window_ = nullptr;
  bool scheduled_ = false;
  // Window thread only.
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = 0x7e000000;  // clear of the small ids controls use
};

}  // namespace velmora::host::win
