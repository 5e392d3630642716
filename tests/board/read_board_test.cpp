// The built-in engine reading what simulated boards hold (fresh, same, older, another project,
// no app, garbage, locked three ways) on the ESP32, ESP32-S3 and ESP32-C3, through the stub and
// the chip's own loader; and a flash saying, before it writes, what it replaces with what.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "commands/inspect.hpp"
#include "flash/builtin/engine.hpp"
#include "sim_board/firmware.hpp"
#include "sim_board/firmware_bundle.hpp"
#include "sim_board/sim_board.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using sim::Bytes;
// The simulated flash size. The checks for "4MB" depend on it, and all images, up to the data at
// 0x300000, must fit below it.
constexpr std::uint32_t kFlash = 4 * 1024 * 1024;

// Keeps the messages in the order they came, so a test can also check what was said before what.
class Lines final : public EventSink {
 public:
  void emit(const FlashEvent& event) override { lines.push_back(event.message); }
  // Finds the text anywhere within a line. Where the whole line must match, the tests search the
  // list themselves.
  bool said(std::string_view text) const {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> lines;
};

// What each simulated board holds, made for its chip.
struct Holding {
  const char* name;
  // A function and not ready bytes, because bootloader and app images differ from chip to chip.
  std::function<Bytes(const std::string& chip)> flash;
};

Bytes with_app(const std::string& chip, const std::string& version, const std::string& project = "hello_world",
               std::uint32_t sequence = 0) {
  auto images = sim::ota_firmware(chip, version, sequence);
  // Relies on ota_firmware putting the app last: only its bytes are swapped, its address stays. A
  // new order there would overwrite another image here.
  images.back().bytes = sim::app_image(chip, version, project);
  return sim::flash_with(kFlash, images);
}

const Holding kFresh{"fresh", [](const std::string&) { return Bytes(kFlash, 0xFF); }};
// Sequence 2 makes ota_1 the running slot, so a reader that simply took the first app slot would
// fail on this board.
const Holding kSame{"same firmware, second OTA slot",
                    [](const std::string& c) { return with_app(c, "1.5.0", "hello_world", 2); }};
const Holding kOlder{"older firmware", [](const std::string& c) { return with_app(c, "1.4.2"); }};
const Holding kNewer{"newer firmware", [](const std::string& c) { return with_app(c, "1.6.0"); }};
const Holding kOther{"another project", [](const std::string& c) { return with_app(c, "1.5.0", "other_app"); }};
// Dropping the last image removes the app and leaves the table and OTA data. The board still names
// ota_0 as its running slot, but holds nothing in it.
const Holding kNoApp{"table but empty slots", [](const std::string& c) {
                       auto images = sim::ota_firmware(c, "1.5.0");
                       images.pop_back();
                       return sim::flash_with(kFlash, images);
                     }};
// Noise has no valid table, yet it is not empty either: the tests expect an app that cannot be
// described, not a missing one.
const Holding kGarbage{"garbage", [](const std::string&) { return sim::noise(kFlash, 99); }};

struct Road {
  const char* chip;
  bool stub;
};
// The ESP32 is read both ways, the ESP32-S3 through the stub and the ESP32-C3 through its loader,
// so each way meets two chips without testing every pair.
const Road kRoads[] = {{"esp32", true}, {"esp32", false}, {"esp32s3", true}, {"esp32c3", false}};

// A board whose efuses turn on one lock, or a fault.
sim::Config locked(bool sim::Config::*lock) {
  sim::Config config;
  config.*lock = true;
  return config;
}
sim::Config faulty(sim::Fault fault) {
  sim::Config config;
  config.fault = fault;
  return config;
}

// The config comes by value because the chip is set here. locked() and faulty() therefore need not
// name one, and a chip set by the caller would be overwritten.
std::unique_ptr<sim::Board> board_holding(const std::string& chip, const Bytes& flash, sim::Config config = {}) {
  config.chip = chip;
  auto board = sim::Board::on_pty(config);
  // Loaded directly into the simulated flash. This does not count as blocks written: the read
  // tests expect that counter to be 0 afterwards.
  board->write_flash(0, flash);
  return board;
}

// Each read gets a new engine, so nothing carries over between cases. The null argument means that
// no stop can be asked for.
std::expected<BoardInfo, FlashError> read_of(const sim::Board& board, bool stub, EventSink& sink) {
  BuiltinEngine engine(*parse_link_address(board.path()), BuiltinOptions{stub});
  return engine.read_board(sink, nullptr);
}

TEST(ReadBoard, SaysWhatEachBoardHoldsOnEveryChipAndRoad) {
  struct Expect {
    const Holding& holding;
    const char* running;  // null: none
    const char* app;      // JSON of "app"
    bool table, bootloader;
  } cases[] = {
      {kFresh, nullptr, "null", false, false},
      {kSame, "ota_1",
       R"({"project":"hello_world","version":"1.5.0","date":"Dec 14 2026","time":"10:00:00","idf":"v5.1.2"})", true,
       true},
      {kOther, "ota_0",
       R"({"project":"other_app","version":"1.5.0","date":"Dec 14 2026","time":"10:00:00","idf":"v5.1.2"})", true,
       true},
      {kNoApp, "ota_0", "null", true, true},
      {kGarbage, nullptr, R"({"project":null,"version":null,"date":null,"time":null,"idf":null})", false, false},
  };
  // Four roads with five holdings each make 20 boards, each freshly made, so the counters checked
  // at the end belong to one read only.
  for (const Road& road : kRoads) {
    for (const Expect& c : cases) {
      SCOPED_TRACE(std::string(road.chip) + (road.stub ? " stub, " : " loader, ") + c.holding.name);
      auto board = board_holding(road.chip, c.holding.flash(road.chip));
      Lines lines;
      const auto info = read_of(*board, road.stub, lines);
      ASSERT_TRUE(info) << info.error().code << ": " << info.error().message;
      const ordered_json json = to_json(*info);
      EXPECT_EQ(json["chip"], find_chip(road.chip)->display);
      // The revision is null for the ESP32 and a fixed text for the other two chips.
      EXPECT_EQ(json["revision"], std::string(road.chip) == "esp32"     ? ordered_json(nullptr)
                                  : std::string(road.chip) == "esp32s3" ? ordered_json("v0.2")
                                                                        : ordered_json("v0.4"));
      EXPECT_EQ(json["flashSize"], "4MB");
      EXPECT_EQ(json["mac"], "11:22:33:44:55:66");
      EXPECT_EQ(json["protected"], false);
      EXPECT_EQ(json["partitions"].is_array(), c.table);
      if (c.table) {
        // One more row than the table in the layout tests, which is why ota_0 is at index 3 here.
        ASSERT_EQ(json["partitions"].size(), 5u);
        EXPECT_EQ(json["partitions"][3].dump(),
                  R"({"label":"ota_0","type":"app","subtype":"ota_0","offset":65536,"size":1048576})");
      }
      // The null case has to be chosen by hand, since a JSON string cannot be built from a null
      // pointer.
      EXPECT_EQ(json["running"], c.running ? ordered_json(c.running) : ordered_json(nullptr));
      EXPECT_EQ(json["app"].dump(), c.app);
      EXPECT_EQ(json["bootloader"].dump(), c.bootloader ? R"({"version":1,"idf":"v5.1.2"})" : "null");
      const sim::Counters counters = board->counters();
      EXPECT_GT(counters.flash_reads, 0);
      // At most 8192 bytes out of 4 MB. Reading the whole flash, or even one whole app slot, would
      // fail here.
      EXPECT_LE(counters.bytes_read, 8u * 1024) << "reads are small";
      EXPECT_EQ(counters.blocks, 0) << "nothing written";
    }
  }
}

// A lock is an answer and not an error: the read succeeds, marks the board as protected and leaves
// the contents empty. The MAC is missing only in secure download mode.
TEST(ReadBoard, ALockedBoardSaysSoAndIsNotRead) {
  struct Lock {
    const char* name;
    sim::Config config;
    bool mac;
  } locks[] = {
      {"secure boot", locked(&sim::Config::secure_boot), true},
      {"flash encryption", locked(&sim::Config::flash_encryption), true},
      {"secure download mode", locked(&sim::Config::secure_download), false},
  };
  // The ESP32 is not among these chips; the flash test below skips it for the same lock, as its
  // loader cannot report it.
  for (const char* chip : {"esp32s3", "esp32c3"}) {
    for (const Lock& lock : locks) {
      SCOPED_TRACE(std::string(chip) + ", " + lock.name);
      // The board does hold a complete firmware, so the empty fields below can only come from the
      // lock.
      auto board = board_holding(chip, kSame.flash(chip), lock.config);
      Lines lines;
      const auto info = read_of(*board, true, lines);
      ASSERT_TRUE(info) << info.error().code << ": " << info.error().message;
      EXPECT_TRUE(info->isProtected);
      EXPECT_EQ(info->chip, find_chip(chip)->display);
      EXPECT_EQ(info->mac.has_value(), lock.mac);
      EXPECT_FALSE(info->partitions);
      EXPECT_EQ(info->app.presence, AppPresence::none);
      EXPECT_EQ(board->counters().flash_reads, 0);
      // The stub was asked for in read_of, but a locked board must not be sent one.
      EXPECT_EQ(board->counters().stub_starts, 0);
    }
  }
}

TEST(ReadBoard, ResetsTheBoardBackIntoItsFirmwareWhereTheLinkCan) {
  sim::Config config;
  config.chip = "esp32c3";
  // This link carries the control lines that the reset needs, which a pseudo-terminal, as used by
  // the other tests, does not.
  auto board = sim::Board::on_rfc2217(config);
  board->write_flash(0, kSame.flash("esp32c3"));
  Lines lines;
  BuiltinEngine engine(*parse_link_address(board->url()));
  const auto info = engine.read_board(lines, nullptr);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->running, "ota_1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The simulated board starts its firmware in its own time, so the counter is polled every 5 ms
  // for up to 30 s. The check after the loop then asks for exactly one start.
  while (board->counters().boots_into_firmware == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(board->counters().boots_into_firmware, 1);
  EXPECT_TRUE(lines.said("Hard resetting via RTS pin..."));
}

TEST(ReadBoard, ABoardThatDoesNotAnswerIsTheUsualFailure) {
  // An empty flash is enough, since the connection fails before anything could be read.
  auto board = board_holding("esp32s3", kFresh.flash("esp32s3"), faulty(sim::Fault::silent));
  Lines lines;
  const auto info = read_of(*board, true, lines);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, "connect_failed");
}

// A stop asked while the board is being read ends the read at once.
TEST(ReadBoard, StopsWhenAsked) {
  class StopAtRead final : public EventSink {
   public:
    void emit(const FlashEvent& event) override {
      // Waits for the engine's exact words. If that message changes, the stop is never asked, the
      // read succeeds and this test fails.
      if (event.message == "Reading what the board holds...") stop = true;
    }
    // The engine receives a pointer to this flag and looks at it while it works, so the sink must
    // live as long as the call.
    std::atomic<bool> stop{false};
  } sink;
  auto board = board_holding("esp32s3", kSame.flash("esp32s3"));
  BuiltinEngine engine(*parse_link_address(board->path()), BuiltinOptions{false});
  const auto info = engine.read_board(sink, &sink.stop);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().code, "interrupted");
  // One read may already be under way when the flag is seen, but no second one may begin.
  EXPECT_LE(board->counters().flash_reads, 1);
}

