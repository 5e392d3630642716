/*
 * Turns what a link can do into a list of reset attempts, drives the modem lines for one of them,
 * and reads what the chip prints afterwards. A caller takes a strategy from the list and passes it
 * to the loader reset, which waits through the given pause function. Link errors travel as plain
 * ints, and a line sequence runs to its end before reporting one. The boot text is first collected
 * and then classified separately, without touching the link.
 */
#include "serial/reset.hpp"

#include <array>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Keeps the first failure of a sequence of line changes.
class FirstFailure {
 public:
  void note(std::expected<void, int> result) {
    // ok_ starts out as success, so only the first error gets in and later ones are dropped.
    if (!result && ok_) ok_ = result;
  }
  std::expected<void, int> result() const { return ok_; }

 private:
  std::expected<void, int> ok_;
};

}  // namespace

std::vector<ResetStrategy> reset_strategies(bool can_reset, bool lines_together, bool usb_jtag) {
  if (!can_reset) return {{ResetKind::none}};
  // This wins over lines_together, but a link without lines has already returned.
  if (usb_jtag) return {{ResetKind::usb_jtag}};
  // A short hold first; some boards' capacitors want the long one.
  const ResetKind kind = lines_together ? ResetKind::tight : ResetKind::classic;
  return {{kind, 50ms}, {kind, 550ms}};
}

void sleep_pause(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// The sequences, as (DTR, RTS) with true for an asserted line.
std::expected<void, int> reset_into_loader(Link& l, const ResetStrategy& s, const Pause& pause) {
  FirstFailure f;
  switch (s.kind) {
    case ResetKind::none:
      break;
    case ResetKind::classic:
      f.note(l.set_dtr(false));
      f.note(l.set_rts(true));
      pause(100ms);
      f.note(l.set_dtr(true));
      f.note(l.set_rts(false));
      pause(s.boot_hold);
      f.note(l.set_dtr(false));
      break;
    case ResetKind::tight:
      f.note(l.set_lines(false, false));
      f.note(l.set_lines(true, true));
      f.note(l.set_lines(false, true));
      pause(100ms);
      f.note(l.set_lines(true, false));
      pause(s.boot_hold);
      f.note(l.set_lines(false, false));
      break;
    case ResetKind::usb_jtag:
      f.note(l.set_lines(false, false));
      pause(100ms);
      f.note(l.set_dtr(true));
      f.note(l.set_rts(false));
      pause(100ms);
      f.note(l.set_rts(true));
      // RTS is already asserted, so the pair moves from (true, true) to (false, true) without
      // passing through (false, false), which would release both pins.
      f.note(l.set_dtr(false));
      f.note(l.set_rts(true));
      pause(100ms);
      f.note(l.set_lines(false, false));
      // The port goes away while the chip restarts and comes back as a new device.
      f.note(l.reopen(3000ms));
      break;
  }
  return f.result();
}

std::expected<void, int> reset_into_firmware(Link& link, const Pause& pause) {
  FirstFailure f;
  f.note(link.set_rts(true));
  pause(100ms);
  f.note(link.set_rts(false));
  return f.result();
}

std::expected<std::string, int> read_boot_output(Link& link) {
  std::string printed;
  std::array<std::uint8_t, 1024> chunk{};
  while (printed.size() < 64 * 1024) {
    auto n = link.read(chunk.data(), chunk.size(), 30ms);
    if (!n) return std::unexpected(n.error());
    // A successful read of zero bytes means 30 ms of silence and ends the output; silence from the
    // start gives an empty string, not an error.
    if (*n == 0) break;
    printed.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return printed;
}

BootLog read_boot_log(const std::string& printed) {
  const std::size_t boot = printed.find("boot:0x");
  if (boot == std::string::npos) return BootLog::nothing;
  // The search starts at the boot line, so a download message printed before it does not count.
  return printed.find("waiting for download", boot) != std::string::npos ? BootLog::download_mode : BootLog::wrong_mode;
}

}  // namespace velmora
