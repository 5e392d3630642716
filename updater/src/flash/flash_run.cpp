#include "flash/flash_run.hpp"

#include "bundle/flash_plan.hpp"
#include "config/app_config.hpp"
#include "flash/tool.hpp"
#include "flash/tool_engine.hpp"
#include "platform/text.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"
#include "serial/link.hpp"
#include "serial/port_check.hpp"

namespace velmora::detail {
namespace {

// Progress given here is of the whole flash (its start and its end).
void emit(EventSink& sink, std::string level, std::string message, std::optional<std::string> stage,
          std::optional<float> progress) {
  std::optional<std::string> scope;
  if (progress) scope = std::string(stages::progress_of_flash);
  sink.emit(FlashEvent{std::move(level), std::move(message), std::move(stage), progress, std::move(scope)});
}

// A port the system can look at before anything is opened; a network address is not one.
bool is_local_port(const std::string& port) {
  const auto address = parse_link_address(port);
  return !address || address->kind == LinkKind::serial;
}

// Failures the user saw the flash reach: the tool's classified ones and every one of the
// built-in engine. A stop, and a tool that could not be run or read, end without an event.
bool announced(const FlashError& error) {
  for (const char* quiet : {"interrupted", "flash_spawn_failed", "flash_pipe_failed", "flash_wait_failed"})
    if (error.code == quiet) return false;
  return true;
}

}  // namespace

std::expected<std::string, FlashError> flasher_choice(const ResourceRoots& roots, const FlashRequest& request) {
  if (request.flasher) return *request.flasher;
  auto config = load_app_config(roots);
  if (config) return config->flasher;
  const std::string& code = config.error().code;
  if (code == "resource_missing" || code == "resource_resolve_failed") return std::string("auto");
  return std::unexpected(config.error());
}

std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts) {
  if (text::trim(request.port).empty()) return std::unexpected(errors::port_missing());
  const auto choice = flasher_choice(roots, request);
  if (!choice) return std::unexpected(choice.error());
  // What the system can tell about the port is told now, in its own terms, before anything is
  // unpacked; the tool would only say "permission denied" or fail to connect.
  if (is_local_port(request.port))
    if (auto problem = check_port_for_flash(request.port, parts.stop)) return std::unexpected(std::move(*problem));
  emit(sink, "info", "Starting flash sequence.", std::string(stages::connecting), 0.0f);

  // "auto" takes the outside tool where one is installed and flashes by itself elsewhere.
  std::optional<std::string> tool;
  if (*choice != "builtin") {
    auto found = locate_tool(roots);
    if (found) tool = std::move(*found);
    if (!found && *choice == "esptool") return std::unexpected(found.error());
  }
  const auto stopped = [&] { return parts.stop != nullptr && parts.stop->load(); };
  auto plan = prepare_flash_plan(request, parts.stop);
  if (!plan) return std::unexpected(plan.error());
  if (stopped()) return std::unexpected(errors::interrupted());
  if (!tool)
    if (auto ok = check_builtin_plan(*plan); !ok) return std::unexpected(ok.error());
  emit(sink, "info", tool ? "Flasher: esptool at " + *tool : "Flasher: built-in", std::string(stages::connecting),
       std::nullopt);
  emit(sink, "info", "Connecting to device.", std::string(stages::connecting), std::nullopt);

  const auto done = tool ? flash_with_tool(*tool, *plan, sink, {parts.launcher, parts.stop, parts.start_thread})
                         : flash_builtin(*plan, sink, parts.stop, parts.builtin);
  if (done) {
    if (request.removeWorkFolderOnSuccess) remove_work_folder(*plan);
    emit(sink, "info", "Flash complete.", std::string(stages::complete), 100.0f);
    return FlashOutcome{true, "Flash complete."};
  }
  if (announced(done.error())) emit(sink, "error", done.error().message, "error", std::nullopt);
  return std::unexpected(done.error());
}

}  // namespace velmora::detail
