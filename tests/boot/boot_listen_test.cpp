// The boot listener: against links of the test's own (what comes, when the link breaks, a
// flood, a stop), and against the simulated board over RFC 2217 reset into firmware that its
// flash holds, each chip and each way a start can go.

#include "boot/boot_listen.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "boot/boot_transcripts.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/sim_board.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A link that hands out chunks in order, then waits out each read's timeout with nothing; or,
// once its chunks are gone, floods (answers every read at once with the same bytes) or breaks.
class ScriptLink final : public Link {
 public:
  // With the defaults the link falls silent once its chunks are used up. If both a flood and a
  // break are given, the flood wins, because read() looks at it first.
  explicit ScriptLink(std::deque<std::string> chunks, bool break_after = false, std::string flood = {})
      : chunks_(std::move(chunks)), break_after_(break_after), flood_(std::move(flood)) {}

  std::expected<std::size_t, int> read(std::uint8_t* out, std::size_t size,
                                       std::chrono::milliseconds timeout) override {
    // Counted before anything else, so reads that time out or fail are included.
    ++reads;
    if (!chunks_.empty()) {
      // What does not fit comes on the next read.
      const std::size_t n = copy(chunks_.front(), out, size);
      // Drops only what was handed out. A chunk of 300 bytes read into a buffer of 256 gives 256
      // bytes now and the remaining 44 on the next read.
      chunks_.front().erase(0, n);
      if (chunks_.front().empty()) chunks_.pop_front();
      return n;
    }
    // The flood is never used up and no time is spent waiting, so only the listener's own clock
    // can end such a listen.
    if (!flood_.empty()) return copy(flood_, out, size);
    // Comes only after the chunks are used up, so the listener has received everything before the
    // link fails.
    if (break_after_) return std::unexpected(EIO);
    // Sleeps for real, as a quiet port would. Returning 0 at once would make the listener spin
    // through its quiet period.
    std::this_thread::sleep_for(timeout);
    return 0;
  }
  // This and the control calls below succeed without doing anything: the tests with this link are
  // about what is read.
  std::expected<void, int> write(const std::uint8_t*, std::size_t) override { return {}; }
  std::expected<void, int> set_baud(std::uint32_t) override { return {}; }
  std::expected<void, int> set_dtr(bool) override { return {}; }
  std::expected<void, int> set_rts(bool) override { return {}; }
  std::expected<void, int> set_lines(bool, bool) override { return {}; }
  bool can_reset() const override { return true; }
  bool lines_together() const override { return true; }
  void discard_input() override {}
  std::expected<void, int> reopen(std::chrono::milliseconds) override { return {}; }

  // Atomic because the stop test watches it from a second thread while the listener reads.
  std::atomic<int> reads{0};

 private:
  static std::size_t copy(const std::string& text, std::uint8_t* out, std::size_t size) {
    // Never more than the buffer holds, and never past the end of the text.
    const std::size_t n = std::min(size, text.size());
    std::copy_n(text.begin(), n, out);
    return n;
  }
  std::deque<std::string> chunks_;
  bool break_after_;
  std::string flood_;
};

// Must stay above kGood, which is built from it during start-up; variables of one file are
// initialised in the order they are written.
const ChipWords& s3 = esp32s3();
const std::string kGood = rom(s3, s3.poweron) + bootloader() + app(s3, "1.5.0");

// Sets the window alone and leaves every other option at its default, so without further changes
// there is no stop flag and no way to get a link back.
BootListenOptions within(std::chrono::milliseconds window) {
  BootListenOptions options;
  options.window = window;
  return options;
}

TEST(BootListen, OffReadsNothing) {
  // Data is waiting on the link, so zero reads shows that a window of 0 turns listening off, not
  // that nothing came.
  ScriptLink link({kGood});
  const BootListenResult r = listen_for_boot(link, within(0ms));
  EXPECT_EQ(r.end, BootListenEnd::off);
  EXPECT_EQ(link.reads, 0);
}

