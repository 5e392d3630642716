// The boot check through the real flash run: a bundle of real images (bootloader, partition
// table, OTA data, an app with its descriptor) flashed onto the simulated board over RFC 2217,
// which then starts from its own flash and prints what a chip prints. What the run returns (the
// outcome's boot record, or "boot_failed") and what it told on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_judge.hpp"
#include "flash/boot_check.hpp"
#include "flash/flash_run.hpp"
#include "serial/link.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/firmware_bundle.hpp"
#include "sim_board/sim_board.hpp"
#include "support/fake_tool.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

struct Recorder final : EventSink {
  void emit(const FlashEvent& event) override { events.push_back(event); }
  bool said(std::string_view text) const {
    return std::ranges::any_of(events, [&](const FlashEvent& e) { return e.message == text; });
  }
  std::vector<std::string> board_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : events)
      if (e.level == kBoardLineLevel) lines.push_back(e.message);
    return lines;
  }
  std::vector<FlashEvent> events;
};

std::vector<sim::FlashImage> without_app(const std::string& chip) {
  auto images = sim::ota_firmware(chip, "1.5.0");
  images.pop_back();
  return images;
}

sim::Config board(const std::string& chip, void (*change)(sim::Config&) = nullptr) {
  sim::Config config;
  config.chip = chip;
  if (change) change(config);
  return config;
}

struct BootCase {
  std::string name;
  sim::Config config;
  std::vector<sim::FlashImage> images;
  // A start: the record's state and version and the line that says so. A failure: the judge's
  // sentence as the message and what its help must name.
  std::optional<std::string> state;
  std::optional<std::string> version;
  std::string said;
  std::string help;
};

std::ostream& operator<<(std::ostream& os, const BootCase& c) { return os << c.name; }

class FlashRunBootCheck : public ::testing::TestWithParam<BootCase> {
 protected:
  std::expected<FlashOutcome, FlashError> flash(const std::string& port, const std::filesystem::path& bundle,
                                                const std::string& flasher) {
    FlashRequest request{port, "p", bundle.string(), false};
    request.flasher = flasher;
    request.bootCheckSeconds = 5;
    return detail::run_flash_with(roots_at(tmp_ / "res"), events_, request, {});
  }

  TempDir tmp_;
  FlashRunSurroundings surroundings_{tmp_.path()};
  Recorder events_;
};

TEST_P(FlashRunBootCheck, JudgesWhatTheNewFirmwarePrints) {
  const BootCase& c = GetParam();
  auto sim = sim::Board::on_rfc2217(c.config);
  const auto result = flash(sim->url(), sim::bundle_of(tmp_.path(), c.config.chip, c.images), "builtin");

  // The written stages went by before the board was listened to.
  EXPECT_TRUE(events_.said("Hard resetting via RTS pin...")) << c.name;
  EXPECT_TRUE(events_.said("Waiting for the new firmware to start..."));
  EXPECT_TRUE(events_.said("What the board said:"));
  const auto lines = events_.board_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), BootJudge::kMaxLines);
  for (const auto& e : events_.events)
    if (e.level == kBoardLineLevel) {
      EXPECT_EQ(e.stage, "starting");
    }

  if (c.state) {
    ASSERT_TRUE(result) << to_json_text(result.error());
    EXPECT_EQ(result->boot.state, *c.state);
    EXPECT_EQ(result->boot.version, c.version);
    EXPECT_EQ(result->boot.lines, lines) << "the record carries what the log shows";
    EXPECT_EQ(result->chip, c.config.chip == "esp32c3" ? "ESP32-C3" : "ESP32-S3");
    EXPECT_EQ(result->mac, "11:22:33:44:55:66");
    EXPECT_FALSE(result->resetByHand);
    EXPECT_GT(result->durationSeconds, 0.0);
    EXPECT_TRUE(events_.said(c.said)) << c.said;
    EXPECT_EQ(events_.events.back().message, "Flash complete.");
  } else {
    ASSERT_FALSE(result) << dump_json(to_json(*result));
    EXPECT_EQ(result.error().code, "boot_failed");
    EXPECT_EQ(result.error().message, c.said);
    ASSERT_TRUE(result.error().help);
    EXPECT_NE(result.error().help->find(c.help), std::string::npos) << *result.error().help;
    EXPECT_EQ(events_.events.back().level, "error");
    EXPECT_EQ(events_.events.back().message, c.said);
    EXPECT_FALSE(events_.said("Flash complete."));
  }
}

