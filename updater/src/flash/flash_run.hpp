#pragma once
// The flash run behind run_flash: the preparation (port check, engine choice, plan) and the
// engine that flashes, with the parts tests replace to inject faults.

#include <atomic>
#include <chrono>
#include <expected>
#include <string>

#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "flash/tool/engine.hpp"
#include "records/records.hpp"

namespace velmora::detail {

struct FlashRunParts {
  const std::atomic<bool>* stop = nullptr;  // set by the user's interrupt; see run_flash
  ToolRunParts tool{};                      // the outside tool's process seam
};

// The engine asked for: the request's own, else app-config.json's "flasher", else "auto". A
// catalogue that is missing leaves "auto"; one that cannot be read or parsed is the failure.
std::expected<std::string, FlashError> flasher_choice(const ResourceRoots& roots, const FlashRequest& request);

// How long the flash listens for the new firmware's start: the request's choice, else
// app-config.json's "bootCheckSeconds", else 5 seconds; 0 not at all.
std::chrono::milliseconds boot_check_window(const ResourceRoots& roots, const FlashRequest& request);

// Events go to `sink` on the calling thread, all of them before this returns. Throws only when
// a reader thread cannot be created, after every thread it started has ended.
std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts);

}  // namespace velmora::detail
