// Flashing a board that holds part of the firmware already: what the built-in engine writes (the
// simulated board counts every byte put into its flash), what the flash ends up holding, and
// what the user is told; and the speed change before the stub with its fallbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "flash/builtin/engine.hpp"
#include "flash/flash_run.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/firmware_bundle.hpp"
#include "sim_board/sim_board.hpp"
#include "support/fake_tool.hpp"
#include "support/files.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using sim::Bytes;

// The engine's own block size, which the board's write counter shows for one changed block.
constexpr std::uint64_t kBlock = 16 * 1024;

struct Recorder final : EventSink {
  void emit(const FlashEvent& event) override { events.push_back(event); }
  bool said(std::string_view text) const {
    return std::ranges::any_of(events, [&](const FlashEvent& e) { return e.message.find(text) != std::string::npos; });
  }
  std::vector<FlashEvent> events;
};

std::uint64_t padded(std::size_t size) { return (size + 3) / 4 * 4; }

// A bundle as the chip maker's framework lays it out, with a boot image whose header the plan
// patches (so the comparison must be with the patched image), a partition table, a small image
// at an address inside a sector, and an application of several blocks.
struct Bundle {
  TempDir dir;
  FlashPlan plan;
  std::uint64_t total = 0;  // bytes of all images, padded

  explicit Bundle(const std::string& chip) {
    plan.chip = chip;
    plan.baudRate = 115200;
    plan.flashMode = "dio";
    plan.flashFreq = "80m";
    plan.flashSize = "4MB";
    plan.eraseAll = false;
    add(sim::bootloader_offset(chip), "bootloader.bin", sim::boot_image(0x00, 0x21));
    add(0x8000, "partition-table.bin", sim::partition_table(sim::ota_layout()));
    add(0x9100, "unaligned.bin", sim::code_like(3001, 5));
    add(0x10000, "app.bin", sim::firmware_image(chip, sim::app_descriptor("1.0.0", "hello"), 100 * 1024));
  }
  void add(std::uint32_t address, const std::string& name, const Bytes& bytes) {
    write_file(dir / name, std::string(bytes.begin(), bytes.end()));
    plan.images.push_back({address, (dir / name).string(), "writing firmware", bytes.size()});
    total += padded(bytes.size());
  }
  std::uint64_t padded_size(const std::string& name) const {
    for (const FlashImage& image : plan.images)
      if (image.path.ends_with(name)) return padded(image.size);
    return 0;
  }
};

std::expected<FlashDone, FlashError> flash(const std::string& port, const FlashPlan& plan, EventSink& sink,
                                           BuiltinOptions options = {}) {
  BuiltinEngine engine(*parse_link_address(port), options);
  if (auto prepared = engine.prepare(plan); !prepared) return std::unexpected(prepared.error());
  return engine.flash(plan, sink, nullptr);
}

// A board that waits in its loader and holds `flash` (reset by hand after an earlier flash).
std::unique_ptr<sim::Board> board_holding(const sim::Config& config, const Bytes& flash) {
  auto board = sim::Board::on_pty(config);
  if (!flash.empty()) board->write_flash(0, flash);
  return board;
}

enum class Holds { nothing, bundle };
enum class Written { everything, nothing, one_block, unaligned_image };

struct SkipCase {
  const char* name;
  const char* chip;
  Holds holds;                           // what the board holds before the flash
  std::optional<std::uint32_t> damaged;  // an address where its flash differs from the bundle
  bool stub = true;
  bool erase_all = false;
  bool skip = true;
  Written written;
};

std::ostream& operator<<(std::ostream& os, const SkipCase& c) { return os << c.name; }

class SkipUnchanged : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipUnchanged, WritesWhatDiffersAndLeavesTheBundleOnTheBoard) {
  const SkipCase& c = GetParam();
  sim::Config config;
  config.chip = c.chip;
  Bundle bundle(c.chip);

  // What the bundle leaves on the board: a first flash of it.
  Bytes reference;
  {
    auto first = sim::Board::on_pty(config);
    Recorder events;
    ASSERT_TRUE(flash(first->path(), bundle.plan, events)) << c.name;
    reference = first->flash();
  }
  Bytes before;
  if (c.holds == Holds::bundle) before = reference;
  if (c.damaged)
    for (std::uint32_t i = 0; i < 8; ++i) before[*c.damaged + i] ^= 0x5A;
  auto board = board_holding(config, before);
  bundle.plan.eraseAll = c.erase_all;
  BuiltinOptions options;
  options.use_stub = c.stub;
  options.skip_unchanged = c.skip;
  Recorder events;
  const auto done = flash(board->path(), bundle.plan, events, options);
  ASSERT_TRUE(done) << to_json_text(done.error());

