#include "flash/flash_run.hpp"

#include <chrono>

#include "bundle/flash_plan.hpp"
#include "config/app_config.hpp"
#include "flash/boot_check.hpp"
#include "flash/builtin/chips.hpp"
#include "flash/engines.hpp"
#include "platform/text.hpp"
#include "records/engines.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"
#include "serial/link.hpp"
#include "serial/port_check.hpp"
#include "serial/serial_ports.hpp"

namespace velmora::detail {
namespace {

// Progress given here is of the whole flash (its start and its end).
void emit(EventSink& sink, std::string level, std::string message, std::optional<std::string> stage,
          std::optional<float> progress) {
  std::optional<std::string> scope;
  if (progress) scope = std::string(stages::progress_of_flash);
  sink.emit(FlashEvent{std::move(level), std::move(message), std::move(stage), progress, std::move(scope)});
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::chrono::milliseconds boot_check_window(const ResourceRoots& roots, const FlashRequest& request) {
  std::uint32_t seconds = AppConfig{}.bootCheckSeconds;
  if (request.bootCheckSeconds)
    seconds = *request.bootCheckSeconds;
  else if (auto config = load_app_config(roots))
    seconds = config->bootCheckSeconds;
  return std::chrono::seconds{seconds};
}

std::expected<std::string, FlashError> flasher_choice(const ResourceRoots& roots, const FlashRequest& request) {
  if (request.flasher) return *request.flasher;
  auto config = load_app_config(roots);
  if (config) return config->flasher;
  if (has_code(config.error(), ErrorCode::resource_missing) ||
      has_code(config.error(), ErrorCode::resource_resolve_failed))
    return std::string(kAutoEngine);
  return std::unexpected(config.error());
}

std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts) {
  const auto started_at = std::chrono::steady_clock::now();
  if (text::trim(request.port).empty()) return std::unexpected(errors::port_missing());
  const auto choice = flasher_choice(roots, request);
  if (!choice) return std::unexpected(choice.error());
  const auto port = parse_link_address(request.port);
  if (!port) return std::unexpected(errors::port_invalid(request.port, port.error()));
  // What the system can tell about a local port is told now, in its own terms, before anything
  // is unpacked; the tool would only say "permission denied" or fail to connect.
  if (port->kind == LinkKind::serial)
    if (auto problem = check_port_for_flash(request.port, parts.stop)) return std::unexpected(std::move(*problem));
  emit(sink, "info", "Starting flash sequence.", std::string(stages::connecting), 0.0f);

  // Listed now, while the board is surely on the bus: a port that leaves it at the reset into the
  // new firmware is found again by these facts.
  const auto listed = port->kind == LinkKind::serial ? find_serial_port(port->port) : std::nullopt;
  auto engine = make_engine(*choice, EngineSetup{roots, *port, parts.tool});
  if (!engine) return std::unexpected(engine.error());
  auto plan = prepare_flash_plan(
      request, parts.stop, [](std::string_view chip) -> std::optional<std::uint64_t> { return largest_flash(chip); });
  if (!plan) return std::unexpected(plan.error());
  if (parts.stop != nullptr && parts.stop->load()) return std::unexpected(errors::interrupted());
  if (auto ok = (*engine)->prepare(*plan); !ok) return std::unexpected(ok.error());
  emit(sink, "info", "Flasher: " + (*engine)->name(), std::string(stages::connecting), std::nullopt);
  emit(sink, "info", "Connecting to device.", std::string(stages::connecting), std::nullopt);

  auto done = (*engine)->flash(*plan, sink, parts.stop);
  std::expected<BootRecord, FlashError> boot = std::unexpected(errors::flash_failed());
  if (done) boot = check_boot(*port, listed, *done, boot_check_window(roots, request), sink, parts.stop);
  if (done && boot) {
    if (request.removeWorkFolderOnSuccess) remove_work_folder(*plan);
    emit(sink, "info", "Flash complete.", std::string(stages::complete), 100.0f);
    return FlashOutcome{true,      "Flash complete.",         std::move(*boot),   std::move(done->chip),
                        done->mac, seconds_since(started_at), done->reset_by_hand};
  }
  const FlashError& failure = done ? boot.error() : done.error();
  // Every failure but a quiet one is the flash's last event.
  if (!is_quiet(failure)) emit(sink, "error", failure.message, "error", std::nullopt);
  return std::unexpected(failure);
}

}  // namespace velmora::detail