// The bundle: the chip's bootloader, the OTA table, erased OTA data and hello_world 1.5.0 in ota_0.
struct Bundle {
  // Holds the image files that the plan names by path. The bundle must therefore stay alive until
  // the flash is done.
  TempDir dir;
  FlashPlan plan;
  explicit Bundle(const std::string& chip, std::vector<sim::FlashImage> images = {}) {
    // An empty list means the usual firmware, so a case that wants other contents has to name at
    // least one image.
    if (images.empty()) images = sim::ota_firmware(chip, "1.5.0");
    plan.chip = chip;
    plan.baudRate = 115200;
    plan.flashMode = "keep";
    plan.flashFreq = "keep";
    plan.flashSize = "keep";
    plan.eraseAll = false;
    for (const sim::FlashImage& image : images) {
      // The address makes each name unique within the folder: 0x10000 gives image-65536.bin.
      const std::string name = "image-" + std::to_string(image.address) + ".bin";
      write_file(dir / name, std::string(image.bytes.begin(), image.bytes.end()));
      plan.images.push_back({image.address, (dir / name).string(), "writing firmware", image.bytes.size()});
    }
  }
};

TEST(FlashComparesFirst, SaysWhatItReplacesWithWhatBeforeWriting) {
  const AppIdentity hello{"hello_world", "1.5.0"};
  struct Case {
    const Holding& holding;
    sim::Config config;
    const char* line;
    const char* warning;  // empty: none
    // No value stands for a board with no app or one that could not be read. An AppIdentity with
    // empty fields means that an app is there but does not say which, as on the garbage board.
    std::optional<AppIdentity> installed;
  } cases[] = {
      {kFresh, {}, "Installed: nothing \u2192 installing hello_world 1.5.0", "", std::nullopt},
      {kSame, {}, "Installed: hello_world 1.5.0 (ota_1) \u2192 installing hello_world 1.5.0", "", hello},
      {kOlder,
       {},
       "Installed: hello_world 1.4.2 (ota_0) \u2192 installing hello_world 1.5.0",
       "",
       AppIdentity{"hello_world", "1.4.2"}},
      {kNewer,
       {},
       "Installed: hello_world 1.6.0 (ota_0) \u2192 installing hello_world 1.5.0",
       "This bundle's version 1.5.0 is older than the board's 1.6.0: the flash installs the older version.",
       AppIdentity{"hello_world", "1.6.0"}},
      {kOther,
       {},
       "Installed: other_app 1.5.0 (ota_0) \u2192 installing hello_world 1.5.0",
       "The board holds another project, other_app; this flash replaces it with hello_world.",
       AppIdentity{"other_app", "1.5.0"}},
      {kNoApp, {}, "Installed: nothing \u2192 installing hello_world 1.5.0", "", std::nullopt},
      {kGarbage,
       {},
       "Installed: an application without a version \u2192 installing hello_world 1.5.0",
       "",
       AppIdentity{}},
      {kSame, locked(&sim::Config::secure_boot),
       "Installed: unknown (the board is protected) \u2192 installing hello_world 1.5.0", "", std::nullopt},
  };
  for (const char* chip : {"esp32", "esp32s3", "esp32c3"}) {
    for (const Case& c : cases) {
      if (c.config.secure_boot && std::string(chip) == "esp32") continue;  // its loader cannot say
      SCOPED_TRACE(std::string(chip) + ", " + c.holding.name + (c.config.secure_boot ? ", secure boot" : ""));
      auto board = board_holding(chip, c.holding.flash(chip), c.config);
      Bundle bundle(chip);
      BuiltinEngine engine(*parse_link_address(board->path()));
      // The plan has to be prepared before flash is called with it.
      ASSERT_TRUE(engine.prepare(bundle.plan));
      Lines lines;
      const auto done = engine.flash(bundle.plan, lines, nullptr);
      ASSERT_TRUE(done) << done.error().message;
      // Matches the complete line, and its position is kept for the two checks that follow.
      const auto line = std::ranges::find(lines.lines, std::string(c.line));
      ASSERT_NE(line, lines.lines.end());
      // The first sign of writing can be either message, depending on whether the data is sent
      // compressed.
      const auto first_write = std::ranges::find_if(
          lines.lines, [](const std::string& l) { return l.starts_with("Writing at") || l.starts_with("Compressed"); });
      EXPECT_LT(line, first_write) << "said before writing";
      // A warning has to come directly after the line on what is installed. For cases without one,
      // the next check also looks through all other lines, so a misplaced warning is found too.
      const bool warned = std::next(line) != lines.lines.end() && *std::next(line) == c.warning;
      EXPECT_EQ(warned, *c.warning != 0);
      if (*c.warning == 0) {
        EXPECT_FALSE(lines.said("older than") || lines.said("another project"));
      }
      EXPECT_EQ(done->installed, c.installed);
      // The same for each board, since what the bundle installs does not depend on what it
      // replaces.
      EXPECT_EQ(done->installing, hello);
    }
  }
}

