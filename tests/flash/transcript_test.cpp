// What esptool 4.8.1 and 5.3.1 really printed (tests/fixtures/esptool-transcripts: standard
// output, standard error and exit code, byte for byte), replayed by the fake tool through a
// whole flash run.
#include <gtest/gtest.h>

#include <cctype>

#include "flash/flash_run.hpp"
#include "platform/paths.hpp"
#include "support/bundles.hpp"
#include "support/fake_tool.hpp"
#include "support/record_printers.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

struct RecordingSink final : EventSink {
  void emit(const FlashEvent& event) override { events.push_back(event); }
  std::vector<FlashEvent> events;
};

// What a recorded run must give, whichever environment the tool ran in.
struct Expected {
  std::string run;                  // "<version>_<mode>[_erase-all]"
  std::vector<std::string> envs;    // the transcripts of the run: one per environment
  std::vector<std::string> stages;  // the stage of the tool's lines, each time it changes
  std::vector<float> progress;      // the progress of each "Writing at" line
  std::optional<FlashError> error;  // absent: "Flash complete."
};

const std::vector<std::string> kOnlyPlain = {"no-term"};
const std::vector<std::string> kEveryEnv = {"no-term", "term-xterm", "no-color"};
const std::vector<std::string> kWhole = {"connecting", "writing bootloader", "verifying", "writing partitions",
                                         "verifying",  "writing firmware",   "verifying", "complete"};

std::vector<std::string> erasing_first(std::vector<std::string> stages) {
  stages.insert(stages.begin() + 1, "erasing flash");
  return stages;
}

const std::vector<float> kProgress4 = {50, 100, 100, 7, 15, 23, 30, 38, 46, 53, 61, 69, 76, 84, 92, 100};
const std::vector<float> kProgress5 = {0, 66.7f, 100, 0, 100, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 100};

const FlashError kConnect{"connect_failed", "We couldn't connect to the device.",
                          "Try holding the BOOT button and reconnecting USB."};
const FlashError kUnstable{"unstable_connection", "Unstable USB connection detected.",
                           "Try another USB cable or port."};
const FlashError kVerify{"verify_failed", "The firmware did not verify after writing.",
                         "Flash again; if it fails again, the board's flash may be faulty."};

const std::vector<Expected> kRuns = {
    {"esptool-4.8.1_normal", kOnlyPlain, kWhole, kProgress4, std::nullopt},
    {"esptool-4.8.1_normal_erase-all", kOnlyPlain, erasing_first(kWhole), kProgress4, std::nullopt},
    {"esptool-4.8.1_silent", kOnlyPlain, {"connecting"}, {}, kConnect},
    // Both versions say "Failed to connect to ESP32: Wrong boot mode detected", and the older
    // rule for a failed connection comes first.
    {"esptool-4.8.1_boot-mode", kOnlyPlain, {"connecting"}, {}, kConnect},
    {"esptool-4.8.1_bad-packet", kOnlyPlain, {"connecting"}, {}, kUnstable},
    {"esptool-4.8.1_md5-mismatch", kOnlyPlain, {"connecting", "writing bootloader"}, {50, 100}, kVerify},
    {"esptool-4.8.1_drop", kOnlyPlain, {"connecting", "writing bootloader"}, {50, 100}, kUnstable},
    {"esptool-5.3.1_normal", kEveryEnv, kWhole, kProgress5, std::nullopt},
    {"esptool-5.3.1_normal_erase-all", kOnlyPlain, erasing_first(kWhole), kProgress5, std::nullopt},
    {"esptool-5.3.1_silent", kEveryEnv, {"connecting"}, {}, kConnect},
    {"esptool-5.3.1_boot-mode", kEveryEnv, {"connecting"}, {}, kConnect},
    // The tool resets the board on its way out, so "complete" comes before the failure.
    {"esptool-5.3.1_bad-packet", kEveryEnv, {"connecting", "complete"}, {}, kUnstable},
    {"esptool-5.3.1_md5-mismatch",
     kEveryEnv,
     {"connecting", "writing bootloader", "verifying", "complete"},
     {0, 66.7f, 100},
     kVerify},
    {"esptool-5.3.1_drop", kEveryEnv, {"connecting", "writing bootloader", "complete"}, {0, 66.7f}, kUnstable},
};

