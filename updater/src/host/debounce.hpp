#pragma once
// A burst of notices reported once: the report is due `quiet` after the last notice, but no
// later than `longest` after the first, so a device that keeps chattering still gets its report.
// Pure: the caller gives the time and runs the timer. Not thread-safe.

#include <chrono>
#include <optional>

namespace velmora::host {

struct DebounceTiming {
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds longest{1500};
};

class Debounce {
 public:
  using Clock = std::chrono::steady_clock;
  using Delay = std::chrono::milliseconds;
  using Timing = DebounceTiming;

  explicit Debounce(Timing timing = {}) : timing_(timing) {}

  // A notice at `now`. Gives the delay after which to call due(), or nothing when a call is
  // already waiting (it learns of this notice when it comes).
  std::optional<Delay> notice(Clock::time_point now);

  // The waiting call, made at `now`. Nothing: the burst is over, report it now. Otherwise the
  // delay after which to call again, as later notices moved the report.
  std::optional<Delay> due(Clock::time_point now);

 private:
  Timing timing_;
  bool waiting_ = false;
  Clock::time_point first_;
  Clock::time_point report_at_;
};

}  // namespace velmora::host
