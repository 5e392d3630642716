#include "flash/boot_check.hpp"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "boot/boot_listen.hpp"
#include "boot/find_port.hpp"
#include "platform/os_error.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"
#include "serial/serial_ports.hpp"

namespace velmora {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kBootBaud = 115200;

void say(EventSink& sink, std::string line, std::string_view level = "info",
         std::string_view stage = stages::starting) {
  sink.emit(FlashEvent{std::string(level), std::move(line), std::string(stage), std::nullopt, std::nullopt});
}

// A check that does not happen leaves the "Starting" step unreached.
void say_skipped(EventSink& sink, std::string line) { say(sink, std::move(line), "info", stages::complete); }

BootRecord skipped() { return BootRecord{"skipped", std::nullopt, {}}; }

// Where the board's port shows up again after it left the bus. Over RFC 2217 the server stays
// where it was; a board on the chip's own USB port comes back under its name, or under another
// with the same USB ids. Other links do not come back. The links it opens are kept in `kept`.
std::function<std::expected<Link*, int>(milliseconds)> relink_for(const LinkAddress& port,
                                                                  const std::optional<SerialDeviceInfo>& listed,
                                                                  std::unique_ptr<Link>& kept) {
  // A port that is not there yet is asked for again after `within`, not at once: the listener
  // calls again while its window lasts.
  auto open = [&kept](const LinkAddress& address, milliseconds within) -> std::expected<Link*, int> {
    auto link = open_link(address, kBootBaud);
    if (!link) {
      std::this_thread::sleep_for(within);
      return std::unexpected(link.error());
    }
    kept = std::move(*link);
    return kept.get();
  };
  if (port.kind == LinkKind::rfc2217) return [port, open](milliseconds within) { return open(port, within); };
  if (port.kind != LinkKind::serial) return nullptr;
  if (!listed || !is_usb_serial_jtag(*listed)) return nullptr;
  return [before = *listed, open](milliseconds within) -> std::expected<Link*, int> {
    const auto now = list_serial_ports();
    const auto name = now ? find_port_again(before, *now) : std::nullopt;
    if (name)
      if (auto address = parse_link_address(*name)) return open(*address, within);
    std::this_thread::sleep_for(within);
    return std::unexpected(ENOENT);
  };
}

// The port after the outside tool reset the board. A board on its own USB port may be off the
// bus at this moment: one that is not listed now is looked for again while the window lasts. A
// port that is listed and still cannot be opened will not open by waiting.
std::expected<std::unique_ptr<Link>, int> open_port(
    const LinkAddress& port, milliseconds window, const std::function<std::expected<Link*, int>(milliseconds)>& relink,
    std::unique_ptr<Link>& again, const std::atomic<bool>* stop) {
  auto opened = open_link(port, kBootBaud);
  if (opened || !relink) return opened;
  if (port.kind == LinkKind::serial && find_serial_port(port.port)) return opened;
  const auto deadline = std::chrono::steady_clock::now() + window;
  int error = opened.error();
  while (std::chrono::steady_clock::now() < deadline && !(stop && stop->load())) {
    auto found = relink(milliseconds{100});
    if (found) return std::move(again);
    error = found.error();
  }
  return std::unexpected(error);
}

std::string started_line(const BootVerdict& verdict) {
  if (verdict.state == BootState::started_silent || (!verdict.project && !verdict.version))
    return std::string(boot_sentence(BootState::started_silent));
  std::string what = verdict.project.value_or("");
  if (verdict.version) what += (what.empty() ? "" : " ") + *verdict.version;
  return "The new firmware started: " + what;
}

std::string_view record_state(BootState state) {
  switch (state) {
    case BootState::started:
    case BootState::started_silent:
      return "started";
    case BootState::undecided:
      return "undecided";
    default:
      return boot_state_name(state);
  }
}

FlashError failure_of(const BootVerdict& verdict) {
  std::string help(boot_remedy(verdict.state));
  const std::string& said = verdict.line.empty() ? verdict.reason : verdict.line;
  if (!said.empty()) help += (help.empty() ? "" : " ") + std::string("The board printed: ") + said;
  return errors::boot_failed(boot_sentence(verdict.state), std::move(help));
}

}  // namespace

std::expected<BootRecord, FlashError> check_boot(const LinkAddress& port, const std::optional<SerialDeviceInfo>& listed,
                                                 FlashDone& done, milliseconds window, EventSink& sink,
                                                 const std::atomic<bool>* stop) {
  if (window <= milliseconds{0}) return skipped();
  std::unique_ptr<Link> link = std::move(done.link);
  std::unique_ptr<Link> again;
  auto relink = relink_for(port, listed, again);
  if (!link) {
    auto opened = open_port(port, window, relink, again, stop);
    if (!opened) {
      say_skipped(sink, "The port could not be opened to see the new firmware start (" + os_error_words(opened.error()) +
                            "); that check is skipped.");
      return skipped();
    }
    link = std::move(*opened);
    // Whatever reset the board, this link could not have: nor could the tool's.
    if (!link->can_reset()) done.reset_by_hand = true;
  }
  if (done.reset_by_hand || !link->can_reset()) {
    say_skipped(sink, "This link cannot reset the board, so the new firmware's start is not checked.");
    return skipped();
  }

  say(sink, "Waiting for the new firmware to start...");
  BootListenOptions options{window, kBootQuiet, stop, relink};
  const BootListenResult heard = listen_for_boot(*link, options);
  if (heard.end == BootListenEnd::stopped) return std::unexpected(errors::interrupted());

  BootRecord record{std::string(record_state(heard.verdict.state)), heard.verdict.version, heard.lines};
  if (!heard.lines.empty()) {
    say(sink, "What the board said:");
    for (const std::string& line : heard.lines) say(sink, line, kBoardLineLevel);
  }
  switch (heard.verdict.state) {
    case BootState::started:
    case BootState::started_silent:
      say(sink, started_line(heard.verdict));
      return record;
    case BootState::undecided:
      say(sink, heard.lines.empty() ? "The board printed nothing: whether the new firmware started is not known."
                                    : "What the board printed does not show whether the new firmware started.");
      return record;
    default:
      return std::unexpected(failure_of(heard.verdict));
  }
}

}  // namespace velmora