  EXPECT_TRUE(board->flash() == reference) << "the flash holds the bundle";
  const sim::Counters counters = board->counters();
  switch (c.written) {
    case Written::everything:
      EXPECT_EQ(counters.bytes_written, bundle.total);
      break;
    case Written::nothing:
      EXPECT_EQ(counters.bytes_written, 0u);
      EXPECT_EQ(counters.sectors_erased, 0u);
      EXPECT_TRUE(events.said("bootloader.bin is already on the board"));
      EXPECT_TRUE(events.said("app.bin is already on the board"));
      break;
    case Written::one_block:
      EXPECT_EQ(counters.bytes_written, kBlock);
      EXPECT_EQ(counters.sectors_erased, kBlock / 4096);
      EXPECT_TRUE(events.said("Wrote 16384 of " + std::to_string(bundle.padded_size("app.bin")) + " bytes (1 of " +
                              std::to_string((bundle.padded_size("app.bin") + kBlock - 1) / kBlock) +
                              " blocks changed"));
      break;
    case Written::unaligned_image:
      EXPECT_EQ(counters.bytes_written, bundle.padded_size("unaligned.bin"));
      break;
  }
  EXPECT_EQ(done->unchanged, c.written == Written::nothing);
  EXPECT_EQ(counters.md5_commands > 0, true) << "every image's MD5 is asked for, compared or verified";
  // The bar counts only what is written: it moves only forward and never past the end.
  float last = 0;
  for (const FlashEvent& e : events.events) {
    ASSERT_TRUE(e.progress);
    EXPECT_GE(*e.progress, last) << e.message;
    last = *e.progress;
  }
  if (c.written == Written::one_block) {
    EXPECT_FLOAT_EQ(last, 100.0f) << "the one block written is the whole bar";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipUnchanged,
    ::testing::Values(
        SkipCase{"FreshBoard", "esp32s3", Holds::nothing, std::nullopt, true, false, true, Written::everything},
        SkipCase{"SameBundleAgain", "esp32s3", Holds::bundle, std::nullopt, true, false, true, Written::nothing},
        // 0x10000 + 0x5010: inside the app's second block.
        SkipCase{"OneBlockChanged", "esp32s3", Holds::bundle, 0x15010, true, false, true, Written::one_block},
        SkipCase{"UnalignedImageChanged", "esp32s3", Holds::bundle, 0x9200, true, false, true,
                 Written::unaligned_image},
        SkipCase{"EraseAllWritesEverything", "esp32s3", Holds::bundle, std::nullopt, true, true, true,
                 Written::everything},
        SkipCase{"SkipTurnedOff", "esp32s3", Holds::bundle, std::nullopt, true, false, false, Written::everything},
        SkipCase{"RomSameBundleAgain", "esp32s3", Holds::bundle, std::nullopt, false, false, true, Written::nothing},
        SkipCase{"RomOneBlockChanged", "esp32s3", Holds::bundle, 0x15010, false, false, true, Written::one_block},
        SkipCase{"Esp32SameBundleAgain", "esp32", Holds::bundle, std::nullopt, true, false, true, Written::nothing},
        SkipCase{"Esp32OneBlockChanged", "esp32", Holds::bundle, 0x15010, true, false, true, Written::one_block},
        SkipCase{"Esp32C3OneBlockChanged", "esp32c3", Holds::bundle, 0x15010, true, false, true, Written::one_block},
        SkipCase{"Esp32C3SameBundleAgain", "esp32c3", Holds::bundle, std::nullopt, true, false, true,
                 Written::nothing}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Through the flash run, as the app and velmora-flash run it: a board that has the bundle
// already is told so, and --no-skip (the request's skipUnchanged) writes it all again.
class SkipThroughTheRun : public ::testing::Test {
 protected:
  std::expected<FlashOutcome, FlashError> run(const std::string& port, std::optional<bool> skip) {
    FlashRequest request{port, "p", bundle_.string(), false};
    request.flasher = "builtin";
    request.bootCheckSeconds = 0;
    request.skipUnchanged = skip;
    events_ = {};
    return detail::run_flash_with(roots_at(tmp_ / "res"), events_, request, {});
  }

  TempDir tmp_;
  FlashRunSurroundings surroundings_{tmp_.path()};
  std::vector<sim::FlashImage> images_ = sim::ota_firmware("esp32s3", "1.0.0", 1);
  std::filesystem::path bundle_ = sim::bundle_of(tmp_.path(), "esp32s3", images_);
  Recorder events_;
};

TEST_F(SkipThroughTheRun, ABoardThatHasTheFirmwareIsToldSoAndNoSkipWritesItAgain) {
  sim::Config config;
  Bytes flashed;
  {
    auto first = sim::Board::on_pty(config);
    const auto outcome = run(first->path(), std::nullopt);
    ASSERT_TRUE(outcome) << to_json_text(outcome.error());
    EXPECT_EQ(outcome->message, "Flash complete.");
    flashed = first->flash();
  }
  auto again = board_holding(config, flashed);
  const auto same = run(again->path(), std::nullopt);
  ASSERT_TRUE(same) << to_json_text(same.error());
  EXPECT_EQ(same->message, "The board already has this firmware.");
  EXPECT_EQ(events_.events.back().message, "The board already has this firmware.");
  EXPECT_EQ(again->counters().bytes_written, 0u);

  auto forced = board_holding(config, flashed);
  const auto all = run(forced->path(), false);
  ASSERT_TRUE(all) << to_json_text(all.error());
  EXPECT_EQ(all->message, "Flash complete.");
  std::uint64_t total = 0;
  for (const sim::FlashImage& image : images_) total += padded(image.bytes.size());
  EXPECT_EQ(forced->counters().bytes_written, total);
  EXPECT_TRUE(forced->flash() == flashed);
}

// The app configuration's "skipUnchanged": false writes everything; absent, skipping is on.
TEST_F(SkipThroughTheRun, TheAppConfigurationTurnsSkippingOff) {
  write_file(tmp_ / "res" / "app-config.json",
             R"({"esptoolPath":"","firmwareDir":"","products":[],"skipUnchanged":false})");
  FlashRequest request{"/dev/ttyUSB0", "p", bundle_.string(), false};
  request.flasher = "builtin";
  const auto settings = detail::flash_settings(roots_at(tmp_ / "res"), request);
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->skip_unchanged);
  request.skipUnchanged = true;
  EXPECT_TRUE(detail::flash_settings(roots_at(tmp_ / "res"), request)->skip_unchanged) << "the request wins";
  write_file(tmp_ / "res" / "app-config.json", R"({"esptoolPath":"","firmwareDir":"","products":[]})");
  request.skipUnchanged.reset();
  EXPECT_TRUE(detail::flash_settings(roots_at(tmp_ / "res"), request)->skip_unchanged);
}

struct BaudCase {
  const char* name;
  const char* chip;
  std::uint32_t baud;
  sim::Fault fault;
  bool rom_changes;  // the chip's own loader changed the speed, before the stub
  const char* says;  // a line of the log
  std::uint32_t ends_at;
};

std::ostream& operator<<(std::ostream& os, const BaudCase& c) { return os << c.name; }

class BaudBeforeStub : public ::testing::TestWithParam<BaudCase> {};

// The stub goes up at the fast speed where the chip's own loader sets it exactly, and a speed
// refused by the link or the chip falls back as before; the flash completes either way.
TEST_P(BaudBeforeStub, ChangesWhereTheLoaderTakesItAndFallsBack) {
  const BaudCase& c = GetParam();
  sim::Config config;
  config.chip = c.chip;
  config.fault = c.fault;
  auto board = sim::Board::on_pty(config);
  Bundle bundle(c.chip);
  bundle.plan.baudRate = c.baud;
  Recorder events;
  const auto done = flash(board->path(), bundle.plan, events);
  ASSERT_TRUE(done) << to_json_text(done.error());
  const sim::Counters counters = board->counters();
  EXPECT_EQ(counters.rom_baud_changes, c.rom_changes ? 1u : 0u);
  EXPECT_EQ(counters.stub_starts, 1);
  EXPECT_EQ(counters.baud, c.ends_at) << "the speed the chip runs at";
  EXPECT_TRUE(events.said(c.says)) << c.says;
  // Before the stub, the speed changed ahead of the upload.
  const auto line = [&](std::string_view text) {
    return std::ranges::find_if(events.events, [&](const FlashEvent& e) { return e.message.starts_with(text); }) -
           events.events.begin();
  };
  if (c.rom_changes) {
    EXPECT_LT(line("Changed."), line("Uploading stub..."));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, BaudBeforeStub,
    ::testing::Values(BaudCase{"S3BeforeTheStub", "esp32s3", 921600, sim::Fault::none, true, "Changed.", 921600},
                      BaudCase{"C3BeforeTheStub", "esp32c3", 921600, sim::Fault::none, true, "Changed.", 921600},
                      // The ESP32's loader divides a clock that drifts: after the stub, as before.
                      BaudCase{"Esp32AfterTheStub", "esp32", 921600, sim::Fault::none, false, "Changed.", 921600},
                      BaudCase{"LoaderRefusesTheStubTakesIt", "esp32s3", 921600, sim::Fault::rom_baud_refused, false,
                               "The chip's loader did not take 921600 baud; asking the stub.", 921600},
                      BaudCase{"TheLinkCannotRunIt", "esp32s3", 123456, sim::Fault::none, false,
                               "The link cannot run at 123456 baud; staying at 115200.", 115200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::testing
