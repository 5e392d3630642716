#include "flash/tool/output.hpp"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

// A bootloader at 0x1000 (8 KiB), a partition table at 0x8000 (3 KiB) and an application at
// 0x10000 (192 KiB), as a three-image plan gives them.
ToolInvocation three_images() {
  FlashPlan plan;
  plan.images = {{0x1000, "/w/bootloader.bin", "writing bootloader", 0x2000},
                 {0x8000, "/w/partition-table.bin", "writing partitions", 0xc00},
                 {0x10000, "/w/app.bin", "writing firmware", 0x30000}};
  return build_invocation("esptool.exe", plan, "/dev/ttyUSB0");
}

TEST(StageDetection, ReadsTheStageOfEachLineTheToolPrints) {
  struct Case {
    const char* line;
    std::optional<std::string> stage;
  };
  const Case cases[] = {
      {"Serial port /dev/ttyUSB0", std::nullopt},
      {"Connecting....", "connecting"},
      {"Chip is esp32s3 (revision v0.2)", std::nullopt},
      {"Erasing flash (this may take a while)...", "erasing flash"},
      {"Chip erase completed successfully in 7.1s", std::nullopt},
      {"Compressed 8192 bytes to 5120...", std::nullopt},
      {"Writing at 0x00001000... (100 %)", "writing bootloader"},
      {"Wrote 8192 bytes (5120 compressed) at 0x00001000 in 0.2 seconds (effective 327.5 kbit/s)...", std::nullopt},
      {"Hash of data verified.", "verifying"},
      {"Writing at 0x00008000... (100 %)", "writing partitions"},
      {"Writing at 0x00010000... (6 %)", "writing firmware"},
      {"Verifying just-written flash...", "verifying"},
      {"Leaving...", std::nullopt},
      {"Hard resetting via RTS pin...", "complete"},
      // esptool 5.
      {"Erasing flash memory (this may take a while)...", "erasing flash"},
      {"Writing 'bootloader.bin' at 0x00001000...", std::nullopt},
      {"Flash will be erased from 0x00001000 to 0x00002fff...", std::nullopt},
      {"Writing at 0x00001000 [                              ]   0.0% 0/8192 bytes... ", "writing bootloader"},
      {"Verifying written data...", "verifying"},
      // Rules in order, on the lower-cased line, as plain substrings.
      {"Reconnecting after a reset", "connecting"},
      {"Connecting... Writing at 0x00001000", "connecting"},
      {"ERASING REGION", "erasing flash"},
      {"writing at 0x00008000 (42%)", "writing partitions"},
      {"WRITING AT 0X00008000", "writing partitions"},
      {"", std::nullopt},
  };
  const auto invocation = three_images();
  for (const auto& c : cases) EXPECT_EQ(detect_stage(c.line, invocation), c.stage) << c.line;
}

// The tool names the address it has reached, so only an image's first block carries the
// image's own address; later blocks fall back to the image whose range holds the address.
TEST(StageDetection, LaterBlocksOfAnImageKeepItsStage) {
  struct Case {
    const char* line;
    const char* stage;
  };
  const Case cases[] = {
      {"Writing at 0x00001400... (12 %)", "writing bootloader"},
      {"Writing at 0x00002fff... (99 %)", "writing bootloader"},
      // Just past an image's end: esptool 5 ends each image with the address reached.
      {"Writing at 0x00003000 [==============================] 100.0% 8192/8192 bytes... ", "writing bootloader"},
      {"Writing at 0x00003001... (100 %)", "writing firmware"},
      {"Writing at 0x00008b00... (90 %)", "writing partitions"},
      {"Writing at 0x00008c00 [==============================] 100.0% 3072/3072 bytes... ", "writing partitions"},
      {"Writing at 0x00200000... (3 %)", "writing firmware"},  // beyond every image
      {"Writing at 0x1000 (10%)", "writing bootloader"},       // short form: no key, but in range
      {"Writing at  0x1400", "writing bootloader"},
      {"Writing at 0x", "writing firmware"},
      {"Writing at 0xffffffffffffffffff", "writing firmware"},  // too large to be an address
      {"Writing at address 0x00001400", "writing firmware"},    // not right after "writing at"
  };
  const auto invocation = three_images();
  for (const auto& c : cases) EXPECT_EQ(detect_stage(c.line, invocation), c.stage) << c.line;
}