TEST(BootListen, AStartEndsTheWaitAfterTheQuietPeriod) {
  // The ROM's part is 256 bytes long, so the cut at 300 falls 44 bytes into the first bootloader
  // line. The two halves have to be joined before that line can be judged.
  ScriptLink link({kGood.substr(0, 300), kGood.substr(300)});
  const BootListenResult r = listen_for_boot(link, within(60s));
  EXPECT_EQ(r.end, BootListenEnd::quiet) << "not the whole window";
  EXPECT_EQ(r.verdict.state, BootState::started);
  EXPECT_EQ(r.verdict.version, "1.5.0");
  // The window is far longer than the test should take, so a listener that missed the quiet period
  // would wait a full minute and fail here.
  EXPECT_LT(r.elapsed, 60s);
  EXPECT_EQ(r.lines.front(), "ESP-ROM:esp32s3-20210327");
}

TEST(BootListen, ACertainFailureEndsAtOnce) {
  ScriptLink link({kGood + s3.panic});
  const BootListenResult r = listen_for_boot(link, within(60s));
  EXPECT_EQ(r.end, BootListenEnd::decided);
  EXPECT_EQ(r.verdict.state, BootState::crashed);
  // Leaves room for the transcript to arrive in two reads if the buffer is smaller than the text,
  // but not for a wait afterwards.
  EXPECT_LT(link.reads, 3) << "no read after the panic was judged";
}

TEST(BootListen, ASilentStartIsKnownAtTheWindowsEnd) {
  ScriptLink link({rom(s3, s3.poweron) + bootloader()});
  // A short window, because this test has to sit it out: silence can only be told from a late
  // start line when the time is up.
  const BootListenResult r = listen_for_boot(link, within(300ms));
  EXPECT_EQ(r.end, BootListenEnd::window);
  EXPECT_EQ(r.verdict.state, BootState::started_silent);
  // A start becomes final only through finish(), so the end of the window has to close the
  // judgement as well.
  EXPECT_TRUE(r.verdict.final);
}

TEST(BootListen, TheStopFlagEndsIt) {
  ScriptLink link({rom(s3, s3.poweron)});
  std::atomic<bool> stop{false};
  // Waits for the third read to begin before it sets the flag, so the listener is certain to be in
  // its loop and not stopped before it started.
  std::thread stopper([&] {
    while (link.reads < 3) std::this_thread::yield();
    stop = true;
  });
  BootListenOptions options = within(60s);
  // The options hold a pointer, so the flag has to outlive the listen; here both live in the
  // test's frame.
  options.stop = &stop;
  const BootListenResult r = listen_for_boot(link, options);
  // Joined before the checks, since the thread uses stop and link by reference.
  stopper.join();
  EXPECT_EQ(r.end, BootListenEnd::stopped);
  // An interrupted listen leaves the judgement open, unlike one that reached the end of its
  // window.
  EXPECT_FALSE(r.verdict.final);
}

// A board that never stops talking must not hold the window open: neither app lines that never
// leave a quiet period nor bytes without a line end.
TEST(BootListen, AFloodEndsWithTheWindow) {
  // The first flood is complete lines that keep breaking the quiet period; the second is one
  // endless line of 4096-byte pieces.
  for (const std::string& flood : {std::string("I (900) sensor: reading 42\r\n"), std::string(4096, 'x')}) {
    ScriptLink link({kGood}, false, flood);
    const BootListenResult r = listen_for_boot(link, within(300ms));
    EXPECT_EQ(r.end, BootListenEnd::window);
    EXPECT_EQ(r.verdict.state, BootState::started) << "the start lines came before the flood";
    // Shows that the flood really was read and that the listener did not simply sleep until the
    // window closed.
    EXPECT_GT(link.reads, 10);
    EXPECT_LE(r.lines.size(), BootJudge::kMaxLines);
  }
}

