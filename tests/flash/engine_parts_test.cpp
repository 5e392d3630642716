// The built-in engine's pieces that need no board: the chip table, the image header patch, the
// payload (MD5 and compression) and the bar's weights.

#include <esp_loader.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "flash/builtin/chips.hpp"
#include "flash/builtin/image_header.hpp"
#include "flash/builtin/image_payload.hpp"
#include "flash/builtin/sha256.hpp"
#include "flash/progress.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits per byte with the leading zero kept, so 0x0A gives "0a" and a 32-byte digest is 64
// characters long, as the expected strings are.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Room for two digits and the terminating zero that snprintf writes.
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Looks each chip up twice, by manifest spelling and by the library's target number. The last two
// rows show that case, surrounding spaces, "-" and "_" do not count in a manifest name.
TEST(ChipTable, NamesOffsetsAndTargetsOfTheChipsTheEngineFlashes) {
  struct Case {
    const char* manifest;
    const char* name;
    const char* display;
    int target;
    std::uint32_t bootloader;
  };
  const Case cases[] = {
      {"esp32", "esp32", "ESP32", ESP32_CHIP, 0x1000},
      {"esp32s2", "esp32s2", "ESP32-S2", ESP32S2_CHIP, 0x1000},
      {"esp32s3", "esp32s3", "ESP32-S3", ESP32S3_CHIP, 0x0},
      {"esp32c2", "esp32c2", "ESP32-C2", ESP32C2_CHIP, 0x0},
      {"esp32c3", "esp32c3", "ESP32-C3", ESP32C3_CHIP, 0x0},
      {"esp32c6", "esp32c6", "ESP32-C6", ESP32C6_CHIP, 0x0},
      {"esp32h2", "esp32h2", "ESP32-H2", ESP32H2_CHIP, 0x0},
      {"esp32p4", "esp32p4", "ESP32-P4", ESP32P4_CHIP, 0x2000},
      // How people write them in manifests.
      {" ESP32-S3 ", "esp32s3", "ESP32-S3", ESP32S3_CHIP, 0x0},
      {"esp32_c3", "esp32c3", "ESP32-C3", ESP32C3_CHIP, 0x0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    const ChipInfo* chip = find_chip(c.manifest);
    // Must stop here on a null result, because the next lines read through the pointer.
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->name, c.name);
    EXPECT_EQ(chip->display, c.display);
    EXPECT_EQ(chip->target, c.target);
    EXPECT_EQ(chip->bootloader_offset, c.bootloader);
    // Compares addresses, so both lookups have to return the same table entry and not merely an
    // equal one.
    EXPECT_EQ(chip_for_target(c.target), chip);
  }
}

// An unknown chip is a null pointer from either lookup. "esp32s3x" shows that the whole name has
// to match, not just its beginning.
TEST(ChipTable, ChipsWithoutTheFactsTheEngineNeedsAreNotFlashed) {
  // The library knows the C5, C61 and ESP8266, but not their header codes; "vx-s3" is no chip.
  for (const char* name : {"esp8266", "esp32c5", "esp32c61", "vx-s3", "", "esp32s3x"})
    EXPECT_EQ(find_chip(name), nullptr) << name;
  for (int target : {ESP8266_CHIP, ESP32C5_CHIP, ESP32C61_CHIP, ESP_UNKNOWN_CHIP})
    EXPECT_EQ(chip_for_target(target), nullptr) << target;
  // The names come in the table's order, so adding or moving a chip changes this string.
  EXPECT_EQ(supported_chip_names(), "esp32, esp32s2, esp32s3, esp32c2, esp32c3, esp32c6, esp32h2, esp32p4");
}

