#include "flash/flash_run.hpp"

#include <chrono>

#include "bundle/flash_plan.hpp"
#include "config/app_config.hpp"
#include "flash/boot_check.hpp"
#include "flash/builtin/chips.hpp"
#include "flash/engines.hpp"
#include "flash/erase_clock.hpp"
#include "flash/progress.hpp"
#include "flash/unfinished.hpp"
#include "platform/sleep_guard.hpp"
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

// Marks the port's flash unfinished at its first erase or write: from then on the board may
// hold no whole firmware until a flash succeeds.
class MarkingSink final : public EventSink {
 public:
  MarkingSink(EventSink& inner, const std::optional<std::filesystem::path>& folder, UnfinishedFlash flash)
      : inner_(inner), folder_(folder), flash_(std::move(flash)) {}
  void emit(const FlashEvent& event) override {
    if (!marked_ && folder_ && event.stage && writes_flash(*event.stage)) {
      mark_unfinished(*folder_, flash_);
      marked_ = true;
    }
    inner_.emit(event);
  }

 private:
  static bool writes_flash(std::string_view stage) {
    return stage == stages::erasing || stage == stages::writing_bootloader || stage == stages::writing_partitions ||
           stage == stages::writing_firmware;
  }

  EventSink& inner_;
  const std::optional<std::filesystem::path>& folder_;
  UnfinishedFlash flash_;
  bool marked_ = false;
};

// The bytes of flash the plan names; a size it leaves to detection is taken as the usual 4 MB.
std::uint64_t planned_flash_bytes(const FlashPlan& plan) {
  const auto code = flash_size_code(plan.flashSize);
  return code ? flash_size_of_code(*code) : 4u * 1024 * 1024;
}

// The erase's share of the whole flash's bar, weighed as the built-in engine weighs it.
float erase_share(const FlashPlan& plan) {
  const std::uint64_t erase =
      FlashProgress::erase_weight(plan.eraseAll, static_cast<std::uint32_t>(planned_flash_bytes(plan)));
  std::uint64_t total = erase;
  for (const auto& image : plan.images) total += image.size;
  return total == 0 ? 0.0f : static_cast<float>(100.0 * static_cast<double>(erase) / static_cast<double>(total));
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

  std::optional<SleepGuard> awake;
  if (parts.hold_sleep) {
    awake.emplace();
    if (const auto& why = awake->reason())
      emit(sink, "info", "Sleep is not held off during this flash (" + *why + ").", std::string(stages::connecting),
           std::nullopt);
  }

  // Every failure but a quiet one is the flash's last event.
  const auto failed = [&sink](FlashError failure) {
    if (!is_quiet(failure)) emit(sink, "error", failure.message, "error", std::nullopt);
    return std::unexpected(std::move(failure));
  };
  MarkingSink marking(sink, parts.state_folder, UnfinishedFlash{request.port, request.productId});
  // The clock ends with the engine's flash: what follows is sent from this thread alone.
  auto done = [&] {
    EraseClock clock(marking, erase_share(*plan), EraseClock::expected_erase(planned_flash_bytes(*plan)));
    return (*engine)->flash(*plan, clock, parts.stop);
  }();
  if (!done) return failed(done.error());
  auto boot = check_boot(*port, listed, *done, settings->boot_window, sink, parts.stop);
  if (!boot) return failed(boot.error());
  if (parts.state_folder) clear_unfinished(*parts.state_folder, request.port);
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
                      done->reset_by_hand,
                      std::move(done->installed),
                      std::move(done->installing)};
}

}  // namespace velmora::detail
