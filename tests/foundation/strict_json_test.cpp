/*
 * Checks a JSON reader that rejects loose input and says what is wrong and at which line and
 * column. Text is first parsed into a tree of values, then an object reader takes typed fields out
 * of it, and a fault from either stage comes back as the same kind of message. A small sample
 * record drives both stages in the first tests. The last test calls the parser directly with a
 * shape, which limits what is kept in the tree but not what is checked.
 */
#include <gtest/gtest.h>

#include "records/strict_json.hpp"

namespace velmora::testing {
namespace {

using namespace velmora::strict_json;

struct Record {
  std::string name;
  // Empty both when the key is absent and when it is null, so a reader of the record cannot tell
  // the two apart.
  std::optional<std::uint32_t> baud;
  std::optional<bool> erase;
};

// A small record reader in the shape the real ones use.
std::expected<Record, Fault> read_record(std::string_view text) {
  auto root = parse(text);
  // Syntax faults end here, before a field is looked at. Text that is both malformed and lacking a
  // key therefore reports the malformed part.
  if (!root) return std::unexpected(root.error());
  auto obj = ObjectReader::open(*root, "a record", {"name", "baud", "erase"});
  if (!obj) return std::unexpected(obj.error());
  Record r;
  auto name = obj->required_string("name");
  if (!name) return std::unexpected(name.error());
  r.name = *name;
  // The result has two layers: the outer one says whether the value was acceptable, the inner one
  // whether there was a value. Testing the outer layer is not enough to know that a baud was
  // given.
  auto baud = obj->optional_u32("baud");
  if (!baud) return std::unexpected(baud.error());
  r.baud = *baud;
  auto erase = obj->optional_bool("erase");
  if (!erase) return std::unexpected(erase.error());
  r.erase = *erase;
  return r;
}

TEST(StrictJson, AcceptsWhatTheRulesAllow) {
  // Key names match by exact case, so "Name" is an unknown key and its number 5 does not clash
  // with the string that "name" needs. 4294967295 is the largest value 32 bits hold, and the fault
  // table has the next one up.
  const std::vector<std::string> ok = {
      R"({"name":"a"})",
      " \t\r\n{\"name\":\"a\"}\n\n ",
      R"({"name":"a","baud":null,"erase":null})",
      R"({"name":"a","baud":0,"erase":false})",
      R"({"name":"a","baud":4294967295})",
      R"({"name":"a","Name":5,"other":{"deep":[1,2.5e3,null,true,"x"]},"other":1})",
      R"({"name":"\u00fc\ud834\udd1e\n\"\/"})",
  };
  // The streamed part runs only when the expectation fails. That matters because error() may be
  // called only on a result that holds no value.
  for (const auto& text : ok) EXPECT_TRUE(read_record(text).has_value()) << text << ": " << read_record(text).error();
  EXPECT_EQ(read_record(R"({"name":"\u00fc\ud834\udd1e"})")->name, "ü𝄞");
  EXPECT_EQ(read_record(R"({"name":"a","baud":4294967295})")->baud, 4294967295u);
}

TEST(StrictJson, FaultsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string fault;
  };
  // Columns start at 1 and count characters, not bytes: in the row with "ä" before 0xFF, the quote
  // is column 9, the two-byte letter 10 and the bad byte 11. A missing key is reported at the
  // closing brace, a repeated one at its second occurrence. Integers are judged by how they are
  // written, so 115200.0 and 1e3 are refused although both are whole numbers.
  const std::vector<Case> cases = {
      {"{\n  \"baud\": 1\n}", "missing key `name` at line 3 column 1"},
      {"{\"name\":\"a\",\n \"name\":\"b\"}", "duplicate key `name` at line 2 column 2"},
      {R"({"name":null})", "invalid type for key `name`: null, expected a string at line 1 column 9"},
      {R"({"name":1})", "invalid type for key `name`: a number, expected a string at line 1 column 9"},
      {R"({"name":"a","baud":"115200"})",
       "invalid type for key `baud`: a string, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {R"({"name":"a","baud":115200.0})",
       "invalid value for key `baud`: 115200.0, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {R"({"name":"a","baud":1e3})",
       "invalid value for key `baud`: 1e3, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {R"({"name":"a","baud":-1})",
       "invalid value for key `baud`: -1, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {R"({"name":"a","baud":4294967296})",
       "invalid value for key `baud`: 4294967296, expected an integer from 0 to 4294967295 at line 1 column 20"},
      {R"({"name":"a","erase":1})",
       "invalid type for key `erase`: a number, expected true or false at line 1 column 21"},
      {R"({"name":"a","erase":"true"})",
       "invalid type for key `erase`: a string, expected true or false at line 1 column 21"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "byte-order mark is not allowed at line 1 column 1"},
      {"{\"name\":\"a\"} {}", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\"}\f", "trailing characters at line 1 column 13"},
      {"{\"name\":\"\xC3\xA4\xff\"}", "invalid UTF-8 at line 1 column 11"},
      {"[1]", "invalid type: an array, expected a record as an object at line 1 column 1"},
      {"", "unexpected end of input while expecting a value at line 1 column 1"},
      {"{\"name\":\"a\"", "unexpected end of input in an object at line 1 column 12"},
      {"{\"name\":'a'}", "expected a value at line 1 column 9"},
      {"{name:\"a\"}", "expected a key in double quotes at line 1 column 2"},
      {"{\"name\":\"a\",}", "expected a key in double quotes at line 1 column 13"},
      {"{\"name\":\"a\tb\"}", "control character in a string at line 1 column 11"},
      {"{\"name\":\"\\ud800\"}", "unpaired surrogate in \\u escape at line 1 column 10"},
      {"{\"name\":\"a\",\"x\":01}", "leading zeros are not allowed in a number at line 1 column 18"},
      {"{\"name\":\"a\",\"x\":NaN}", "expected a value at line 1 column 17"},
      {"{\"name\":\"ü\",\"baud\":true}",
       "invalid type for key `baud`: a boolean, expected an integer from 0 to 4294967295 at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text);
    // Stops the test here if the text was accepted, since the next line reads error().
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.fault) << c.text;
  }
}