TEST(Sha256, MatchesTheStandardsTestVectors) {
  const std::string abc = "abc";
  const std::string million(1000000, 'a');
  Bytes cycle;
  // 768 bytes holding each byte value three times. That is exactly 12 blocks of 64, so the padding
  // has to go into a block of its own.
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) cycle.push_back(static_cast<std::uint8_t>(b));
  const struct {
    Bytes input;
    const char* digest;
  } cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Bytes(abc.begin(), abc.end()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Bytes(million.begin(), million.end()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {cycle, "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(hex(whole.finish()), c.digest);
    // The same in uneven pieces, as images are read.
    Sha256 pieces;
    // 37 does not divide the 64-byte block, so pieces straddle block borders and update has to
    // carry a partial block over. The 768-byte input gives 20 full pieces and a last one of 28
    // bytes. For the empty input the loop does not run, and finish has to work without any update.
    for (std::size_t at = 0; at < c.input.size(); at += 37)
      pieces.update(std::span(c.input).subspan(at, std::min<std::size_t>(37, c.input.size() - at)));
    EXPECT_EQ(hex(pieces.finish()), c.digest);
  }
}

// The high half of byte 3 is the size and the low half the frequency: 8MB is 3 and 80m is F on the
// esp32s3, giving 0x3F. Frequency codes belong to the chip: F means 60m on the esp32c2 and 48m on
// the esp32h2, while the esp32c6 has code 0 for both 80m and 40m.
TEST(HeaderSettings, TheHeaderBytesOfThePlansSettingsPerChip) {
  struct Case {
    const char* chip;
    const char* mode;
    const char* freq;
    const char* size;
    std::uint8_t byte2, byte3;  // from a header holding qio (0) and 0x21 (4MB, 26m)
  };
  const Case cases[] = {
      {"esp32s3", "dio", "80m", "8MB", 0x02, 0x3F},  // the example every reader checks first
      {"esp32", "qout", "40m", "1MB", 0x01, 0x00},
      {"esp32c3", "dout", "20m", "128MB", 0x03, 0x72},
      {"esp32c2", "dio", "60m", "2MB", 0x02, 0x1F},
      {"esp32c2", "dio", "15m", "2MB", 0x02, 0x12},
      {"esp32c6", "dio", "80m", "4MB", 0x02, 0x20},
      {"esp32c6", "dio", "40m", "4MB", 0x02, 0x20},
      {"esp32h2", "qio", "48m", "16MB", 0x00, 0x4F},
      {"esp32h2", "qio", "12m", "32MB", 0x00, 0x52},
      // "keep" keeps each field of the header as it is.
      {"esp32s3", "keep", "80m", "keep", 0x00, 0x2F},
      {"esp32s3", "dio", "keep", "keep", 0x02, 0x21},
      {"esp32s3", "keep", "keep", "16MB", 0x00, 0x41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + " " + c.mode + " " + c.freq + " " + c.size);
    auto settings = header_settings(*find_chip(c.chip), c.mode, c.freq, c.size);
    ASSERT_TRUE(settings) << settings.error();
    // Starting from 0x21 makes a kept field visible: with the size kept and 80m set, the 2 stays
    // and the 1 becomes F, giving 0x2F. No detected size is passed, as none of these rows asks for
    // "detect".
    const auto bytes = patched_header_bytes(0x00, 0x21, *settings, std::nullopt);
    EXPECT_EQ(bytes[0], c.byte2);
    EXPECT_EQ(bytes[1], c.byte3);
  }
}

TEST(HeaderSettings, DetectTakesTheBoardsSizeAndBadValuesAreNamed) {
  auto detect = header_settings(*find_chip("esp32"), "dio", "40m", "detect");
  ASSERT_TRUE(detect);
  // The detected 8MB supplies the high half, 3, and 40m supplies the low half, 0.
  EXPECT_EQ(patched_header_bytes(0, 0, *detect, flash_size_code("8MB"))[1], 0x30);
  EXPECT_EQ(patched_header_bytes(0, 0x20, *detect, std::nullopt)[1], 0x20);  // nothing detected: kept

  struct Bad {
    const char* chip;
    const char* mode;
    const char* freq;
    const char* size;
    const char* says;
  };
  // The text is searched for within the error, so a row may give just the part that matters. The
  // esp32c2 and esp32c6 rows check that the frequencies listed are those of the chip at hand,
  // since 80m is valid on one and not on the other.
  const Bad bad[] = {
      {"esp32", "fast", "40m", "4MB", "flashMode \"fast\" is not one of qio, qout, dio, dout or keep."},
      {"esp32", "", "40m", "4MB", "flashMode \"\""},
      {"esp32c2", "dio", "80m", "4MB", "flashFreq \"80m\" is not one the esp32c2 takes: 60m, 30m, 20m, 15m or keep."},
      {"esp32c6", "dio", "26m", "4MB", "the esp32c6 takes: 80m, 40m, 20m or keep."},
      {"esp32", "dio", "40m", "5MB", "flashSize \"5MB\" is not one of 1MB to 128MB, detect or keep."},
      {"esp32", "dio", "40m", "512KB", "flashSize \"512KB\""},
  };
  for (const Bad& b : bad) {
    auto settings = header_settings(*find_chip(b.chip), b.mode, b.freq, b.size);
    // The error may be read only when there is no value, so a row that is wrongly accepted has to
    // stop here.
    ASSERT_FALSE(settings) << b.says;
    EXPECT_NE(settings.error().find(b.says), std::string::npos) << settings.error();
  }
}

// An application image as the chip's tools build it: the 24-byte header, `segments` segments of
// the given sizes, the checksum byte where the offset reaches 15 mod 16, and with `hash` a
// SHA-256 of everything before it.
Bytes app_image(const std::vector<std::uint32_t>& segments, bool hash) {
  // Byte 0 marks an image, byte 1 is the segment count, and bytes 2 and 3 hold the flash settings
  // that the patch rewrites.
  Bytes image = {0xE9, static_cast<std::uint8_t>(segments.size()), 0x00, 0x21, 0x00, 0x00, 0x38, 0x40};
  image.resize(24, 0);
  // Tells the patch whether a digest follows the checksum byte.
  image[23] = hash ? 1 : 0;
  // Runs on across segments and wraps from 255 to 0, so the data varies along the image and a
  // shifted or overwritten byte shows up in a comparison.
  std::uint8_t next = 1;
  for (std::uint32_t size : segments) {
    for (int i = 0; i < 4; ++i) image.push_back(0x11);
    // The length is little-endian: 100 is stored as 64 00 00 00 in hex. With four filler bytes
    // before it, the first segment's length starts at offset 28.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (std::uint32_t i = 0; i < size; ++i) image.push_back(next++);
  }
  while (image.size() % 16 != 15) image.push_back(0);
  // For segments of 100 and 64 bytes the data ends at 24 + 108 + 72 = 204, three zeros bring it to
  // 207, and this byte makes 208. The total is always a multiple of 16, and the 32-byte digest
  // keeps it so.
  image.push_back(0xAB);  // the checksum byte; the patch never touches it
  // Has to come after the checksum byte, because the digest covers that byte too.
  if (hash) {
    Sha256 sha;
    sha.update(image);
    const auto digest = sha.finish();
    image.insert(image.end(), digest.begin(), digest.end());
  }
  return image;
}

struct PatchedImage {
  PatchResult result;
  Bytes bytes;
};

// Runs an image through a real file and an ImageSource, as patch_image_header works on a source.
// The bytes returned are read back through that same source after the patch, so they are what a
// later reader of it would get. The default settings encode to 0x02 and 0x3F on the chips whose
// bytes are checked here.
PatchedImage patch(const Bytes& image, const char* chip, std::uint32_t address, bool secure = false,
                   const char* mode = "dio", const char* freq = "80m", const char* size = "8MB") {
  TempDir dir;
  write_file(dir / "image.bin", std::string(image.begin(), image.end()));
  auto source = ImageSource::open((dir / "image.bin").string());
  EXPECT_TRUE(source);
  const ChipInfo& info = *find_chip(chip);
  auto result =
      patch_image_header(*source, address, info, *header_settings(info, mode, freq, size), std::nullopt, secure);
  EXPECT_TRUE(result);
  // The source may pad, but images from app_image already have a length divisible by 4, so this
  // equals the input's size and the two can be compared directly.
  Bytes out(source->padded_size());
  EXPECT_TRUE(source->read(0, out));
  return {*result, out};
}

// The patch needs an image marker, the chip's bootloader address, no secure boot and at least one
// setting that is not "keep". Each case after the first two takes away one of these, or asks for
// what is already there.
TEST(HeaderPatch, PatchesOnlyABootImageAtTheChipsBootloaderOffset) {
  const Bytes image = app_image({100, 64}, false);
  const PatchedImage s3 = patch(image, "esp32s3", 0x0);
  EXPECT_EQ(s3.result, PatchResult::patched);
  EXPECT_EQ(s3.bytes[2], 0x02);
  EXPECT_EQ(s3.bytes[3], 0x3F);
  // Only the two bytes change.
  Bytes expected = image;
  expected[2] = 0x02;
  expected[3] = 0x3F;
  EXPECT_EQ(s3.bytes, expected);

  // The same bytes are patched at 0x1000 on the esp32, so it is the pairing of chip and address
  // that decides.
  EXPECT_EQ(patch(image, "esp32", 0x1000).result, PatchResult::patched);
  struct Untouched {
    const char* why;
    const char* chip;
    std::uint32_t address;
    bool secure;
    const char* mode;
    const char* freq;
    const char* size;
  };
  // Each row must give not_applicable and also leave the bytes alone; checking the result by
  // itself would miss a patch that was written but not reported.
  const Untouched untouched[] = {
      {"another offset", "esp32s3", 0x10000, false, "dio", "80m", "8MB"},
      {"the ESP32's bootloader is at 0x1000", "esp32", 0x0, false, "dio", "80m", "8MB"},
      {"secure boot", "esp32s3", 0x0, true, "dio", "80m", "8MB"},
      {"everything kept", "esp32s3", 0x0, false, "keep", "keep", "keep"},
  };
  for (const Untouched& u : untouched) {
    const PatchedImage p = patch(image, u.chip, u.address, u.secure, u.mode, u.freq, u.size);
    EXPECT_EQ(p.result, PatchResult::not_applicable) << u.why;
    EXPECT_EQ(p.bytes, image) << u.why;
  }
  Bytes not_an_image = image;
  // One bit off the marker 0xE9, so the data is no longer taken for an image.
  not_an_image[0] = 0xE8;
  EXPECT_EQ(patch(not_an_image, "esp32s3", 0x0).bytes, not_an_image);
  // Settings the header already holds change nothing.
  Bytes same = image;
  // These are the codes of the default dio and 8MB at 80m, so there is nothing to write and the
  // result is unchanged rather than patched.
  same[2] = 0x02;
  same[3] = 0x3F;
  EXPECT_EQ(patch(same, "esp32s3", 0x0).result, PatchResult::unchanged);
}

// Byte 3 goes from 0x21 to 0x3F, so the digest built into the image no longer fits. The patch has
// to write the settings first and then hash everything before the digest again.
TEST(HeaderPatch, RecomputesTheAppendedDigestOverThePatchedImage) {
  const Bytes image = app_image({100, 3, 250}, true);
  const PatchedImage p = patch(image, "esp32c3", 0x0);
  ASSERT_EQ(p.result, PatchResult::patched_with_digest);
  ASSERT_EQ(p.bytes.size(), image.size());
  // The digest is the last 32 bytes. Here the image is 448 bytes long, so it starts at 416.
  const std::size_t digest_at = image.size() - 32;
  Sha256 sha;
  // Hashes the patched bytes and not the input, so a digest left as it was would fail the
  // comparison.
  sha.update(std::span(p.bytes).first(digest_at));
  const auto digest = sha.finish();
  EXPECT_EQ(Bytes(p.bytes.begin() + static_cast<std::ptrdiff_t>(digest_at), p.bytes.end()),
            Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(p.bytes[3], 0x3F);
  // Everything else, the checksum byte included, is the image's own.
  for (std::size_t i = 4; i < digest_at; ++i) ASSERT_EQ(p.bytes[i], image[i]) << i;
}

// The digest's place is found by walking the segments, so a length that cannot be right makes the
// patch give up before writing anything, the two settings bytes included.
TEST(HeaderPatch, AHeaderWhoseSegmentsRunPastTheEndIsLeftAlone) {
  Bytes image = app_image({100}, true);
  // Changes the low length byte from 100 to 255. The segment would then end at 24 + 8 + 255 = 287,
  // while the file has 176 bytes.
  image[28] = 0xFF;  // the first segment's length now reaches far past the file
  const PatchedImage p = patch(image, "esp32s3", 0x0);
  EXPECT_EQ(p.result, PatchResult::malformed);
  EXPECT_EQ(p.bytes, image);
}

// What the board would hold after inflating the payload.
Bytes inflate_all(const Bytes& stream, std::size_t size) {
  Bytes out(size);
  // In and out: zlib reads the buffer's capacity from it and stores the number of bytes written,
  // which the resize below then trims to.
  uLongf length = static_cast<uLongf>(size);
  EXPECT_EQ(uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
  out.resize(length);
  return out;
}

// The second argument of prepare_payload says whether the loader can inflate. Compression needs
// both that and a stream shorter than the image, while the MD5 is taken over the padded bytes in
// either case.
TEST(ImagePayload, PaddedWithFFCompressedOnlyWhenSmallerAndHashed) {
  TempDir dir;
  write_file(dir / "abc.bin", "abc");
  auto abc = ImageSource::open((dir / "abc.bin").string());
  ASSERT_TRUE(abc);
  // Three bytes are rounded up to a multiple of four.
  EXPECT_EQ(abc->padded_size(), 4u);
  auto small = prepare_payload(*abc, true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->md5, "c0264f6955ce659ec518ac7b5de94954");  // of "abc\xff"
  EXPECT_FALSE(small->compressed) << "a zlib stream of 4 bytes is longer than they are";

  write_file(dir / "empty.bin", "");
  auto empty = ImageSource::open((dir / "empty.bin").string());
  // The MD5 of no bytes at all: an empty image stays empty and gets no padding.
  EXPECT_EQ(prepare_payload(*empty, true)->md5, "d41d8cd98f00b204e9800998ecf8427e");

  // 300 KiB of a repeating pattern: compressed, and the stream inflates to the image.
  std::string pattern;
  // The two extra bytes leave the length two past a multiple of four, so the padding is exercised
  // as well: 307202 bytes become 307204.
  for (int i = 0; i < 300 * 1024 + 2; ++i) pattern.push_back(static_cast<char>("firmware"[i % 8]));
  write_file(dir / "app.bin", pattern);
  auto app = ImageSource::open((dir / "app.bin").string());
  auto payload = prepare_payload(*app, true);
  ASSERT_TRUE(payload && payload->compressed);
  EXPECT_LT(payload->compressed->size(), pattern.size() / 10);
  Bytes padded(pattern.begin(), pattern.end());
  padded.push_back(0xFF);
  padded.push_back(0xFF);
  // The 16 spare bytes let a stream that inflates slightly too long show up as a length difference
  // instead of a zlib error.
  EXPECT_EQ(inflate_all(*payload->compressed, padded.size() + 16), padded);
  EXPECT_FALSE(prepare_payload(*app, false)->compressed) << "a loader without an inflater gets the image as it is";

  // Random bytes do not compress: they go as they are, and nothing of the attempt is kept.
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 200 * 1024; ++i) noise.push_back(static_cast<char>(random()));
  write_file(dir / "noise.bin", noise);
  auto raw = prepare_payload(*ImageSource::open((dir / "noise.bin").string()), true);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->compressed);
}

// The bar's total is the erase weight plus the image sizes. It remembers the furthest point
// reached, so these calls depend on their order.
TEST(FlashProgress, ErasePlusImagesWeightedByBytesOnlyForward) {
  const std::uint64_t mb = 1024 * 1024;
  // An erase counts as a quarter of the flash size, 1 MB for 4 MB, and as nothing when there is
  // none.
  EXPECT_EQ(FlashProgress::erase_weight(true, 4 * mb), mb);
  EXPECT_EQ(FlashProgress::erase_weight(false, 4 * mb), 0u);

  // The total is 1 + 1 + 2 = 4 MB. The erase is 25%, half of the first image adds 12.5, and 1 MB
  // of the second reaches 3 of 4, or 75%.
  FlashProgress bar(mb, {mb, 2 * mb});
  EXPECT_FLOAT_EQ(bar.after_erase(), 25.0f);
  EXPECT_FLOAT_EQ(bar.during_image(0, mb / 2), 37.5f);
  EXPECT_FLOAT_EQ(bar.during_image(0, mb), 50.0f);
  EXPECT_FLOAT_EQ(bar.during_image(1, 0), 50.0f);
  EXPECT_FLOAT_EQ(bar.during_image(1, mb), 75.0f);
  // A block sent again after a retry, or a count past the image's end, never moves it back or
  // beyond.
  EXPECT_FLOAT_EQ(bar.during_image(1, mb / 2), 75.0f);
  // The count is capped at the image's 1 MB, which would be 50%, and the bar stays at the 75%
  // already reached.
  EXPECT_FLOAT_EQ(bar.during_image(0, 10 * mb), 75.0f);
  EXPECT_FLOAT_EQ(bar.during_image(1, 10 * mb), 100.0f);

  // With no work the total is zero, so the bar is full at once instead of dividing by zero.
  FlashProgress nothing(0, {});
  EXPECT_FLOAT_EQ(nothing.after_erase(), 100.0f);
  // Without an erase the bar starts at 0, and 2 of 4 bytes make 50%.
  FlashProgress no_erase(0, {4});
  EXPECT_FLOAT_EQ(no_erase.after_erase(), 0.0f);
  EXPECT_FLOAT_EQ(no_erase.during_image(0, 2), 50.0f);
}

}  // namespace
}  // namespace velmora::testing
