#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace velmora::testing {
namespace {

using namespace velmora::text;

TEST(Text, LowerCaseUsesTheFullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hard Resetting via RTS", "hard resetting via rts"},
      {"WRONG BOOT MODE", "wrong boot mode"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΟΔΟΣ ΣΟΦΊΑ", "οδος σοφία"},      // final sigma is context dependent
      {"İstanbul", "i\xCC\x87stanbul"},  // dotted capital I lowers to i + combining dot
      {"КИРИЛЛИЦА", "кириллица"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  };
  const std::vector<Case> cases = {
      {"Con.Bin", "con.bin", "CON.BIN"},
      {"HTTPS", "https", "HTTPS"},
      {"esptool_after", "esptool_after", "ESPTOOL_AFTER"},
      {"@AZ[`az{", "@az[`az{", "@AZ[`AZ{"},  // the characters beside each letter range stay
      {"Ä İ ß", "Ä İ ß", "Ä İ ß"},           // UTF-8 bytes are kept as they are
      {"a\377B", "a\377b", "A\377B"},        // so are ill-formed ones (an octal escape ends at 3 digits)
      {std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, HexDigitValue) {
  // The neighbours of each digit range, and a UTF-8 byte (negative as a char), are no digits.
  const std::vector<std::pair<char, int>> cases = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1}, {':', -1},
      {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'x', -1}, {'\xEF', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << static_cast<int>(c);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  COM3 \t\r\n", "COM3"},
      {"\u00A0\u2003velmora\u3000", "velmora"},  // no-break, em and ideographic spaces
      {"\u2028x\u2029", "x"},
      {"\u200Bx", "\u200Bx"},  // zero-width space is not white space
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},
      {"ü€𝄞", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"abc\xE2\x82", false},       // truncated
      {std::string("a\0b", 3), true},
  };
  for (const auto& [in, ok] : cases) EXPECT_EQ(is_valid_utf8(in), ok) << in;
  EXPECT_EQ(first_invalid_utf8("abc\xff"), 3u);
  EXPECT_EQ(sanitize_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace velmora::testing
