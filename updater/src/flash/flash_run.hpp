#pragma once
// The flash run behind run_flash: the preparation (port check, engine choice, plan) and the
// engine that flashes, with the parts tests replace to inject faults.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "config/resources.hpp"
#include "flash/builtin_engine.hpp"
#include "flash/event_sink.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace velmora::detail {

struct FlashRunParts {
  ProcessLauncher* launcher = &system_process_launcher();
  const std::atomic<bool>* stop = nullptr;  // set by the user's interrupt; see run_flash
  // Starts one reader thread; throws std::system_error when the system cannot create it.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
  BuiltinOptions builtin;
};

// The engine asked for: the request's own, else app-config.json's "flasher", else "auto". A
// catalogue that is missing leaves "auto"; one that cannot be read or parsed is the failure.
std::expected<std::string, FlashError> flasher_choice(const ResourceRoots& roots, const FlashRequest& request);

// Events go to `sink` on the calling thread, all of them before this returns. Throws only when
// a reader thread cannot be created, after every thread it started has ended.
std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts);

}  // namespace velmora::detail
