#pragma once
// Listening to a board after the reset into its new firmware: reads the link for at most a
// window, hands what comes to the judge, and ends as soon as the verdict cannot change. Runs on
// the caller's thread; the stop flag may be set from any thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_judge.hpp"
#include "serial/link.hpp"

namespace velmora {

// How long a board that printed its application's start lines must then stay quiet before the
// start counts. The start lines come in one burst (at 115,200 baud a line takes about a
// millisecond, and the app's start code logs without pausing), and a crash or a watchdog reset
// at start follows within a few hundred milliseconds of "Calling app_main()"; a board's own USB
// port hands its output on in chunks, tens of milliseconds apart. 400 ms covers those and still
// ends the wait well before a window of a few seconds.
inline constexpr std::chrono::milliseconds kBootQuiet{400};

struct BootListenOptions {
  std::chrono::milliseconds window{0};  // the longest it listens; 0 turns the check off
  std::chrono::milliseconds quiet = kBootQuiet;
  const std::atomic<bool>* stop = nullptr;  // set: ends within about 100 ms
  // The link broke (a board on the chip's own USB port leaves the bus at a reset): gives the
  // link to read on from, trying for at most `within`, or the system error number. Called again
  // while the window lasts; the caller owns the link it gives. Without it a broken link ends the
  // listening.
  std::function<std::expected<Link*, int>(std::chrono::milliseconds within)> relink;
};

enum class BootListenEnd {
  off,        // the window was 0: nothing was read
  decided,    // a failure that is certain
  quiet,      // a start, then the quiet period
  window,     // the window ran out (and the judge was told it is over)
  stopped,    // the stop flag
  link_lost,  // the link broke and could not be had again
};

struct BootListenResult {
  BootVerdict verdict;
  std::vector<std::string> lines;  // what the board printed, as BootJudge::lines()
  BootListenEnd end = BootListenEnd::off;
  int relinks = 0;                // links had again after a break
  std::optional<int> link_error;  // the last break's system error number
  std::chrono::milliseconds elapsed{0};
};

BootListenResult listen_for_boot(Link& link, const BootListenOptions& options);

}  // namespace velmora
