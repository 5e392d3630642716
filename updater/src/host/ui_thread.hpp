#pragma once
// The one hand-over to the window's thread, whichever toolkit runs it: answers, events, timers
// and work a plug-in must not do inside a toolkit's callback all come through here.

#include <chrono>
#include <functional>

namespace velmora::host {

class UiThread {
 public:
  virtual ~UiThread() = default;
  // Runs `work` on the UI thread, never before returning; work runs in the order it was posted,
  // whichever thread posted it. Thread-safe; work still queued when the window goes is dropped.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the UI thread once `delay` has passed; not ordered with post(). Thread-safe.
  // Work that must not outlive its owner checks for it itself (a weak pointer).
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace velmora::host
