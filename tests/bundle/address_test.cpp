// Flash addresses as manifests write them.
#include <string>

#include <gtest/gtest.h>

#include "bundle/address.hpp"

namespace velmora::testing {
namespace {

// Runs parse_address over two tables and compares the value, or the error text word for word. The
// three texts stand for no digits at all, a wrong character and a value above 32 bits.
constexpr const char* empty = "cannot parse integer from empty string";
constexpr const char* bad_digit = "invalid digit found in string";
constexpr const char* too_large = "number too large to fit in target type";

TEST(ParseAddress, AcceptsHexWithOrWithoutPrefix) {
  // Digits are hex even without a prefix, so 1000 gives 0x1000. The last row has 20 digits yet
  // fits, because leading zeros add nothing.
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"0x1000", 0x1000},  {"1000", 0x1000},         {"+1000", 0x1000},          {"0x0000001000", 0x1000},
      {"0x+1000", 0x1000}, {"  0x8000\t\n", 0x8000}, {"\u00a00x10\u3000", 0x10}, {"0", 0},
      {"0x0", 0},          {"dEaDbEeF", 0xDEADBEEF}, {"0xFFFFFFFF", 0xFFFFFFFF}, {"000000000000FFFFFFFF", 0xFFFFFFFF},
  };
  for (const auto& [text, value] : cases) {
    auto parsed = parse_address(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, value) << text;
  }
}

TEST(ParseAddress, FailuresUseTheThreeDescriptions) {
  // Text is read left to right: 100000000z overflows at its ninth digit, before z is reached. Only
  // a lower-case 0x counts as the prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"", empty},
      {"   ", empty},
      {"0x", empty},
      {" 0x ", empty},
      {"+", bad_digit},
      {"-", bad_digit},
      {"0x+", bad_digit},
      {"-1000", bad_digit},
      {"0X1000", bad_digit},
      {"0x10 00", bad_digit},
      {"++1", bad_digit},
      {"0x0x1", bad_digit},
      {"10g", bad_digit},
      {"4096\u00e9", bad_digit},
      {"0x100000000", too_large},
      {"FFFFFFFFF", too_large},
      {"100000000z", too_large},
  };
  for (const auto& [text, description] : cases) {
    auto parsed = parse_address(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), description) << text;
  }
}

}  // namespace
}  // namespace velmora::testing
