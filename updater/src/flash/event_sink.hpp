#pragma once
// Where a flash run sends its progress. The desktop host forwards events to the page on the
// "flash:event" channel; the command-line companion prints them.

#include "records/records.hpp"

namespace velmora {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called on the flash run's own thread, in the order the events happen. Must not throw;
  // a failed delivery is the sink's business and is not reported back.
  virtual void emit(const FlashEvent& event) = 0;
};

// Drops every event: for tests and benchmarks that look only at what a flash did. Thread-safe.
class NullEventSink final : public EventSink {
 public:
  void emit(const FlashEvent&) override {}
};

}  // namespace velmora
