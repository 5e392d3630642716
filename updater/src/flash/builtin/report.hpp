#pragma once
// How the built-in engine tells what it does: log lines in the flashing tool's words, each an
// event with the stage of the work and the bar of the whole flash. Not thread-safe: one per flash.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "flash/event_sink.hpp"
#include "records/stages.hpp"

namespace velmora {

class EngineReport {
 public:
  EngineReport(EventSink& sink, const std::atomic<bool>* stop) : sink_(sink), stop_(stop) {}

  // One log line; a stage given becomes the stage of this line and of those after it.
  void say(std::string line, std::optional<std::string_view> stage = std::nullopt) {
    if (stage) stage_ = std::string(*stage);
    sink_.emit(FlashEvent{"info", std::move(line), stage_, progress_, std::string(stages::progress_of_flash)});
  }
  // The bar, for the lines that follow.
  void progress(float value) { progress_ = value; }
  bool stopped() const { return stop_ != nullptr && stop_->load(); }

 private:
  EventSink& sink_;
  const std::atomic<bool>* stop_;
  std::string stage_{stages::connecting};
  float progress_ = 0;
};

}  // namespace velmora
