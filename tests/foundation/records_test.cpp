/*
 * Pins the exact JSON text that flash errors, events, outcomes, products, ports and bundles turn
 * into. Single records go through to_json_text, and lists go through to_json followed by
 * dump_json. The results are compared as strings, so key order, spacing and number format count as
 * much as the values. An event can take either path, and one test holds the two to the same
 * output. Other tests cover text that is not valid UTF-8 and numbers that JSON has no form for.
 */
#include <gtest/gtest.h>

#include "records/records.hpp"

namespace velmora::testing {
namespace {

TEST(Records, WriteExactlyTheirKeysInTableOrderWithNullForAbsentValues) {
  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // An absent value keeps its key and reads null, and two products with the same id are both
  // written, in the order given. Integers come out in decimal: vid 0x10C4 reads 4292 and pid
  // 0xEA60 reads 60000. Progress is a float, and 42.1f widened to a double would read about
  // 42.099998, so the expected 42.1 needs the shortest digits that give the same float back.
  const std::vector<Case> cases = {
      {"error with help", to_json_text(FlashError{"boot_mode", "Device is in the wrong boot mode.", "Hold BOOT."}),
       R"({"code":"boot_mode","message":"Device is in the wrong boot mode.","help":"Hold BOOT."})"},
      {"error without help", to_json_text(FlashError{"flash_pipe_failed", "Unable to read flashing tool output.", {}}),
       R"({"code":"flash_pipe_failed","message":"Unable to read flashing tool output.","help":null})"},
      {"bare event", to_json_text(FlashEvent{"info", "", {}, {}, {}}),
       R"({"level":"info","message":"","stage":null,"progress":null,"progressScope":null})"},
      {"whole progress keeps a fraction part",
       to_json_text(FlashEvent{"info", "Flash complete.", "complete", 100.0f, "flash"}),
       R"({"level":"info","message":"Flash complete.","stage":"complete","progress":100.0,"progressScope":"flash"})"},
      {"fractional progress as the float reads", to_json_text(FlashEvent{"info", "x", {}, 42.1f, {}}),
       R"({"level":"info","message":"x","stage":null,"progress":42.1,"progressScope":null})"},
      {"product", to_json_text(ProductSummary{"velmora-s3", "Velmora S3"}),
       R"({"id":"velmora-s3","displayName":"Velmora S3"})"},
      {"usb port", to_json_text(SerialDeviceInfo{"/dev/ttyUSB0", "USB to UART bridge", "usb", 0x10C4, 0xEA60}),
       R"({"name":"/dev/ttyUSB0","description":"USB to UART bridge","portType":"usb","vid":4292,"pid":60000})"},
      {"other port", to_json_text(SerialDeviceInfo{"/dev/ttyS0", {}, "unknown", {}, {}}),
       R"({"name":"/dev/ttyS0","description":null,"portType":"unknown","vid":null,"pid":null})"},
      {"bundle", to_json_text(FirmwareBundleInfo{"p", "vx1", "P", false}),
       R"({"productId":"p","chip":"vx1","displayName":"P","eraseFirst":false,"app":null})"},
      {"outcome", to_json_text(FlashOutcome{true, "Flash complete."}),
       R"({"success":true,"message":"Flash complete.","boot":{"state":"skipped","version":null,"lines":[]},)"
       R"("chip":null,"mac":null,"durationSeconds":0.0,"resetByHand":false,"installed":null,"installing":null})"},
      {"outcome of a started board",
       to_json_text(FlashOutcome{true, "Flash complete.", BootRecord{"started", "1.5.0", {"I (1) boot: x"}}, "ESP32-S3",
                                 "11:22:33:44:55:66", 2.5, true, AppIdentity{std::nullopt, std::nullopt},
                                 AppIdentity{"p", "1.5.0"}}),
       R"({"success":true,"message":"Flash complete.","boot":{"state":"started","version":"1.5.0",)"
       R"("lines":["I (1) boot: x"]},"chip":"ESP32-S3","mac":"11:22:33:44:55:66","durationSeconds":2.5,)"
       R"("resetByHand":true,"installed":{"project":null,"version":null},)"
       R"("installing":{"project":"p","version":"1.5.0"}})"},
      {"list", dump_json(to_json(std::vector<ProductSummary>{{"a", "A"}, {"a", "B"}})),
       R"([{"id":"a","displayName":"A"},{"id":"a","displayName":"B"}])"},
      {"empty list", dump_json(to_json(std::vector<SerialDeviceInfo>{})), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

TEST(Records, InvalidUtf8IsReplacedInsteadOfFailing) {
  // 0xFF and 0xFE can never occur in UTF-8. Each gets its own U+FFFD, so two bad bytes give EF BF
  // BD twice, and the text around them stays.
  const FlashEvent event{"info", std::string("bad \xff\xfe byte"), {}, {}, {}};
  EXPECT_EQ(to_json_text(event),
            "{\"level\":\"info\",\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\",\"stage\":null,"
            "\"progress\":null,\"progressScope\":null}");
  // A lone 0xC3 starts a two-byte character that the end of the string cuts off. It becomes one
  // U+FFFD, and the valid bytes before it are kept.
  const SerialDeviceInfo port{std::string("/dev/tty\xC3"), {}, "unknown", {}, {}};
  EXPECT_NE(to_json_text(port).find("/dev/tty\xEF\xBF\xBD"), std::string::npos);
}

TEST(Records, DirectEventWriterMatchesTheGeneralOne) {
  // These are inputs where two writers could easily drift apart: escapes and control characters,
  // broken UTF-8, characters of up to four bytes, negative zero, very large floats and NaN.
  const std::vector<FlashEvent> events = {
      {"info", "Writing at 0x00010000... (42 %)", "writing firmware", 42.0f, "image"},
      {"error", "quote \" backslash \\ slash / tab \t cr \r nl \n bell \x07 del \x7f", {}, {}, {}},
      {"info", "\xff\xfe broken \xC3", "", 0.0f, {}},
      {"info", "ünï 𝄞 \u2028", "writing bootloader", 100.0f, {}},
      {"info", "", {}, -5.0f, {}},
      {"info", "x", {}, 42.5f, {}},
      {"info", "x", {}, 0.1f, {}},
      {"info", "x", {}, 1e20f, {}},
      {"info", "x", {}, 99999999999999.0f, {}},
      {"info", "x", {}, -0.0f, {}},
      {"info", "x", {}, std::numeric_limits<float>::quiet_NaN(), {}},
  };
  // Equality shows only that the two writers agree. A mistake made by both would pass here, and
  // the fixed texts in the other tests are what would catch it.
  for (const auto& e : events) EXPECT_EQ(to_json_text(e), dump_json(to_json(e))) << e.message;
}

TEST(Records, NumbersThatJsonCannotHoldBecomeNull) {
  EXPECT_EQ(to_json_text(FlashEvent{"info", "m", {}, std::numeric_limits<float>::infinity(), {}}),
            R"({"level":"info","message":"m","stage":null,"progress":null,"progressScope":null})");
  // Finite progress outside 0 to 100 is written as it is, neither clamped nor turned into null.
  // Only a value without a JSON form, such as infinity, loses its number.
  EXPECT_EQ(to_json_text(FlashEvent{"info", "m", {}, 150.0f, {}}),
            R"({"level":"info","message":"m","stage":null,"progress":150.0,"progressScope":null})");
  EXPECT_EQ(to_json_text(FlashEvent{"info", "m", {}, -5.0f, {}}),
            R"({"level":"info","message":"m","stage":null,"progress":-5.0,"progressScope":null})");
}

}  // namespace
}  // namespace velmora::testing
