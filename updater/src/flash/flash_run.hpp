#pragma once
// The flash run behind run_flash: the preparation (port check, engine choice, plan) and the
// engine that flashes, with the parts tests replace to inject faults.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "flash/tool/engine.hpp"
#include "records/records.hpp"

namespace velmora::detail {

struct FlashRunParts {
  const std::atomic<bool>* stop = nullptr;  // set by the user's interrupt; see run_flash
  ToolRunParts tool{};                      // the outside tool's process seam
  // Where the port's "unfinished flash" marker goes (flash/unfinished.hpp); nothing: no marker.
  std::optional<std::filesystem::path> state_folder{};
  // Hold the computer awake while the board is flashed (platform/sleep_guard.hpp).
  bool hold_sleep = false;
};

// What one flash takes from the request, else from app-config.json (read once), else the
// defaults: the engine ("auto"), how long to listen for the new firmware's start (5 s; 0 not
// at all) and whether images the board holds already are skipped (yes). A catalogue that is missing leaves the
// defaults; one that cannot be read or parsed fails the flash unless the request chose the engine itself.
struct FlashSettings {
  std::string flasher;
  std::chrono::milliseconds boot_window{0};
  bool skip_unchanged = true;
};
std::expected<FlashSettings, FlashError> flash_settings(const ResourceRoots& roots, const FlashRequest& request);

// Events go to `sink` on the calling thread, all of them before this returns. Throws only when
// a reader thread cannot be created, after every thread it started has ended.
std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts);

}  // namespace velmora::detail
