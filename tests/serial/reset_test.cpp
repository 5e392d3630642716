// The modem-line sequences that put a board into its loader or start its firmware, played
// against a link that records every change and pause: a wrong order leaves a real board in its
// firmware, and only these tests see the order on every link kind.

#include "serial/reset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Writes each call as a word: "D1" DTR asserted, "R0" RTS released, "DR10" both in one step,
// "100ms" a pause, "reopen".
class RecordingLink final : public Link {
 public:
  std::vector<std::string> calls;
  int fail_on_call = -1;  // the call with this index fails, once

  std::expected<std::size_t, int> read(std::uint8_t*, std::size_t, std::chrono::milliseconds) override { return 0; }
  std::expected<void, int> write(const std::uint8_t*, std::size_t) override { return {}; }
  std::expected<void, int> set_baud(std::uint32_t) override { return {}; }
  std::expected<void, int> set_dtr(bool on) override { return record(std::string("D") + (on ? "1" : "0")); }
  std::expected<void, int> set_rts(bool on) override { return record(std::string("R") + (on ? "1" : "0")); }
  std::expected<void, int> set_lines(bool dtr, bool rts) override {
    return record(std::string("DR") + (dtr ? "1" : "0") + (rts ? "1" : "0"));
  }
  bool can_reset() const override { return true; }
  bool lines_together() const override { return true; }
  void discard_input() override {}
  std::expected<void, int> reopen(std::chrono::milliseconds) override { return record("reopen"); }

  Pause pause() {
    return [this](std::chrono::milliseconds t) { calls.push_back(std::to_string(t.count()) + "ms"); };
  }

 private:
  std::expected<void, int> record(std::string call) {
    calls.push_back(std::move(call));
    if (static_cast<int>(calls.size()) - 1 == fail_on_call) return std::unexpected(5);
    return {};
  }
};

using Calls = std::vector<std::string>;

TEST(ResetSequence, EachKindDrivesTheLinesInTheOrderTheBoardNeeds) {
  struct Case {
    const char* name;
    ResetStrategy strategy;
    Calls calls;
  };
  const Case cases[] = {
      {"none", {ResetKind::none}, {}},
      // EN low with the boot pin high, then the boot pin low while EN rises, held, released.
      {"classic", {ResetKind::classic, 50ms}, {"D0", "R1", "100ms", "D1", "R0", "50ms", "D0"}},
      {"classic, long hold", {ResetKind::classic, 550ms}, {"D0", "R1", "100ms", "D1", "R0", "550ms", "D0"}},
      // Both lines in one step: (0,0) (1,1) (0,1) 100 ms (1,0) hold (0,0).
      {"tight", {ResetKind::tight, 50ms}, {"DR00", "DR11", "DR01", "100ms", "DR10", "50ms", "DR00"}},
      {"usb-jtag",
       {ResetKind::usb_jtag},
       {"DR00", "100ms", "D1", "R0", "100ms", "R1", "D0", "R1", "100ms", "DR00", "reopen"}},
  };
  for (const Case& c : cases) {
    RecordingLink link;
    EXPECT_TRUE(reset_into_loader(link, c.strategy, link.pause())) << c.name;
    EXPECT_EQ(link.calls, c.calls) << c.name;
  }
}

TEST(ResetSequence, TheFirmwareStartsWithEnPulsedAndTheBootPinLeftAlone) {
  RecordingLink link;
  EXPECT_TRUE(reset_into_firmware(link, link.pause()));
  EXPECT_EQ(link.calls, (Calls{"R1", "100ms", "R0"}));
}

TEST(ResetSequence, AFailedChangeIsReportedAndTheSequenceStillEnds) {
  RecordingLink link;
  link.fail_on_call = 1;
  const auto result = reset_into_loader(link, {ResetKind::classic, 50ms}, link.pause());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), 5);
  EXPECT_EQ(link.calls.back(), "D0") << "the boot pin is released whatever failed before";
}

TEST(ResetStrategies, WhatIsTriedOnEachLink) {
  using S = std::vector<ResetStrategy>;
  EXPECT_EQ(reset_strategies(false, true, false), (S{{ResetKind::none}}));
  EXPECT_EQ(reset_strategies(false, false, true), (S{{ResetKind::none}})) << "no lines, no reset";
  EXPECT_EQ(reset_strategies(true, true, true), (S{{ResetKind::usb_jtag}}));
  EXPECT_EQ(reset_strategies(true, true, false), (S{{ResetKind::tight, 50ms}, {ResetKind::tight, 550ms}}));
  EXPECT_EQ(reset_strategies(true, false, false), (S{{ResetKind::classic, 50ms}, {ResetKind::classic, 550ms}}));
}

TEST(BootLogReading, WhyNoLoaderAnswered) {
  const std::pair<const char*, BootLog> cases[] = {
      {"", BootLog::nothing},
      {"\x01\x7f garbage", BootLog::nothing},
      {"rst:0x1 (POWERON),boot:0x0 (DOWNLOAD(USB/UART0))\r\nwaiting for download\r\n", BootLog::download_mode},
      {"rst:0x1 (POWERON),boot:0x8 (SPI_FAST_FLASH_BOOT)\r\nentry 0x403c9908\r\n", BootLog::wrong_mode},
  };
  for (const auto& [printed, expected] : cases) EXPECT_EQ(read_boot_log(printed), expected) << printed;
}

}  // namespace
}  // namespace velmora::testing
