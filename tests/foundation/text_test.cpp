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
