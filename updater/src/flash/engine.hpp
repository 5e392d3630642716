#pragma once
// A flashing engine: made for one flash and one board's port, it checks the unpacked plan, names
// itself for the log and flashes. The engines are listed in flash/engines.hpp.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "bundle/flash_plan.hpp"
#include "flash/event_sink.hpp"
#include "records/records.hpp"
#include "serial/link.hpp"

namespace velmora {

// What an engine knows at the end of a flash that succeeded, for the outcome and the boot check.
struct FlashDone {
  std::optional<std::string> chip;  // the chip the engine detected ("ESP32-S3")
  std::optional<std::string> mac;
  bool reset_by_hand = false;  // the link could not reset the board into its new firmware
  // The link the board was reset through, still open, so that nothing the board prints right
  // after the reset is lost; null when the engine has none (the caller opens the port).
  std::unique_ptr<Link> link;
  // What the board held before and what the bundle installs, where the engine reads boards.
  std::optional<AppIdentity> installed{};
  std::optional<AppIdentity> installing{};
  // The board held every image already: nothing was written.
  bool unchanged = false;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // How the log's "Flasher: " line, and so the saved log's header, names it.
  virtual std::string name() const = 0;
  // What can be refused before the port is opened, from the unpacked plan; the engine keeps
  // what it derives (the chip, the header settings) for flash().
  virtual std::expected<void, FlashError> prepare(const FlashPlan& plan) = 0;
  // Flashes the prepared plan. Events go to `sink` on the calling thread. Once `stop` is set it
  // ends with "interrupted" as soon as it can. On success the board has been reset into its new
  // firmware where the link can reset it; the caller listens to it and announces the end.
  virtual std::expected<FlashDone, FlashError> flash(const FlashPlan& plan, EventSink& sink,
                                                     const std::atomic<bool>* stop) = 0;
};

}  // namespace velmora
