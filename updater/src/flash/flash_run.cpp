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

std::expected<FlashSettings, FlashError> flash_settings(const ResourceRoots& roots, const FlashRequest& request) {
  AppConfig config;  // the defaults
  if (!request.flasher || !request.bootCheckSeconds || !request.skipUnchanged) {
    auto loaded = load_app_config(roots);
    if (loaded) {
      config = std::move(*loaded);
    } else if (!request.flasher && !has_code(loaded.error(), ErrorCode::resource_missing) &&
               !has_code(loaded.error(), ErrorCode::resource_resolve_failed)) {
      return std::unexpected(loaded.error());
    }
  }
  return FlashSettings{request.flasher.value_or(config.flasher),
                       std::chrono::seconds{request.bootCheckSeconds.value_or(config.bootCheckSeconds)},
                       request.skipUnchanged.value_or(config.skipUnchanged)};
}

std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts) {
  const auto started_at = std::chrono::steady_clock::now();
  if (text::trim(request.port).empty()) return std::unexpected(errors::port_missing());
  const auto settings = flash_settings(roots, request);
  if (!settings) return std::unexpected(settings.error());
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
  BuiltinOptions builtin;
  builtin.skip_unchanged = settings->skip_unchanged;
  const EngineSetup setup{roots, *port, listed, parts.tool, builtin};
  auto engine = make_engine(settings->flasher, setup);
  if (!engine) return std::unexpected(engine.error());
  auto plan = prepare_flash_plan(request, parts.stop, largest_flash);
  if (!plan) return std::unexpected(plan.error());
  if (parts.stop != nullptr && parts.stop->load()) return std::unexpected(errors::interrupted());
  if (auto ok = (*engine)->prepare(*plan); !ok) {
    // "auto" hands a chip the built-in engine does not flash to the outside tool, where one is
    // installed; without one the refusal stands (its help names the tool).
    if (settings->flasher != kAutoEngine || !has_code(ok.error(), ErrorCode::chip_unsupported))
      return std::unexpected(ok.error());
    auto other = make_engine_for_unknown_chip(setup);
    if (!other) return std::unexpected(ok.error());
    if (auto also = (*other)->prepare(*plan); !also) return std::unexpected(also.error());
    engine = std::move(other);
  }
  emit(sink, "info", "Flasher: " + (*engine)->name(), std::string(stages::connecting), std::nullopt);
  emit(sink, "info", "Connecting to device.", std::string(stages::connecting), std::nullopt);

  // Every failure but a quiet one is the flash's last event.
  const auto failed = [&sink](FlashError failure) {
    if (!is_quiet(failure)) emit(sink, "error", failure.message, "error", std::nullopt);
    return std::unexpected(std::move(failure));
  };
  auto done = (*engine)->flash(*plan, sink, parts.stop);
  if (!done) return failed(done.error());
  auto boot = check_boot(*port, listed, *done, settings->boot_window, sink, parts.stop);
  if (!boot) return failed(boot.error());
  if (request.removeWorkFolderOnSuccess) remove_work_folder(*plan);
  // Nothing written is still a success: the board holds what the bundle has.
  const std::string message = done->unchanged ? "The board already has this firmware." : "Flash complete.";
  emit(sink, "info", message, std::string(stages::complete), 100.0f);
  return FlashOutcome{true,
                      message,
                      std::move(*boot),
                      std::move(done->chip),
                      done->mac,
                      seconds_since(started_at),
                      done->reset_by_hand};
}

}  // namespace velmora::detail
