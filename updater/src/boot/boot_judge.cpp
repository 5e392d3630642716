#include "boot/boot_judge.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/text.hpp"

namespace velmora {
namespace {

// A line longer than this (a flood without line ends) is cut: the judge and the shown lines
// stay bounded whatever the board sends.
constexpr std::size_t kMaxLineBytes = 1024;

struct StateText {
  BootState state;
  std::string_view name, sentence, remedy;
};

// Every state's words in one place.
constexpr std::array<StateText, 6> kStates = {{
    {BootState::undecided, "undecided", "The board said nothing that shows whether the new firmware started.", ""},
    {BootState::started, "started", "The new firmware started.", ""},
    {BootState::started_silent, "started_silent", "The new firmware started (it prints nothing).", ""},
    {BootState::reset_loop, "reset_loop", "The board restarts over and over: the new firmware does not start.",
     "Check that the bundle is for this board and that the board's power supply is steady, then flash again; if it "
     "still restarts, the firmware's maker must fix it."},
    {BootState::no_app, "no_app", "The board has no firmware it can start.",
     "Erase everything (Factory restore) and flash again, and check that the bundle is for this board's flash size "
     "and mode."},
    {BootState::crashed, "crashed", "The new firmware crashed as it started.",
     "The firmware's maker must fix a crash at start: send them what the board said."},
}};

const StateText& state_text(BootState state) {
  for (const StateText& t : kStates)
    if (t.state == state) return t;
  return kStates[0];
}

// What each kind of line looks like: a piece of text it contains.
constexpr std::array<std::string_view, 5> kNoAppMarks = {
    "invalid header: 0x",                // the ROM finds no bootloader (printed again and again)
    "No bootable app partitions",        // the bootloader finds no app it can start
    "Failed to verify app image",        // the app is there but refused (chip, revision, checksum)
    "Failed to verify partition table",  // no partition table where the bootloader looks
    "flash read err",                    // the ESP32's ROM cannot read its flash (wrong mode)
};
constexpr std::array<std::string_view, 6> kCrashMarks = {
    "Guru Meditation Error",         // every panic, Xtensa and RISC-V alike
    "abort() was called",            //
    "assert failed:",                //
    "ESP_ERROR_CHECK failed",        // comes before its abort() and says more
    "***ERROR*** A stack overflow",  //
    "Stack smashing protect failure",
};
constexpr std::string_view kBrownout = "Brownout detector was triggered";
// Lines the second-stage bootloader logs under these tags are its own, not the application's.
constexpr std::array<std::string_view, 7> kBootloaderTags = {
    "boot", "esp_image", "qio_mode", "flash_parts", "boot_comm", "bootloader_flash", "flash_encrypt"};
// Tags only the application's start code uses: a start even where the bootloader is silent.
constexpr std::array<std::string_view, 4> kAppStartTags = {"cpu_start", "app_init", "app_start", "main_task"};

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

template <std::size_t N>
std::string_view first_mark(std::string_view line, const std::array<std::string_view, N>& marks) {
  for (std::string_view mark : marks)
    if (contains(line, mark)) return mark;
  return {};
}

struct LogLine {
  std::string_view tag, text;
};

// "I (196) app_init: App version:      1.5.0": the level letter, the milliseconds, the tag.
std::optional<LogLine> log_line(std::string_view line) {
  if (line.size() < 6 || !contains("EWIDV", line.substr(0, 1)) || line.substr(1, 2) != " (") return std::nullopt;
  std::size_t i = 3;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 3 || line.substr(i, 2) != ") ") return std::nullopt;
  const std::size_t colon = line.find(": ", i + 2);
  if (colon == std::string_view::npos) return std::nullopt;
  return LogLine{line.substr(i + 2, colon - i - 2), line.substr(colon + 2)};
}

bool is_bootloader_tag(std::string_view tag) {
  if (tag.starts_with("boot.")) return true;  // "boot.esp32s3"
  return std::ranges::find(kBootloaderTags, tag) != kBootloaderTags.end();
}

// The ROM's reset line. A chip coming out of reset may put a stray byte before it.
bool is_reset_line(std::string_view line) {
  const std::size_t at = line.find("rst:0x");
  if (at == std::string_view::npos) return false;
  return std::ranges::none_of(line.substr(0, at), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)" gives "SW_CPU_RESET".
std::string reset_reason(std::string_view line) {
  line = line.substr(line.find("rst:0x"));
  const std::size_t open = line.find('('), close = line.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

// The value after a "Name:" label, trimmed: "App version:      1.5.0" gives "1.5.0".
std::optional<std::string> labelled(std::string_view text, std::string_view label) {
  if (!text.starts_with(label)) return std::nullopt;
  const std::string_view value = text::trim(text.substr(label.size()));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// The length of a terminal control sequence starting at `at` (an ESC): CSI, the string
// sequences ending in BEL or ESC \, or a two-character escape.
std::size_t control_sequence_length(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return 1;
  const char kind = s[at + 1];
  std::size_t i = at + 2;
  if (kind == '[') {
    while (i < s.size() && (static_cast<unsigned char>(s[i]) < 0x40 || static_cast<unsigned char>(s[i]) > 0x7E)) ++i;
    return std::min(i + 1, s.size()) - at;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1 - at;
      if (s[i] == '\x1B' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2 - at;
    }
    return s.size() - at;
  }
  return 2;
}

std::string strip_controls(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\x1B') {
      i += control_sequence_length(raw, i);
    } else {
      out.push_back(raw[i++]);
    }
  }
  return out;
}

// The code point at `at` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? b : b & (0x7F >> length);
  for (std::size_t k = 1; k < length && at + k < s.size(); ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return {cp, length};
}

}  // namespace

std::string_view boot_state_name(BootState state) { return state_text(state).name; }
std::string_view boot_sentence(BootState state) { return state_text(state).sentence; }
std::string_view boot_remedy(BootState state) { return state_text(state).remedy; }

namespace detail {

std::string safe_line(std::string_view raw) {
  const std::string text = text::sanitize_utf8(strip_controls(raw));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode(text, i);
    if (!text::is_hidden_or_control(cp)) {
      out.append(text, i, length);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else {
      std::array<char, 16> escape{};
      std::snprintf(escape.data(), escape.size(),
                    cp < 0x100     ? "\\x%02X"
                    : cp < 0x10000 ? "\\u%04X"
                                   : "\\U%08X",
                    static_cast<unsigned>(cp));
      out += escape.data();
    }
    i += length;
  }
  return out;
}

}  // namespace detail

void BootJudge::feed(std::span<const std::uint8_t> bytes) {
  feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void BootJudge::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      end_line();
    } else {
      partial_.push_back(c);
      if (partial_.size() >= kMaxLineBytes) end_line();
    }
  }
}