// One transcript: a run in one environment.
struct Recorded {
  const Expected* run;
  std::string env;
  std::string name() const { return run->run + "_" + env; }
};

void PrintTo(const Recorded& recorded, std::ostream* os) { *os << recorded.name(); }

std::vector<Recorded> every_transcript() {
  std::vector<Recorded> all;
  for (const Expected& run : kRuns)
    for (const std::string& env : run.envs) all.push_back({&run, env});
  return all;
}

// The images of the recorded runs, at their addresses and of their sizes.
class Transcripts : public ::testing::TestWithParam<Recorded> {
 protected:
  void SetUp() override {
    bundle_ =
        make_bundle(tmp_.path(),
                    R"({"productId":"velmora-classic","chip":"esp32","baudRate":921600,"eraseFirst":false,)"
                    R"("files":[{"path":"bootloader.bin","address":"0x1000"},)"
                    R"({"path":"partition-table.bin","address":"0x8000"},{"path":"app.bin","address":"0x10000"}]})",
                    {{"bootloader.bin", std::string(24576, 'b')},
                     {"partition-table.bin", std::string(3072, 'p')},
                     {"app.bin", std::string(204800, 'a')}});
  }

  // The fake tool prints the transcript's two streams and ends with its exit code.
  std::expected<FlashOutcome, FlashError> replay(const std::string& name) {
    const fs::path base = fs::absolute(fs::path(TRANSCRIPTS_DIR) / name);
    const std::string exit_code = read_file(base.string() + ".exit");
    tool_.scenario("file out " + utf8_from_path(base) + ".stdout\nfile err " + utf8_from_path(base) + ".stderr\nexit " +
                   exit_code);
    sink_.events.clear();
    FlashRequest request{"/dev/ttyUSB0", "velmora-classic", bundle_.string(), false};
    request.flasher = "esptool";
    return detail::run_flash_with(roots_at(tmp_ / "res"), sink_, request, {});
  }

  TempDir tmp_;
  FakeTool tool_{tmp_ / "res"};
  fs::path bundle_;
  RecordingSink sink_;
  FlashRunSurroundings surroundings_{tmp_.path()};
};

// The tool's lines: every event between the two start events and the final one.
std::vector<FlashEvent> tool_lines(const std::vector<FlashEvent>& events) {
  if (events.size() < 3) return {};
  return {events.begin() + 2, events.end() - 1};
}

std::vector<std::string> stage_changes(const std::vector<FlashEvent>& lines) {
  std::vector<std::string> stages;
  for (const FlashEvent& e : lines)
    if (e.stage && (stages.empty() || stages.back() != *e.stage)) stages.push_back(*e.stage);
  return stages;
}

std::vector<float> writing_progress(const std::vector<FlashEvent>& lines) {
  std::vector<float> progress;
  for (const FlashEvent& e : lines)
    if (e.message.starts_with("Writing at ")) progress.push_back(e.progress.value_or(-1));
  return progress;
}

TEST_P(Transcripts, GiveTheirStagesProgressAndRecord) {
  const Expected& run = *GetParam().run;
  const auto result = replay(GetParam().name());
  const std::vector<FlashEvent> lines = tool_lines(sink_.events);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(stage_changes(lines), run.stages);
  EXPECT_EQ(writing_progress(lines), run.progress);
  for (const FlashEvent& e : lines) {
    EXPECT_EQ(e.message.find_first_of("\x1b\r"), std::string::npos) << e.message;
    if (e.progress) {
      EXPECT_EQ(e.progressScope, "image") << e.message;
    }
  }
  if (run.error) {
    EXPECT_EQ(result, std::unexpected(*run.error));
    EXPECT_EQ(sink_.events.back(), (FlashEvent{"error", run.error->message, "error", std::nullopt, std::nullopt}));
  } else {
    EXPECT_EQ(result, (FlashOutcome{true, "Flash complete."}));
    EXPECT_EQ(sink_.events.back(), (FlashEvent{"info", "Flash complete.", "complete", 100.0f, "flash"}));
  }
}

// Each transcript is a test of its own, named after its files.
INSTANTIATE_TEST_SUITE_P(Recorded, Transcripts, ::testing::ValuesIn(every_transcript()),
                         [](const ::testing::TestParamInfo<Recorded>& param) {
                           std::string name = param.param.name();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace velmora::testing
