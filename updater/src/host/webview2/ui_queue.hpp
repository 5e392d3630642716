#pragma once
// The one place that hands work to the window's thread: a queue drained when the window gets
// one posted message. Work runs in the order it was posted, whichever thread posted it, so
// answers and events reach the page in the order produced.

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmora::host::win {

inline constexpr UINT ui_work_message = WM_APP + 1;
// A message whose LPARAM is a `new std::function<void()>` that the window runs once and deletes:
// for parts that have the window but not its queue.
inline constexpr UINT ui_call_message = WM_APP + 2;

class UiQueue {
 public:
  // Thread-safe; never runs `work` before returning. Dropped once the window is gone.
  void post(std::function<void()> work);
  // Window thread only: on ui_work_message. Work may post more work or pump messages itself.
  void drain();
  void attach(HWND window);
  void detach();  // the window is being destroyed

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  HWND window_ = nullptr;
  bool scheduled_ = false;
};

}  // namespace velmora::host::win
