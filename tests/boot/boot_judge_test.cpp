// The boot judge on what each chip prints: a table of chips by behaviour, then the edges (a
// start undone by a reset, a single restart, pieces of any size, unsafe text, a flood).

#include "boot/boot_judge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "boot/boot_transcripts.hpp"

namespace velmora::testing {
namespace {

// Feeds the whole text in one piece. With finish the judge learns that no more output will come;
// without it the verdict is what stands while the board could still print.
BootVerdict judge_all(const std::string& printed, bool finish = true) {
  BootJudge judge;
  judge.feed(printed);
  if (finish) judge.finish();
  return judge.verdict();
}

// Gives an empty string when n is zero or less, since the loop then never runs.
std::string times(int n, const std::string& text) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

struct BootCase {
  std::string name;
  // A function rather than the words themselves, so a row names its chip and the test fetches the
  // reference when it runs.
  const ChipWords& (*chip)();
  // Takes the chip's words as an argument, which lets one builder such as watchdog_loop serve the
  // rows of all three chips.
  std::function<std::string(const ChipWords&)> printed;
  BootState state;
  // Stays empty for loops and for boards with no app, even where the transcript printed a version
  // earlier. A crash keeps the version of the start that crashed.
  std::optional<std::string> version;
  // Compared in the other rows too: it is the name inside the parentheses, so "0x1
  // (POWERON_RESET)" is expected as "POWERON_RESET".
  std::string reason;  // reset_loop: the reason named
  std::string line;    // crashed and no_app: the line named; reset_loop: the alarming line
};

// GoogleTest prints a parameter through this operator, so a failing row shows its name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const BootCase& c) { return os << c.name; }

std::string good(const ChipWords& c) { return rom(c, c.poweron) + bootloader() + app(c, "1.5.0"); }
// Three resets: one power-on and two by the watchdog. Two would not do, because a single restart
// after a good start is no loop. The version was printed twice here, yet the rows expect none,
// since each reset throws away the start before it.
std::string watchdog_loop(const ChipWords& c) {
  return good(c) + rom(c, c.watchdog) + bootloader() + app(c, "1.5.0") + rom(c, c.watchdog) + bootloader();
}
std::string software_loop(const ChipWords& c) {
  // The firmware restarts itself right after it starts (esp_restart()), again and again.
  const std::string again = "I (330) main: restarting\r\n" + rom(c, c.software) + bootloader() + app(c, "1.5.0");
  // The text ends with a full set of start lines after the third reset, while the rows expect
  // reset_loop without a version. Start lines that follow a settled loop must not turn it back
  // into a start.
  return good(c) + again + again;
}
// The brownout message comes before the reset it causes, and the app never gets to its own lines.
// The rows expect both parts: the message as the line, and the reason from the reset that follows.
std::string brownout_loop(const ChipWords& c) {
  const std::string again = "\r\nBrownout detector was triggered\r\n\r\n" + rom(c, c.brownout) + bootloader();
  return rom(c, c.poweron) + bootloader() + again + again;
}
// A software reset follows the panic, but the rows still expect the power-on reason and version
// 1.5.0. The verdict is therefore settled at the panic, and the reboot after it changes nothing.
std::string crash(const ChipWords& c) { return good(c) + c.panic + rom(c, c.software) + bootloader(); }
std::string no_bootable(const ChipWords& c) {
  // Cuts the bootloader's text just before its first segment line. The partition table stays, but
  // "Loaded app from partition" goes, as that line would contradict the errors added here.
  return rom(c, c.poweron) + bootloader().substr(0, bootloader().find("I (95)")) +
         "E (63) esp_image: image at 0x10000 has invalid magic byte (nothing flashed here?)\r\n"
         "E (63) boot: Factory app partition is not bootable\r\n"
         "E (64) boot: No bootable app partitions in the partition table\r\n";
}
// Stops after the reset line and leaves out rom_rest, so there is no "entry" line that could count
// as a hand-over to a silent bootloader.
std::string erased_bootloader(const ChipWords& c) {
  return c.banner + "rst:" + c.poweron + c.boot_mode + "\r\n" + times(4, "invalid header: 0xffffffff\r\n");
}

// Written without "\r\n", because the verdict's line carries no line end. Of the three errors in
// no_bootable this is the last, and it is the one to be named.
const std::string kNoBootable = "E (64) boot: No bootable app partitions in the partition table";
const std::string kInvalid = "invalid header: 0xffffffff";

// Needs no set-up of its own: each test builds a fresh judge through judge_all, so no state passes
// from row to row.
class ChipBoot : public ::testing::TestWithParam<BootCase> {};

TEST_P(ChipBoot, JudgesWhatTheChipPrinted) {
  const BootCase& c = GetParam();
  const BootVerdict v = judge_all(c.printed(c.chip()));
  // States are compared by name so that a mismatch prints words instead of the bytes of an enum.
  EXPECT_EQ(boot_state_name(v.state), boot_state_name(c.state));
  EXPECT_EQ(v.version, c.version);
  EXPECT_EQ(v.reason, c.reason);
  EXPECT_EQ(v.line, c.line);
}

// Failures are certain as soon as they are printed: no finish() needed.
TEST_P(ChipBoot, FailuresAreFinalWithoutWaiting) {
  const BootCase& c = GetParam();
  const BootVerdict v = judge_all(c.printed(c.chip()), false);
  // The two kinds of start are the exception: a later reset could still undo them, so they stay
  // open until finish().
  const bool failure = c.state != BootState::started && c.state != BootState::started_silent;
  // Checks both directions: a failure must be final already, and a start must not be.
  EXPECT_EQ(v.final, failure);
  if (failure) {
    EXPECT_EQ(boot_state_name(v.state), boot_state_name(c.state));
  }
}

// Each row runs through both tests of ChipBoot. The row's name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chips, ChipBoot,
    ::testing::Values(
        // A good start: the version the app printed (the ESP32 row with ESP-IDF 4's "cpu_start:").
        BootCase{"Esp32Starts", esp32,
                 [](const ChipWords& c) { return rom(c, c.poweron) + bootloader() + app(c, "1.5.0", "cpu_start"); },
                 BootState::started, "1.5.0", "POWERON_RESET", ""},
        BootCase{"Esp32s3Starts", esp32s3, good, BootState::started, "1.5.0", "POWERON", ""},
        // Colour codes around every log line, as a default build prints them.
        BootCase{"Esp32c3StartsInColour", esp32c3,
                 [](const ChipWords& c) {
                   std::string coloured;
                   const std::string plain = good(c);
                   // Walks the text line by line. The transcript ends with "\r\n", so find always
                   // succeeds and the last step puts at exactly on the size, which ends the loop.
                   for (std::size_t at = 0; at < plain.size();) {
                     const std::size_t end = plain.find("\r\n", at);
                     const std::string line = plain.substr(at, end - at);
                     // Wraps only the log lines; the ROM's lines stay plain. The closing code sits
                     // directly behind the text, as in "1.5.0\x1B[0m", so the version matches only
                     // if the judge strips it.
                     coloured += line.starts_with("I (") ? "\x1B[0;32m" + line + "\x1B[0m\r\n" : line + "\r\n";
                     // Steps over the two bytes of "\r\n"; with less, the next line would begin
                     // with a part of the line end.
                     at = end + 2;
                   }
                   return coloured;
                 },
                 BootState::started, "1.5.0", "POWERON", ""},
        // A release build: the bootloader hands over and the app says nothing.
        BootCase{"Esp32Silent", esp32, [](const ChipWords& c) { return rom(c, c.poweron) + bootloader(); },
                 BootState::started_silent, std::nullopt, "POWERON_RESET", ""},
        BootCase{"Esp32s3Silent", esp32s3, [](const ChipWords& c) { return rom(c, c.poweron) + bootloader(); },
                 BootState::started_silent, std::nullopt, "POWERON", ""},
        // Even the bootloader is silent: the ROM's "entry" and nothing more.
        BootCase{"Esp32c3SilentBootloaderToo", esp32c3, [](const ChipWords& c) { return rom(c, c.poweron); },
                 BootState::started_silent, std::nullopt, "POWERON", ""},
        // Reset loops: the reason the chip printed last.
        BootCase{"Esp32WatchdogLoop", esp32, watchdog_loop, BootState::reset_loop, std::nullopt, "TG0WDT_SYS_RESET",
                 "rst:0x7 (TG0WDT_SYS_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"},
        BootCase{"Esp32s3WatchdogLoop", esp32s3, watchdog_loop, BootState::reset_loop, std::nullopt, "TG0WDT_SYS_RST",
                 "rst:0x7 (TG0WDT_SYS_RST),boot:0x8 (SPI_FAST_FLASH_BOOT)"},
        BootCase{"Esp32c3WatchdogLoop", esp32c3, watchdog_loop, BootState::reset_loop, std::nullopt, "RTCWDT_RTC_RST",
                 "rst:0x10 (RTCWDT_RTC_RST),boot:0xc (SPI_FAST_FLASH_BOOT)"},
        BootCase{"Esp32SoftwareResetLoop", esp32, software_loop, BootState::reset_loop, std::nullopt, "SW_CPU_RESET",
                 "rst:0xc (SW_CPU_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)"},
        BootCase{"Esp32c3SoftwareResetLoop", esp32c3, software_loop, BootState::reset_loop, std::nullopt,
                 "RTC_SW_CPU_RST", "rst:0xc (RTC_SW_CPU_RST),boot:0xc (SPI_FAST_FLASH_BOOT)"},
        BootCase{"Esp32s3SoftwareResetLoop", esp32s3, software_loop, BootState::reset_loop, std::nullopt,
                 "RTC_SW_CPU_RST", "rst:0xc (RTC_SW_CPU_RST),boot:0x8 (SPI_FAST_FLASH_BOOT)"},
        // Brownout loops name the brownout line.
        BootCase{"Esp32BrownoutLoop", esp32, brownout_loop, BootState::reset_loop, std::nullopt,
                 "RTCWDT_BROWN_OUT_RESET", "Brownout detector was triggered"},
        BootCase{"Esp32s3BrownoutLoop", esp32s3, brownout_loop, BootState::reset_loop, std::nullopt, "BROWN_OUT_RST",
                 "Brownout detector was triggered"},
        BootCase{"Esp32c3BrownoutLoop", esp32c3, brownout_loop, BootState::reset_loop, std::nullopt, "BROWN_OUT_RST",
                 "Brownout detector was triggered"},
        // Crashes at start: the panic's first line (Xtensa and RISC-V causes), an abort, an assertion.
        BootCase{"Esp32Crash", esp32, crash, BootState::crashed, "1.5.0", "POWERON_RESET",
                 "Guru Meditation Error: Core  0 panic'ed (LoadProhibited). Exception was unhandled."},
        BootCase{"Esp32s3Crash", esp32s3, crash, BootState::crashed, "1.5.0", "POWERON",
                 "Guru Meditation Error: Core  1 panic'ed (StoreProhibited). Exception was unhandled."},
        BootCase{"Esp32c3Crash", esp32c3, crash, BootState::crashed, "1.5.0", "POWERON",
                 "Guru Meditation Error: Core  0 panic'ed (Load access fault). Exception was unhandled."},
        BootCase{"Esp32c3IllegalInstruction", esp32c3,
                 [](const ChipWords& c) {
                   // Ends at "Rebooting..." with no reset after it, so the panic alone has to be
                   // enough for the verdict.
                   return good(c) +
                          "Guru Meditation Error: Core  0 panic'ed (Illegal instruction). Exception was "
                          "unhandled.\r\nRebooting...\r\n";
                 },
                 BootState::crashed, "1.5.0", "POWERON",
                 "Guru Meditation Error: Core  0 panic'ed (Illegal instruction). Exception was unhandled."},
        BootCase{"Esp32s3Abort", esp32s3,
                 [](const ChipWords& c) {
                   // A blank line comes before the abort message. The expected line is the message
                   // itself, without the blank line or the backtrace.
                   return good(c) +
                          "\r\nabort() was called at PC 0x42008a6e on core 0\r\n\r\nBacktrace: "
                          "0x40375a3a:0x3fc9a3d0\r\n\r\nRebooting...\r\n";
                 },
                 BootState::crashed, "1.5.0", "POWERON", "abort() was called at PC 0x42008a6e on core 0"},
        BootCase{"Esp32AssertFailed", esp32,
                 [](const ChipWords& c) {
                   return good(c) + "\r\nassert failed: app_main main.c:12 (ptr != NULL)\r\n\r\nRebooting...\r\n";
                 },
                 BootState::crashed, "1.5.0", "POWERON_RESET", "assert failed: app_main main.c:12 (ptr != NULL)"},
        // Nothing to start: an erased bootloader (the ROM's line again and again), an erased app
        // slot, an app the bootloader refuses.
        BootCase{"Esp32InvalidHeader", esp32, erased_bootloader, BootState::no_app, std::nullopt, "POWERON_RESET",
                 kInvalid},
        BootCase{"Esp32s3InvalidHeader", esp32s3, erased_bootloader, BootState::no_app, std::nullopt, "POWERON",
                 kInvalid},
        BootCase{"Esp32c3InvalidHeader", esp32c3, erased_bootloader, BootState::no_app, std::nullopt, "POWERON",
                 kInvalid},
        BootCase{"Esp32ErasedAppSlot", esp32, no_bootable, BootState::no_app, std::nullopt, "POWERON_RESET",
                 kNoBootable},
        BootCase{"Esp32s3ErasedAppSlot", esp32s3, no_bootable, BootState::no_app, std::nullopt, "POWERON", kNoBootable},
        BootCase{"Esp32c3ErasedAppSlot", esp32c3, no_bootable, BootState::no_app, std::nullopt, "POWERON", kNoBootable},
        BootCase{"Esp32c3RefusedImage", esp32c3,
                 [](const ChipWords& c) {
                   // Two errors in a row: the reason for the refusal, then the refusal. The row
                   // expects the second as the line, and no "No bootable app partitions" is needed
                   // for no_app.
                   return rom(c, c.poweron) +
                          "I (31) boot: ESP-IDF v5.1.2 2nd stage bootloader\r\n"
                          "E (48) boot_comm: Image requires chip rev >= v0.3, but chip is v0.2\r\n"
                          "E (48) boot: Failed to verify app image @ 0x10000\r\n";
                 },
                 BootState::no_app, std::nullopt, "POWERON", "E (48) boot: Failed to verify app image @ 0x10000"}),
    [](const ::testing::TestParamInfo<BootCase>& p) { return p.param.name; });

TEST(BootJudge, AStartIsUndoneByAResetAndOnlyFinalAfterFinish) {
  const ChipWords& c = esp32s3();
  BootJudge judge;
  judge.feed(good(c));
  EXPECT_TRUE(judge.start_seen());
  EXPECT_FALSE(judge.verdict().final);
  // Only the ROM's part of the next boot is fed, so the judge is looked at between a reset and a
  // new start.
  judge.feed(rom(c, c.watchdog));
  EXPECT_FALSE(judge.start_seen()) << "a reset after the start lines undoes the start";
  EXPECT_EQ(judge.verdict().version, std::nullopt);
  // A different version from the first start's 1.5.0, so that a leftover from before the reset
  // would show.
  judge.feed(bootloader() + app(c, "1.6.0"));
  judge.finish();
  EXPECT_TRUE(judge.verdict().final);
  EXPECT_EQ(judge.verdict().state, BootState::started) << "one restart is no loop";
  EXPECT_EQ(judge.verdict().version, "1.6.0");
  // The power-on counts as a reset too: one power-on and one watchdog reset make 2.
  EXPECT_EQ(judge.verdict().resets, 2);
}

TEST(BootJudge, NothingDecisiveStaysUndecided) {
  // The board came up in its loader (the boot pin held), or printed nothing at all.
  const ChipWords& c = esp32c3();
  // Even after finish() a reset line alone is no start. Compare the Esp32c3SilentBootloaderToo
  // row, where the ROM's text runs on to "entry" and that is enough for started_silent.
  EXPECT_EQ(
      judge_all(c.banner + "rst:0x1 (POWERON),boot:0x4 (DOWNLOAD(USB/UART0/1))\r\nwaiting for download\r\n").state,
      BootState::undecided);
  EXPECT_EQ(judge_all("").state, BootState::undecided);
}

TEST(BootJudge, PiecesOfAnySizeJudgeAlike) {
  const ChipWords& c = esp32();
  // One loop, one crash and one good start, so that a start, a failure line and a version are each
  // put together from pieces.
  for (const auto& printed : {watchdog_loop(c), crash(c), good(c)}) {
    const BootVerdict whole = judge_all(printed);
    BootJudge bytewise;
    // The view points at the loop variable and is good only during this call, so the judge has to
    // copy the bytes of an unfinished line. Cuts also fall between "\r" and "\n" and inside escape
    // codes.
    for (char b : printed) bytewise.feed(std::string_view(&b, 1));
    bytewise.finish();
    EXPECT_EQ(bytewise.verdict().state, whole.state);
    EXPECT_EQ(bytewise.verdict().line, whole.line);
    EXPECT_EQ(bytewise.verdict().version, whole.version);
  }
}

TEST(BootJudge, LinesAreKeptSafeToShow) {
  BootJudge judge;
  // A bell, a tab, a right-to-left override, a bad byte, a screen clear, a title change.
  judge.feed(std::string("I (5) app: a\tb\x07 c\xE2\x80\xAE"
                         "d \xFF e\r\n") +
             "\x1B[2J\x1B]0;title\x07hello\r\n\r\n");
  // This line ends in "\n" alone and must still count as a complete line.
  judge.feed(std::string("I (6) app: \x1B[0;31mred\x1B[0m\n"));
  judge.finish();
  // Control characters and the override become visible escapes, and the bad byte becomes U+FFFD
  // (EF BF BD). Terminal sequences vanish whole, title text included, and the blank line is not
  // kept.
  const std::vector<std::string> want = {"I (5) app: a\\tb\\x07 c\\u202Ed \xEF\xBF\xBD e", "hello", "I (6) app: red"};
  EXPECT_EQ(judge.lines(), want);
}

TEST(BootJudge, KeepsTheFirstLinesOfAFloodAndStillJudges) {
  const ChipWords& c = esp32();
  BootJudge judge;
  judge.feed(rom(c, c.poweron) + bootloader() + app(c, "2.0.0"));
  for (int i = 0; i < 1000; ++i) judge.feed("I (400) sensor: reading " + std::to_string(i) + "\r\n");
  // The panic's first line joins directly onto these bytes, so the crash must be found although no
  // line end comes before it.
  judge.feed(std::string(10000, 'x'));  // no line end at all
  judge.feed(c.panic);
  // Exactly the limit, as well over a thousand lines were fed. It is an assertion because front()
  // on the next line needs a list that is not empty.
  ASSERT_EQ(judge.lines().size(), BootJudge::kMaxLines);
  // The kept lines are the oldest, so the start of the boot survives a flood and the later
  // readings are dropped.
  EXPECT_EQ(judge.lines().front(), "ets Jun  8 2016 00:22:57");
  EXPECT_EQ(judge.verdict().state, BootState::crashed) << "judging goes on past the kept lines";
}

TEST(BootJudge, EveryFailureHasASentenceAndARemedy) {
  for (BootState s : {BootState::reset_loop, BootState::no_app, BootState::crashed}) {
    EXPECT_FALSE(boot_sentence(s).empty());
    EXPECT_FALSE(boot_remedy(s).empty()) << boot_state_name(s);
  }
  // These sentences are compared whole, so a change of wording has to be made here too.
  EXPECT_EQ(boot_sentence(BootState::reset_loop), "The board restarts over and over: the new firmware does not start.");
  EXPECT_EQ(boot_sentence(BootState::no_app), "The board has no firmware it can start.");
  // Only this fragment is fixed; the rest of the remedy may be reworded.
  EXPECT_NE(boot_remedy(BootState::no_app).find("flash size and mode"), std::string_view::npos);
  EXPECT_EQ(boot_sentence(BootState::started_silent), "The new firmware started (it prints nothing).");
}

}  // namespace
}  // namespace velmora::testing