void BootJudge::finish() {
  end_line();
  if (verdict_.final) return;
  verdict_.final = true;
  if (phase_ == Phase::app_running) {
    verdict_.state = BootState::started;
  } else if (handed_over_) {
    verdict_.state = BootState::started_silent;
  }
}

void BootJudge::end_line() {
  if (partial_.empty()) return;  // CR LF, and blank lines, end nothing
  const std::string raw = std::exchange(partial_, {});
  const std::string line = text::sanitize_utf8(strip_controls(raw));
  if (text::trim(line).empty()) return;
  if (lines_.size() < kMaxLines) lines_.push_back(detail::safe_line(raw));
  if (!verdict_.final) judge_line(line);
}

void BootJudge::decide(BootState state, std::string_view line) {
  verdict_.state = state;
  verdict_.final = true;
  verdict_.line = detail::safe_line(line);
}

void BootJudge::judge_line(std::string_view line) {
  if (is_reset_line(line)) {
    // A reset: whatever had started is undone.
    ++verdict_.resets;
    verdict_.reason = detail::safe_line(reset_reason(line));
    verdict_.state = BootState::undecided;
    verdict_.version.reset();
    verdict_.project.reset();
    phase_ = Phase::rom;
    handed_over_ = false;
    if (verdict_.resets >= 3) {
      decide(BootState::reset_loop, brownout_line_.empty() ? line : std::string_view(brownout_line_));
    }
    return;
  }
  if (const std::string_view mark = first_mark(line, kCrashMarks); !mark.empty()) {
    return decide(BootState::crashed, line.substr(line.find(mark)));
  }
  if (const std::string_view mark = first_mark(line, kNoAppMarks); !mark.empty()) {
    return decide(BootState::no_app, line);
  }
  if (contains(line, kBrownout)) {
    brownout_line_ = line;
    return;
  }
  if (line.starts_with("entry 0x")) {
    // The ROM hands over to the second-stage bootloader.
    phase_ = Phase::bootloader;
    handed_over_ = true;
    return;
  }
  const auto log = log_line(line);
  if (log && is_bootloader_tag(log->tag)) {
    if (contains(log->text, "Loaded app from partition")) {
      phase_ = Phase::app_loaded;
      handed_over_ = true;
    } else if (phase_ < Phase::bootloader) {
      phase_ = Phase::bootloader;
    }
    return;
  }
  // The application speaks: its start lines anywhere, or anything at all once it was loaded.
  const bool start_tag = log && std::ranges::find(kAppStartTags, log->tag) != kAppStartTags.end();
  if (!start_tag && phase_ < Phase::app_loaded) return;
  phase_ = Phase::app_running;
  verdict_.state = BootState::started;
  if (log) {
    if (auto v = labelled(log->text, "App version:")) verdict_.version = detail::safe_line(*v);
    if (auto p = labelled(log->text, "Project name:")) verdict_.project = detail::safe_line(*p);
  }
}

}  // namespace velmora
