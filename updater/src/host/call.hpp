#pragma once
// A call from the page and its answer, as the host and whoever handles the call see them.
// No toolkit here, and nothing of the application's commands.

#include <functional>
#include <string>
#include <string_view>

#include "records/records.hpp"

namespace velmora::host {

// One answer: the JSON text of the result (ok) or of the rejection value (a FlashError
// object, or a plain JSON string for the host's own rejections).
struct CallAnswer {
  bool ok = false;
  std::string json;
};

// Called exactly once per handled call, from any thread. The host delivers answers and events
// to the page in the order they were produced.
using AnswerFn = std::function<void(CallAnswer)>;

// What a call's handler gets of the host besides its arguments: the way to send events.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event to the page. Thread-safe; delivered in call order; never throws.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// A rejection worded by the host itself: the page receives the text as a JSON string.
inline CallAnswer rejection(std::string text) { return {false, dump_json(ordered_json(std::move(text)))}; }

}  // namespace velmora::host
