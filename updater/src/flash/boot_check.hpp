#pragma once
// After a flash: listening to the board as it starts its new firmware, and the verdict as a
// record, log lines and, for a board that does not start, the failure. Both engines end here: the
// built-in one hands over the link it reset the board through; after the outside tool the port is
// opened afresh.

#include <atomic>
#include <chrono>
#include <expected>

#include "flash/engine.hpp"
#include "flash/event_sink.hpp"
#include "records/records.hpp"
#include "serial/link.hpp"

namespace velmora {

// The level of the events that carry what the board printed, one line each.
inline constexpr std::string_view kBoardLineLevel = "board";

// Listens for at most `window` (0: not at all, "skipped") on `done.link`, or on `port` opened at
// 115,200 baud when the engine kept none. `listed` is the port as the system listed it before the
// flash: by it a board on the chip's own USB port is found again after it left the bus. A link
// that cannot reset the board is not listened to ("skipped", and the log says why). Events go to `sink` on the calling
// thread. Fails with "boot_failed" when the board restarts over and over, has nothing to start or crashes, and with
// "interrupted" once `stop` is set.
std::expected<BootRecord, FlashError> check_boot(const LinkAddress& port, const std::optional<SerialDeviceInfo>& listed,
                                                 FlashDone& done, std::chrono::milliseconds window, EventSink& sink,
                                                 const std::atomic<bool>* stop);

}  // namespace velmora
