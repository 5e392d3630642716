#pragma once
// Judging what a board prints after a reset into its firmware: did the new firmware start, or
// does the board restart over and over, find nothing to start, or crash? The chips word their
// lines differently (the ESP32's ROM, the newer chips' "ESP-ROM:", the RISC-V panics of the C3);
// the judge reads them all. Pure: the caller brings the bytes and decides when time is up.
// Not thread-safe: one per listening.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class BootState {
  undecided,       // nothing decisive yet (or, after finish(), nothing decisive at all)
  started,         // the application's own start lines came and no reset followed
  started_silent,  // the bootloader handed over and the application printed nothing
  reset_loop,      // three or more resets
  no_app,          // nothing the bootloader can start, or an image it refuses
  crashed,         // a panic, an abort or a failed assertion
};

// "undecided", "started", "started_silent", "reset_loop", "no_app", "crashed".
std::string_view boot_state_name(BootState state);
// One sentence for the user ("The board restarts over and over: ...").
std::string_view boot_sentence(BootState state);
// What to do about it; empty for a start.
std::string_view boot_remedy(BootState state);

struct BootVerdict {
  BootState state = BootState::undecided;
  // Nothing the board prints later changes it: a certain failure, or finish() was called.
  bool final = false;
  std::optional<std::string> version;  // "App version:" of the application that started
  std::optional<std::string> project;  // "Project name:" likewise
  // The reset reason the chip printed last ("TG0WDT_SYS_RESET"), made safe to show: for
  // reset_loop, the reason of the loop.
  std::string reason;
  // crashed and no_app: the line that decided it ("Guru Meditation Error: ..."); reset_loop: the
  // brownout line when one came, else the last reset line. Made safe to show.
  std::string line;
  int resets = 0;  // reset lines seen ("rst:0x...")
};

class BootJudge {
 public:
  // At most this many lines are kept for showing.
  static constexpr std::size_t kMaxLines = 200;

  // Bytes as they come off the line, in pieces of any size.
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);
  // The listening is over: the last unended line counts, and a board that handed over to its
  // application without anything alarming has started (silently, unless the app spoke).
  void finish();

  const BootVerdict& verdict() const { return verdict_; }
  // A start seen and not undone by a reset, not final until the caller has heard enough quiet.
  bool start_seen() const { return !verdict_.final && verdict_.state == BootState::started; }
  // The first lines the board printed (at most kMaxLines, empty ones left out), made safe to
  // show: control and invisible characters as escapes, ill-formed UTF-8 replaced, terminal
  // control sequences removed.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  enum class Phase { before, rom, bootloader, app_loaded, app_running };

  void end_line();
  void judge_line(std::string_view line);
  void decide(BootState state, std::string_view line);

  BootVerdict verdict_;
  std::vector<std::string> lines_;
  std::string partial_;
  Phase phase_ = Phase::before;
  bool handed_over_ = false;  // in the current boot: the ROM or the bootloader handed over
  std::string brownout_line_;
};

namespace detail {
// One line as it may be shown: terminal control sequences removed, ill-formed UTF-8 replaced
// by U+FFFD, control and invisible characters as escapes ("\t", "\x1B", "\u202E"). Pure.
std::string safe_line(std::string_view raw);
}  // namespace detail

}  // namespace velmora
