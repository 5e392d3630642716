#pragma once
// The outside flashing tool as an engine: esptool started as a child process with the plan's
// command line, every line it prints an event, its transcript classified when it fails.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "bundle/flash_plan.hpp"
#include "flash/event_sink.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace velmora {

// The parts tests replace to inject faults.
struct ToolRunParts {
  ProcessLauncher* launcher = &system_process_launcher();
  const std::atomic<bool>* stop = nullptr;  // the tool's failure after a stop is "interrupted"
  // Starts one reader thread; throws std::system_error when the system cannot create it.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// Runs `tool` on the plan. Events go to `sink` on the calling thread; a failure is the
// classified record of the tool's output, "interrupted", or a process record. Throws only when
// a reader thread cannot be created, after every thread it started has ended.
std::expected<void, FlashError> flash_with_tool(const std::string& tool, const FlashPlan& plan, EventSink& sink,
                                                const ToolRunParts& parts);

}  // namespace velmora
