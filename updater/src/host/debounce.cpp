#include "host/debounce.hpp"

#include <algorithm>

namespace velmora::host {

std::optional<Debounce::Delay> Debounce::notice(Clock::time_point now) {
  if (!waiting_) first_ = now;
  report_at_ = std::min(now + timing_.quiet, first_ + timing_.longest);
  if (waiting_) return std::nullopt;
  waiting_ = true;
  return std::chrono::ceil<Delay>(report_at_ - now);
}

std::optional<Debounce::Delay> Debounce::due(Clock::time_point now) {
  if (now >= report_at_) {
    waiting_ = false;
    return std::nullopt;
  }
  // Rounded up: a call a little early would only be made again.
  return std::chrono::ceil<Delay>(report_at_ - now);
}

}  // namespace velmora::host