// Where images overlap: a stage-map key first, then the image that holds the address, and only
// then the image that ends there.
TEST(StageDetection, WhereImagesOverlapTheKeyThenTheHolderDecide) {
  struct Case {
    std::vector<FlashImage> images;
    const char* line;
    const char* stage;
  };
  // A bootloader image large enough to cover the partition table's address.
  const std::vector<FlashImage> covering = {{0x0, "/w/bootloader.bin", "writing bootloader", 0x10000},
                                            {0x8000, "/w/partitions.bin", "writing partitions", 0xc00}};
  // A partition table that starts inside the bootloader and goes on past its end.
  const std::vector<FlashImage> past_end = {{0x1000, "/w/bootloader.bin", "writing bootloader", 0x1000},
                                            {0x1800, "/w/partitions.bin", "writing partitions", 0x1000}};
  const Case cases[] = {
      {covering, "Writing at 0x00008000... (100 %)", "writing partitions"},
      {covering, "Writing at 0x00008400... (100 %)", "writing bootloader"},
      {past_end, "Writing at 0x00002000 [===] 100.0% 4096/4096 bytes...", "writing partitions"},
      {past_end, "Writing at 0x00002800 [===] 100.0% 4096/4096 bytes...", "writing partitions"},
  };
  for (const Case& c : cases) {
    FlashPlan plan;
    plan.images = c.images;
    EXPECT_EQ(detect_stage(c.line, build_invocation("esptool.exe", plan, "/dev/ttyUSB0")), c.stage) << c.line;
  }
}

TEST(ProgressExtraction, ReadsThePercentageOfWritingLines) {
  struct Case {
    const char* line;
    std::optional<float> progress;
  };
  const Case cases[] = {
      {"Writing at 0x00001000... (100 %)", 100.0f},  // the real tool puts a blank before "%"
      {"Writing at 0x00010000... (42%)", 42.0f},
      {"Writing at 0x1000 (10%)", 10.0f},
      {"Writing at 0x00010000... (10%) then (20 %)", 20.0f},  // the last percentage after the address
      {"Writing at 0x00010000... (150 %)", 150.0f},           // passed on unclamped
      {"Writing at 0x00010000... (007%)", 7.0f},
      {"Writing at 0xABCdef\r(5%)", 5.0f},
      {"Flash params: Writing at 0x00010000... (64 %) done", 64.0f},
      {"writing at 0x00001000 (42%)", std::nullopt},  // case-sensitive
      {"Writing at 0x00001000... (42  %)", std::nullopt},
      {"Writing at 0x00001000... (4.5%)", std::nullopt},
      {"Writing at 0x00001000... 42%", std::nullopt},
      {"Writing at 0x (42%)", std::nullopt},
      {"Writing at 0xg (42%)", std::nullopt},
      {"Wrote 8192 bytes (5120 compressed) at 0x00001000 (100%)", std::nullopt},
      {"Hash of data verified.", std::nullopt},
      {"Writing at 0x00001000 (1000000000000000000000000000000000000000000%)", std::nullopt},  // no float holds it
      // esptool 5: a bar, then the percentage with one decimal.
      {"Writing at 0x00010000 [=====>                       ]  42.3% 16384/204800 bytes... ", 42.3f},
      {"Writing at 0x00001000 [                              ]   0.0% 0/24576 bytes... ", 0.0f},
      {"Writing at 0x00042000 [==============================] 100.0% 204800/204800 bytes... ", 100.0f},
      {"Writing at 0x00010000 [==>]7%", 7.0f},
      {"Writing at 0x00010000 [==>  42.3% 16384/204800 bytes", std::nullopt},  // the bar never closes
      {"writing at 0x00010000 [==>  ]  42.3%", std::nullopt},
      {"Writing 'app.bin' at 0x00010000...", std::nullopt},
      {"Wrote 204800 bytes at 0x00010000 in 0.4 seconds (3998.5 kbit/s).", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_progress(c.line), c.progress) << c.line;
}

TEST(ProgressExtraction, ATenMegabyteLineIsSearchedWithoutTrouble) {
  std::string line = "Writing at 0x00001000... ";
  line.append(10u << 20, '(');
  EXPECT_EQ(extract_progress(line), std::nullopt);
  line += "(77 %)";
  EXPECT_EQ(extract_progress(line), 77.0f);
}

}  // namespace
}  // namespace velmora::testing
