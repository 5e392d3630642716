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

}  // namespace velmora
