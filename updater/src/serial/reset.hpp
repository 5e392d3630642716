#pragma once
// How the modem lines put a board into its loader or restart it into its firmware, and what the
// chip prints after a reset, over any link. RTS drives EN (reset) and DTR the boot pin, both
// active low through the usual two transistors. Not thread-safe: one link, one caller.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "serial/link.hpp"

namespace velmora {

enum class ResetKind {
  none,      // the link has no lines: the board must already be in its loader
  classic,   // line by line, for links that change one line at a time
  tight,     // both lines in one step (Linux)
  usb_jtag,  // the chip's own USB-Serial/JTAG port, which vanishes and returns
};

struct ResetStrategy {
  ResetKind kind = ResetKind::none;
  std::chrono::milliseconds boot_hold{50};  // how long the boot pin stays low after EN rises

  friend bool operator==(const ResetStrategy&, const ResetStrategy&) = default;
};

// The strategies to cycle through, in order, for a link and a board. Pure.
std::vector<ResetStrategy> reset_strategies(bool can_reset, bool lines_together, bool usb_jtag);

// Waits between two line changes; tests pass one that records instead of sleeping.
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds time);

// Runs the sequence that puts the board into its loader. The first failure of the link is
// returned; the sequence goes on after it, as the lines may still reach the board.
std::expected<void, int> reset_into_loader(Link& link, const ResetStrategy& strategy, const Pause& pause = sleep_pause);

// Restarts the board into its firmware: EN pulsed low with the boot pin left high.
std::expected<void, int> reset_into_firmware(Link& link, const Pause& pause = sleep_pause);

// What the chip printed right after a reset: what has come and whatever follows without a
// pause, at most 64 KiB.
std::expected<std::string, int> read_boot_output(Link& link);

// What the chip printed after a reset, as far as it tells why no loader answered. Pure.
enum class BootLog { nothing, download_mode, wrong_mode };
BootLog read_boot_log(const std::string& printed);

}  // namespace velmora
