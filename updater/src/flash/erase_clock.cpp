/*
 * Passes flash events on to another sink and, from the first whole-flash erasing event, adds timed
 * progress from a second thread. The next event of another kind, or destruction, stops and joins
 * that thread. One mutex covers the calls to the inner sink and the ending flag.
 */
#include "flash/erase_clock.hpp"

#include <algorithm>

#include "records/stages.hpp"

namespace velmora {
namespace {

// The bar stops this far into the erase's share until the erase has ended.
constexpr double furthest = 0.95;

}  // namespace

EraseClock::EraseClock(EventSink& inner, float share, std::chrono::milliseconds expected,
                       std::chrono::milliseconds tick)
    : inner_(inner), share_(share), expected_(std::max(expected, std::chrono::milliseconds(1))), tick_(tick) {}

EraseClock::~EraseClock() { stop(); }

std::chrono::milliseconds EraseClock::expected_erase(std::uint64_t flash_bytes) {
  // 4 MB gives 10,000 ms.
  return std::chrono::milliseconds(flash_bytes * 2500 / (1024 * 1024));
}

void EraseClock::emit(const FlashEvent& event) {
  const bool erasing = event.stage == stages::erasing && event.progressScope == stages::progress_of_flash;
  if (erasing && !started_ && share_ > 0) {
    started_ = true;
    const float from = event.progress.value_or(0.0f);
    {
      std::lock_guard lock(mutex_);
      inner_.emit(event);
    }
    clock_ = std::thread([this, from] { run(from); });
    return;
  }
  // Comes before the lock: run() needs the mutex to finish, so joining while holding it would
  // deadlock.
  if (!erasing) stop();
  std::lock_guard lock(mutex_);
  inner_.emit(event);
}

void EraseClock::run(float from) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, tick_, [this] { return ending_; })) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double part = std::min(furthest, elapsed / std::chrono::duration<double>(expected_).count());
    // From 0 with a share of 40, half the expected time gives 20, and the bar waits at 38 once 95%
    // has passed.
    const auto at = static_cast<float>(from + (share_ - from) * part);
    inner_.emit(FlashEvent{"progress", "", std::string(stages::erasing), at, std::string(stages::progress_of_flash)});
  }
}

void EraseClock::stop() {
  if (!clock_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that run() cannot miss the wake-up between testing the flag and
    // waiting.
    ending_ = true;
  }
  wake_.notify_all();
  clock_.join();
}

}  // namespace velmora
