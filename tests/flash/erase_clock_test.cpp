// The erase's clock: the bar moves by time during a whole-chip erase, stays short of the erase's
// share, and stops as soon as the flash tells anything else.
#include "flash/erase_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "records/stages.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public EventSink {
 public:
  void emit(const FlashEvent& event) override {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(inside_) << "two events at once";
    inside_ = true;
    events_.push_back(event);
    inside_ = false;
    changed_.notify_all();
  }
  // Waits (bounded) until `count` ticks have come; the events seen by then.
  std::vector<FlashEvent> wait_for_ticks(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return ticks() >= count; });
    return events_;
  }
  std::vector<FlashEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::size_t ticks() const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.level == "progress";
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FlashEvent> events_;
  bool inside_ = false;
};

FlashEvent said(std::string_view stage, float progress) {
  return {"info", "line", std::string(stage), progress, std::string(stages::progress_of_flash)};
}

TEST(EraseClock, MovesTheBarDuringTheEraseShortOfItsShareAndStopsWhenItEnds) {
  RecordingSink sink;
  {
    // An erase thought to take 40 ms, ticking every millisecond: it reaches its furthest point.
    EraseClock clock(sink, 20.0f, 40ms, 1ms);
    clock.emit(said(stages::connecting, 0));
    clock.emit(said(stages::erasing, 2));
    const auto seen = sink.wait_for_ticks(60);
    ASSERT_GE(seen.size(), 62u);
    float last = 2;
    for (std::size_t i = 2; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].level, "progress");
      EXPECT_EQ(seen[i].stage, stages::erasing);
      EXPECT_EQ(seen[i].progressScope, stages::progress_of_flash);
      EXPECT_GE(*seen[i].progress, last) << "the bar only moves forward";
      EXPECT_LE(*seen[i].progress, 2 + 18 * 0.95f + 0.001f) << "short of the erase's share";
      last = *seen[i].progress;
    }
    EXPECT_NEAR(last, 2 + 18 * 0.95f, 0.001f);
    // The clock is stopped before the event that ends the erase is passed on.
    clock.emit(said(stages::writing_firmware, 21));
    EXPECT_EQ(sink.events().back(), said(stages::writing_firmware, 21)) << "no tick after the erase ended";
    // An erase happens once per flash: another erase line starts nothing.
    clock.emit(said(stages::erasing, 21));
  }
  EXPECT_EQ(sink.events().back(), said(stages::erasing, 21));
}

TEST(EraseClock, WithoutAnEraseOrAWholeFlashBarNothingTicks) {
  RecordingSink sink;
  {
    EraseClock no_share(sink, 0.0f, 40ms, 1ms);
    no_share.emit(said(stages::erasing, 0));
    EraseClock per_image(sink, 20.0f, 40ms, 1ms);  // the outside tool's bar measures one image
    per_image.emit(
        {"info", "Erasing flash...", std::string(stages::erasing), 0.0f, std::string(stages::progress_of_image)});
  }
  for (const auto& event : sink.events()) EXPECT_NE(event.level, "progress");
  EXPECT_EQ(sink.events().size(), 2u);
}

TEST(EraseClock, ExpectsAboutTwoAndAHalfSecondsAMegabyte) {
  EXPECT_EQ(EraseClock::expected_erase(4u * 1024 * 1024), 10000ms);
  EXPECT_EQ(EraseClock::expected_erase(16u * 1024 * 1024), 40000ms);
}

}  // namespace
}  // namespace velmora::testing
