#pragma once
// The flash run behind run_flash, with the parts tests replace to inject faults.

#include <expected>
#include <functional>
#include <thread>

#include "config/resources.hpp"
#include "flash/event_sink.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace velmora::detail {

struct FlashRunParts {
  ProcessLauncher* launcher = &system_process_launcher();
  // Starts one reader thread; throws std::system_error when the system cannot create it.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// Events go to `sink` on the calling thread, all of them before this returns. Throws only when
// a reader thread cannot be created, after every thread it started has ended.
std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts);

}  // namespace velmora::detail