TEST(BootListen, ABrokenLinkIsHadAgainWithinTheWindow) {
  const std::string first = rom(s3, s3.poweron);
  {
    ScriptLink broken({first}, true);
    // Holds only the second half of the boot. The ROM's lines came over the first link, so one
    // judgement has to carry on across the change.
    ScriptLink again({bootloader() + app(s3, "1.5.0")});
    int calls = 0;
    BootListenOptions options = within(60s);
    // Hands out a plain pointer while the test keeps the link itself, so the link must live until
    // the listen is over.
    options.relink = [&](std::chrono::milliseconds) -> std::expected<Link*, int> {
      // The port is not back at the first look.
      if (++calls == 1) return std::unexpected(ENOENT);
      return &again;
    };
    const BootListenResult r = listen_for_boot(broken, options);
    EXPECT_EQ(r.verdict.state, BootState::started);
    // Counts links that were really had again: of the two calls the first failed with ENOENT,
    // which leaves 1.
    EXPECT_EQ(r.relinks, 1);
    EXPECT_EQ(calls, 2);
  }
  {
    ScriptLink broken({first}, true);
    // No relink is given here, so the broken link ends the listen long before the window does and
    // its error is passed on.
    const BootListenResult r = listen_for_boot(broken, within(60s));
    EXPECT_EQ(r.end, BootListenEnd::link_lost);
    EXPECT_EQ(r.link_error, EIO);
  }
}

// The simulated board: its flash decides what it prints, its Config what the flash cannot show.
struct SimCase {
  std::string name;
  sim::Config config;
  // Written to the board before the reset; an empty list leaves the flash as the board was
  // created.
  std::vector<sim::FlashImage> flash;
  BootState state;
  std::optional<std::string> version;
  // An empty text is found in every string, so rows that leave it empty do not check the line or
  // the reason.
  std::string said;  // in the verdict's line or reason
};

std::ostream& operator<<(std::ostream& os, const SimCase& c) { return os << c.name; }

// Takes any number of functions and applies them to the config in the order given; with none, only
// the chip is set.
sim::Config board(const std::string& chip, auto&&... changes) {
  sim::Config config;
  config.chip = chip;
  (changes(config), ...);
  return config;
}

std::vector<sim::FlashImage> without_app(const std::string& chip) {
  auto images = sim::ota_firmware(chip, "1.5.0");
  // Relies on the app being the last image that ota_firmware returns.
  images.pop_back();
  return images;
}

std::vector<sim::FlashImage> older_idf(const std::string& chip) {
  auto images = sim::ota_firmware(chip, "0.9.1");
  // Replaces only the bytes of the last image, so the app keeps the address it had in the flash.
  images.back().bytes = sim::app_image(chip, "0.9.1", "legacy", 64 * 1024, "v4.4.6");
  return images;
}

class SimBoardBoot : public ::testing::TestWithParam<SimCase> {};

TEST_P(SimBoardBoot, ListensToWhatTheBoardPrints) {
  const SimCase& c = GetParam();
  auto board = sim::Board::on_rfc2217(c.config);
  // The flash has to be filled before the reset below, because it decides what the board prints
  // when it starts.
  for (const auto& image : c.flash) board->write_flash(image.address, image.bytes);
  const auto address = parse_link_address(board->url());
  // Stops the test here, since the address is dereferenced next; the same goes for the link.
  ASSERT_TRUE(address);
  auto link = open_link(*address, 115200);
  ASSERT_TRUE(link);
  // Owns the link opened by relink. It is declared outside the lambda so that the pointer handed
  // to the listener stays valid until the listen returns.
  std::unique_ptr<Link> again;
  BootListenOptions options = within(3s);
  options.relink = [&](std::chrono::milliseconds) -> std::expected<Link*, int> {
    auto reopened = open_link(*address, 115200);
    // Passes the reason for the failure on instead of a null pointer.
    if (!reopened) return std::unexpected(reopened.error());
    again = std::move(*reopened);
    return again.get();
  };
  // The hard reset at the end of a flash: EN pulled low through RTS and released.
  ASSERT_TRUE((*link)->set_rts(true));
  ASSERT_TRUE((*link)->set_rts(false));
  const BootListenResult r = listen_for_boot(**link, options);

  EXPECT_EQ(boot_state_name(r.verdict.state), boot_state_name(c.state));
  EXPECT_EQ(r.verdict.version, c.version);
  // Line and reason are joined so that one text can check both: the brownout row looks for
  // "Brownout detector was triggered|BROWN_OUT_RST".
  EXPECT_NE((r.verdict.line + "|" + r.verdict.reason).find(c.said), std::string::npos)
      << r.verdict.line << "|" << r.verdict.reason;
  if (c.state == BootState::started) {
    EXPECT_EQ(r.end, BootListenEnd::quiet) << "a good start does not wait out the window";
  }
  if (c.config.usb_reenumerates) {
    // At least one, because the number of times the port has to be opened again is not fixed.
    EXPECT_GE(r.relinks, 1);
  }
  // Exactly the one reset made above, so the listener must not reset the board itself. The reset
  // loop rows expect 1 as well.
  EXPECT_EQ(board->counters().boots_into_firmware, 1);
}