TEST(StrictJson, HostileNestingIsAFaultNotACrash) {
  // 100000 open brackets would overflow the stack of a parser that recurses without a limit. The
  // brackets are balanced, so depth is the only thing wrong with the text.
  const std::string deep = "{\"name\":\"a\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = read_record(deep);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the column depends on where the depth limit lies.
  EXPECT_TRUE(r.error().starts_with("nesting too deep at line 1 column ")) << r.error();
}

// With a shape, what the reader does not use is checked as strictly but not kept: an unknown key
// holding many items leaves nothing behind, and its faults and repeated keys still count.
TEST(StrictJson, ShapedParseChecksButDropsWhatItDoesNotUse) {
  // A shape points to the shapes below it, so the inner ones are declared first and must stay
  // alive while the parse runs. A null pointer beside a key, as for "path", still keeps that key's
  // value.
  const Shape file{Shape::Kind::Object, {{"path", nullptr}}, nullptr};
  const Shape files{Shape::Kind::Array, {}, &file};
  const Shape root_shape{Shape::Kind::Object, {{"name", nullptr}, {"files", &files}}, nullptr};
  std::string zeros = "[0";
  for (int i = 0; i < 200000; ++i) zeros += ",0";
  zeros += "]";
  // "junk" carries 200001 zeros, "extra" is an unknown key inside a known item, and [7,8] stands
  // where an object is expected. All of it is well formed, so the parse must succeed.
  const std::string text =
      R"({"name":"a","junk":)" + zeros + R"(,"files":[{"path":"p","extra":{"deep":[1,2]}},[7,8]]})";
  auto root = parse(text, root_shape);
  ASSERT_TRUE(root) << root.error();
  ASSERT_EQ(root->members.size(), 2u) << "the unknown key is not kept";
  EXPECT_EQ(root->members[0].key, "name");
  const Value& list = root->members[1].value;
  // Both items are counted, including the one of the wrong kind, so positions in the list still
  // match the text.
  ASSERT_EQ(list.items.size(), 2u);
  ASSERT_EQ(list.items[0].members.size(), 1u);
  EXPECT_EQ(list.items[0].members[0].value.text, "p");
  EXPECT_EQ(list.items[1].kind, Value::Kind::Array) << "a value of the wrong kind keeps its kind";
  EXPECT_TRUE(list.items[1].items.empty()) << "but not its content";

  // Each of these faults lies in or on a key that the shape does not name, so skipping such
  // content unread would miss them.
  const std::pair<std::string, std::string> faults[] = {
      {R"({"name":"a","junk":{"k":1,"k":2}})", "duplicate key `k` at line 1 column 27"},
      {R"({"name":"a","junk":1,"junk":2})", "duplicate key `junk` at line 1 column 22"},
      {R"({"name":"a","files":[{"path":"p","x":[1,],"y":0}]})", "expected a value at line 1 column 41"},
      {R"({"name":"a","junk":[{"a":1 "b":2}]})", "expected ',' or '}' at line 1 column 28"},
  };
  for (const auto& [bad, fault] : faults) {
    auto r = parse(bad, root_shape);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), fault) << bad;
  }
}

}  // namespace
}  // namespace velmora::testing
