#pragma once
// A whole-chip erase tells nothing until it ends, and it takes seconds per megabyte. Meanwhile
// the bar moves by time: from where the erase began towards the erase's share of the flash,
// stopping short of it until the erase ends. Fed by the stage of the events that pass through;
// the ticks are events of level "progress" (a bar, no log line). Thread-safe: the events of the
// flash and the ticks reach the sink one at a time, never together.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "flash/event_sink.hpp"

namespace velmora {

class EraseClock final : public EventSink {
 public:
  // `share`: the erase's part of the whole flash's bar, in percent; `expected`: how long the
  // erase is thought to take. A share of 0 (no erase) never starts the clock.
  EraseClock(EventSink& inner, float share, std::chrono::milliseconds expected,
             std::chrono::milliseconds tick = std::chrono::milliseconds(250));
  ~EraseClock() override;
  EraseClock(const EraseClock&) = delete;
  EraseClock& operator=(const EraseClock&) = delete;

  void emit(const FlashEvent& event) override;

  // How long erasing a flash of that many bytes takes, about: 1 MB every 2 to 3 seconds.
  static std::chrono::milliseconds expected_erase(std::uint64_t flash_bytes);

 private:
  void run(float from);
  void stop();

  EventSink& inner_;
  const float share_;
  const std::chrono::milliseconds expected_;
  const std::chrono::milliseconds tick_;
  std::mutex mutex_;  // one event at a time to inner_; guards ending_
  std::condition_variable wake_;
  bool ending_ = false;
  bool started_ = false;  // once per flash: an erase happens once
  std::thread clock_;
};

}  // namespace velmora