std::string sentence(BootState state) { return std::string(boot_sentence(state)); }

INSTANTIATE_TEST_SUITE_P(
    Boards, FlashRunBootCheck,
    ::testing::Values(BootCase{"Esp32s3Starts", board("esp32s3"), sim::ota_firmware("esp32s3", "1.5.0"), "started",
                               "1.5.0", "The new firmware started: hello_world 1.5.0", ""},
                      BootCase{"Esp32c3SilentBuild", board("esp32c3", [](sim::Config& c) { c.app_silent = true; }),
                               sim::ota_firmware("esp32c3", "1.5.0"), "started", std::nullopt,
                               "The new firmware started (it prints nothing).", ""},
                      BootCase{"Esp32WatchdogLoop",
                               board("esp32", [](sim::Config& c) { c.start_fault = sim::StartFault::watchdog_loop; }),
                               sim::ota_firmware("esp32", "1.5.0"), std::nullopt, std::nullopt,
                               sentence(BootState::reset_loop), "TG0WDT_SYS_RESET"},
                      BootCase{"Esp32c3CrashAtStart",
                               board("esp32c3", [](sim::Config& c) { c.start_fault = sim::StartFault::crash; }),
                               sim::ota_firmware("esp32c3", "1.5.0"), std::nullopt, std::nullopt,
                               sentence(BootState::crashed), "Load access fault"},
                      BootCase{"Esp32s3ErasedAppSlot", board("esp32s3"), without_app("esp32s3"), std::nullopt,
                               std::nullopt, sentence(BootState::no_app), "No bootable app partitions"},
                      BootCase{"Esp32s3OwnUsbPortComesBack",
                               board("esp32s3", [](sim::Config& c) { c.usb_reenumerates = true; }),
                               sim::ota_firmware("esp32s3", "2.0.0"), "started", "2.0.0",
                               "The new firmware started: hello_world 2.0.0", ""}),
    [](const ::testing::TestParamInfo<BootCase>& p) { return p.param.name; });

// The outside tool resets the board and ends; the app then opens the port itself. The board is
// on its own USB port, which keeps what it printed until a host connects: the test resets it
// into its firmware as the tool would, and the run must still hear it start.
TEST_F(FlashRunBootCheck, AfterTheOutsideToolTheAppOpensThePortItself) {
  auto sim = sim::Board::on_rfc2217(board("esp32s3", [](sim::Config& c) { c.usb_reenumerates = true; }));
  for (const auto& image : sim::ota_firmware("esp32s3", "1.5.0")) sim->write_flash(image.address, image.bytes);
  {
    auto link = open_link(*parse_link_address(sim->url()), 115200);
    ASSERT_TRUE(link);
    ASSERT_TRUE((*link)->set_rts(true));  // EN low through RTS, then released: the tool's hard reset
    ASSERT_TRUE((*link)->set_rts(false));
  }
  FakeTool tool(tmp_ / "res");
  tool.scenario("out Hard resetting via RTS pin...\\n\n");
  const auto result =
      flash(sim->url(), sim::bundle_of(tmp_.path(), "esp32s3", sim::ota_firmware("esp32s3", "1.5.0")), "esptool");
  ASSERT_TRUE(result) << to_json_text(result.error());
  EXPECT_EQ(result->boot.state, "started");
  EXPECT_EQ(result->boot.version, "1.5.0");
  EXPECT_FALSE(result->boot.lines.empty());
  EXPECT_EQ(result->chip, std::nullopt) << "the tool names no chip we keep";
  EXPECT_TRUE(events_.said("The new firmware started: hello_world 1.5.0"));
  EXPECT_EQ(sim->counters().boots_into_firmware, 1);
}

}  // namespace
}  // namespace velmora::testing
