#pragma once
// The outside flashing tool as an engine: esptool started as a child process with the plan's
// command line, every line it prints an event, its transcript classified when it fails.

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "bundle/flash_plan.hpp"
#include "flash/engine.hpp"
#include "flash/event_sink.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace velmora {

// The parts tests replace to inject faults.
struct ToolRunParts {
  ProcessLauncher* launcher = &system_process_launcher();
  // Starts one reader thread; throws std::system_error when the system cannot create it.
  std::function<std::thread(std::function<void()>)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// Runs the tool found at `program` on the board at `port` (as the user gave it). A failure is
// the classified record of the tool's output, "interrupted" (the tool failed after a stop), or
// a process record. flash() throws only when a reader thread cannot be created, after every
// thread it started has ended.
class ToolEngine final : public Engine {
 public:
  ToolEngine(std::string program, std::string port, ToolRunParts parts)
      : program_(std::move(program)), port_(std::move(port)), parts_(std::move(parts)) {}

  std::string name() const override { return "esptool at " + program_; }
  // The tool judges the plan itself.
  std::expected<void, FlashError> prepare(const FlashPlan&) override { return {}; }
  std::expected<FlashDone, FlashError> flash(const FlashPlan& plan, EventSink& sink,
                                             const std::atomic<bool>* stop) override;

 private:
  std::string program_;
  std::string port_;
  ToolRunParts parts_;
};

}  // namespace velmora