// A board that refuses to be read is flashed all the same; one whose link breaks is not.
TEST(FlashComparesFirst, ABoardThatRefusesReadsIsFlashedAllTheSame) {
  // Both ways are tried, as the stub and the chip's loader each have to cope with the refusal.
  for (const bool stub : {true, false}) {
    SCOPED_TRACE(stub ? "stub" : "loader");
    auto board = board_holding("esp32c3", kOlder.flash("esp32c3"), faulty(sim::Fault::refuses_reads));
    Bundle bundle("esp32c3");
    BuiltinEngine engine(*parse_link_address(board->path()), BuiltinOptions{stub});
    ASSERT_TRUE(engine.prepare(bundle.plan));
    Lines lines;
    const auto done = engine.flash(bundle.plan, lines, nullptr);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(
        lines.said("Installed: unknown (the board did not let its flash be read) \u2192 installing hello_world 1.5.0"));
    EXPECT_EQ(done->installed, std::nullopt);
    // Blocks were written, so the flash really went on and did not just report success.
    EXPECT_GT(board->counters().blocks, 0);
    // info, on the other hand, has nothing to say but the failure.
    auto refusing = board_holding("esp32c3", kOlder.flash("esp32c3"), faulty(sim::Fault::refuses_reads));
    Lines read;
    const auto info =
        BuiltinEngine(*parse_link_address(refusing->path()), BuiltinOptions{stub}).read_board(read, nullptr);
    // The library reports the refusal as an answer it cannot use: the usual record for that.
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, "unstable_connection") << info.error().message;
  }
}