// The row's name becomes the end of the test's name. A silent start waits out the full three
// seconds, so each row of that kind adds to the running time.
INSTANTIATE_TEST_SUITE_P(
    Behaviours, SimBoardBoot,
    ::testing::Values(
        SimCase{"Esp32Starts", board("esp32"), sim::ota_firmware("esp32", "1.5.0"), BootState::started, "1.5.0",
                "POWERON_RESET"},
        SimCase{"Esp32s3Starts", board("esp32s3"), sim::ota_firmware("esp32s3", "1.5.0"), BootState::started,
                "1.5.0", "POWERON"},
        SimCase{"Esp32c3Starts", board("esp32c3"), sim::ota_firmware("esp32c3", "1.5.0"), BootState::started,
                "1.5.0", "POWERON"},
        // The OTA data chooses the second slot: its app's version is the one printed.
        SimCase{"Esp32s3StartsTheSlotOtaDataChooses", board("esp32s3"), sim::ota_firmware("esp32s3", "2.0.0", 2),
                BootState::started, "2.0.0", "POWERON"},
        SimCase{"Esp32OlderFramework", board("esp32"), older_idf("esp32"), BootState::started, "0.9.1", ""},
        SimCase{"Esp32s3Silent", board("esp32s3", [](sim::Config& c) { c.app_silent = true; }),
                sim::ota_firmware("esp32s3", "1.5.0"), BootState::started_silent, std::nullopt, ""},
        SimCase{"Esp32c3Crash", board("esp32c3", [](sim::Config& c) { c.start_fault = sim::StartFault::crash; }),
                sim::ota_firmware("esp32c3", "1.5.0"), BootState::crashed, "1.5.0", "(Load access fault)"},
        SimCase{"Esp32WatchdogLoop",
                board("esp32", [](sim::Config& c) { c.start_fault = sim::StartFault::watchdog_loop; }),
                sim::ota_firmware("esp32", "1.5.0"), BootState::reset_loop, std::nullopt, "TG0WDT_SYS_RESET"},
        SimCase{"Esp32s3BrownoutLoop",
                board("esp32s3", [](sim::Config& c) { c.start_fault = sim::StartFault::brownout_loop; }),
                sim::ota_firmware("esp32s3", "1.5.0"), BootState::reset_loop, std::nullopt,
                "Brownout detector was triggered|BROWN_OUT_RST"},
        SimCase{"Esp32s3ErasedAppSlot", board("esp32s3"), without_app("esp32s3"), BootState::no_app, std::nullopt,
                "No bootable app partitions in the partition table"},
        SimCase{"Esp32NothingFlashed", board("esp32"), {}, BootState::no_app, std::nullopt,
                "invalid header: 0xffffffff"},
        SimCase{"Esp32c3AppForAnotherChip", board("esp32c3"),
                [] {
                  auto images = sim::ota_firmware("esp32c3", "1.5.0");
                  // Swaps in an app built for another chip at the same address, so the board finds
                  // an image in the slot but refuses it.
                  images.back().bytes = sim::app_image("esp32s3", "1.5.0");
                  return images;
                }(),
                BootState::no_app, std::nullopt, "Failed to verify app image @ 0x10000"},
        SimCase{"Esp32s3OwnUsbPortComesBack", board("esp32s3", [](sim::Config& c) { c.usb_reenumerates = true; }),
                sim::ota_firmware("esp32s3", "1.5.0"), BootState::started, "1.5.0", ""}),
    [](const ::testing::TestParamInfo<SimCase>& p) { return p.param.name; });

}  // namespace
}  // namespace velmora::testing