// Without a table in the bundle the app is found from the images themselves. One that lacks a
// description gives an empty identity, and data at 0x300000 gives none at all.
TEST(FlashComparesFirst, FindsTheBundlesAppWithoutATableAndSaysWhenItHasNone) {
  const std::string chip = "esp32s3";
  struct Case {
    const char* name;
    std::vector<sim::FlashImage> images;
    std::optional<AppIdentity> installing;
    const char* right;
  } cases[] = {
      {"an app image alone",
       {{0x10000, sim::app_image(chip, "2.0.1", "solo")}},
       AppIdentity{"solo", "2.0.1"},
       "installing solo 2.0.1"},
      {"an app that does not describe itself",
       {{0x10000, sim::firmware_image(chip, Bytes(64, 0), 4096)}},
       AppIdentity{},
       "installing an application without a version"},
      {"data only", {{0x300000, sim::text_like(8192, 4)}}, std::nullopt, "installing nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = board_holding(chip, kFresh.flash(chip));
    // These images replace the usual firmware completely, so no partition table comes along.
    Bundle bundle(chip, c.images);
    BuiltinEngine engine(*parse_link_address(board->path()));
    ASSERT_TRUE(engine.prepare(bundle.plan));
    Lines lines;
    const auto done = engine.flash(bundle.plan, lines, nullptr);
    ASSERT_TRUE(done) << done.error().message;
    // The left half is the same in each case because the board is fresh; only the right half
    // depends on the bundle.
    EXPECT_TRUE(lines.said(std::string("Installed: nothing \u2192 ") + c.right));
    EXPECT_EQ(done->installing, c.installing);
  }
}

// The page compares a chosen bundle with the board before any flash, so inspection names the
// app from the archive as it stands.
TEST(InspectingABundle, NamesTheAppItInstallsWithoutUnpackingIt) {
  TempDir dir;
  for (const std::string chip : {"esp32", "esp32c3"}) {
    // A table that starts a factory app, beside an image that describes another app.
    auto factory = sim::ota_firmware(chip, "9.9.9");
    // Relies on ota_firmware putting the table second. The new table has one app slot, at 0x20000,
    // and no OTA slots.
    factory[1].bytes = sim::partition_table({{0x00, 0x00, 0x20000, 0x100000, "factory"}});
    // The 9.9.9 app stays in the list ahead of this one. Taking the first app image found would
    // name the wrong app; only following the table leads to 3.1.0.
    factory.push_back({0x20000, sim::app_image(chip, "3.1.0", "factory_app")});
    struct Case {
      const char* name;
      std::vector<sim::FlashImage> images;
      std::optional<AppIdentity> app;
    } cases[] = {
        {"OTA firmware", sim::ota_firmware(chip, "1.5.0"), AppIdentity{"hello_world", "1.5.0"}},
        {"the table's factory slot first", factory, AppIdentity{"factory_app", "3.1.0"}},
        {"an app that does not describe itself",
         {{0x10000, sim::firmware_image(chip, Bytes(64, 0), 4096)}},
         AppIdentity{}},
        {"a bootloader and data only",
         {{sim::bootloader_offset(chip), sim::bootloader_image(chip)}, {0x300000, sim::text_like(8192, 4)}},
         std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(chip + ": " + c.name);
      // Packs the images into an archive, and the inspection gets nothing but its path: no board
      // and no engine take part.
      const auto zip = sim::bundle_of(dir.path(), chip, c.images);
      const auto info = inspect_firmware_bundle(zip.string());
      ASSERT_TRUE(info) << info.error().message;
      // A bootloader is an image as well, but it must not be taken for an app, so the last case
      // expects no value and not an empty identity.
      EXPECT_EQ(info->app, c.app);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
