/*
 * Reads JSON text strictly into a tree of values, then hands out typed fields from its objects.
 * Parser is a recursive-descent reader with one cursor; its methods return a value or the first
 * fault, and a fault ends the whole parse. An optional Shape walks down beside the document and
 * decides what is kept, while the parts left out are checked just the same. ObjectReader works on
 * a finished object: open it first, then ask for keys. Faults are sentences ending in the line and
 * column where they arose.
 */
#include "records/strict_json.hpp"

#include <charconv>
#include <limits>
#include <set>

#include "platform/text.hpp"

namespace velmora::strict_json {
namespace {

// Deep nesting is legal JSON but only a hostile file does it; the limit keeps the
// recursive reader far from the end of the stack.
constexpr int kMaxDepth = 128;

// One parser reads one text once, since its cursor only moves forward. Each reading method expects
// the cursor on the first character of its item and, on success, leaves it just past the last.
class Parser {
 public:
  // Neither the text nor the shape is copied, so both must outlive the parser.
  explicit Parser(std::string_view text, const Shape* shape = nullptr) : s_(text), root_shape_(shape) {}

  // The whole text is checked as UTF-8 before any of it is parsed, so the methods below can copy
  // string bytes without looking at them again. The byte-order mark goes first because it is valid
  // UTF-8 and would otherwise be reported as an unexpected value.
  std::expected<Value, Fault> document() {
    if (s_.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark is not allowed");
    if (!text::is_valid_utf8(s_)) return invalid_utf8();
    skip_space();
    auto root = value(0, root_shape_);
    if (!root) return root;
    skip_space();
    // Exactly one root value is allowed: `{} {}` fails at the second brace.
    if (i_ != s_.size()) return fail("trailing characters");
    return root;
  }

 private:
  std::expected<Value, Fault> fail(std::string_view what) const { return std::unexpected(fault_at(what, here())); }

  // Runs before parsing starts, with the cursor still at the beginning, so walking to the bad byte
  // counts its line and column from there.
  std::expected<Value, Fault> invalid_utf8() {
    advance_to(text::first_invalid_utf8(s_));
    return fail("invalid UTF-8");
  }

  Position here() const { return pos_; }

  // Columns count characters: only a byte that starts a character moves the column.
  void advance() {
    // The caller must have checked at_end(). In "é" (C3 A9) the second byte has the bits 10 on
    // top, so the pair moves the column once. Only a line feed starts a new line; a carriage
    // return is one more column.
    const auto c = static_cast<unsigned char>(s_[i_]);
    ++i_;
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos_.column;
    }
  }

  void advance_to(std::size_t target) {
    while (i_ < target) advance();
  }

  bool at_end() const { return i_ >= s_.size(); }
  // Must not be called at the end of the text; callers test at_end() first.
  char peek() const { return s_[i_]; }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  // `shape` null: keep everything. Otherwise keep what the shape lists, and of a container the
  // shape does not expect only its kind and position.
  std::expected<Value, Fault> value(int depth, const Shape* shape = nullptr) {
    if (at_end()) return fail("unexpected end of input while expecting a value");
    // The root has depth 0, so a value at depth 128 is still read and one at 129 is refused. Since
    // skip() applies the same limit, leaving a part out does not let it nest deeper.
    if (depth > kMaxDepth) return fail("nesting too deep");
    switch (peek()) {
      case '{':
        // An object where the shape expects something else is no fault at this point. Its kind and
        // position are kept, so that the code asking for the key can say what it found and where.
        // Scalars are kept whatever the shape says.
        if (shape != nullptr && shape->kind != Shape::Kind::Object) return skipped(depth, Value::Kind::Object);
        return object(depth, shape);
      case '[':
        if (shape != nullptr && shape->kind != Shape::Kind::Array) return skipped(depth, Value::Kind::Array);
        return array(depth, shape);
      case '"': {
        Value v;
        v.kind = Value::Kind::String;
        v.position = here();
        auto s = string();
        if (!s) return std::unexpected(s.error());
        v.text = std::move(*s);
        v.end = here();
        return v;
      }
      case 't':
        return literal("true", Value::Kind::Boolean, true);
      case 'f':
        return literal("false", Value::Kind::Boolean, false);
      case 'n':
        return literal("null", Value::Kind::Null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected a value");
    }
  }

  // Compares character by character, so a misspelt word is reported at its first wrong character:
  // "trve" fails at the v. Letters after a complete word, as in "trueish", are left for the
  // caller, which finds no comma, bracket or end there.
  std::expected<Value, Fault> literal(std::string_view word, Value::Kind kind, bool b) {
    Value v;
    v.kind = kind;
    v.boolean = b;
    v.position = here();
    for (char expected : word) {
      if (at_end() || peek() != expected) return fail("expected a value");
      advance();
    }
    v.end = here();
    return v;
  }

  // Checks the grammar but converts nothing: the number is kept as written, so no precision is
  // lost and the code that reads the key decides on range and form.
  std::expected<Value, Fault> number() {
    Value v;
    v.kind = Value::Kind::Number;
    v.position = here();
    const std::size_t start = i_;
    // Returns how many digits it passed, so that each place needing at least one can refuse zero.
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++n;
      }
      return n;
    };
    if (peek() == '-') advance();
    if (at_end()) return fail("unexpected end of input in a number");
    // A leading 0 must stand alone: 0, -0 and 0.5 pass, while 01 is refused.
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("leading zeros are not allowed in a number");
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (digits() == 0) return fail("expected a digit after the decimal point");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) return fail("expected a digit in the exponent");
    }
    v.text = std::string(s_.substr(start, i_ - start));
    v.end = here();
    return v;
  }

  std::expected<unsigned, Fault> hex4() {
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(fault_at("unexpected end of input in a string", here()));
      const char c = peek();
      const int digit = text::hex_digit_value(c);
      if (digit < 0) return std::unexpected(fault_at("invalid \\u escape", here()));
      code = code * 16 + static_cast<unsigned>(digit);
      advance();
    }
    return code;
  }

  // Encodes one code point as one to four bytes: 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F 98
  // 80. The caller has already refused lone surrogates and joined pairs, so no surrogate value
  // arrives here.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::expected<std::string, Fault> string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return std::unexpected(fault_at("unexpected end of input in a string", here()));
      const char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // A raw line break or tab must be written as an escape. The unsigned cast keeps bytes from
      // 0x80 up, which belong to multi-byte characters, out of this test.
      if (static_cast<unsigned char>(c) < 0x20)
        return std::unexpected(fault_at("control character in a string", here()));
      if (c != '\\') {
        const std::size_t start = i_;
        advance();
        out.append(s_.substr(start, i_ - start));
        continue;
      }
      // Faults about the escape as a whole point at its backslash, which the cursor has passed by
      // the time they are found.
      const Position escape_at = here();
      advance();
      if (at_end()) return std::unexpected(fault_at("unexpected end of input in a string", here()));
      const char e = peek();
      advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          unsigned cp = *hi;
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below. Met here, it has no first half.
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return std::unexpected(fault_at("unpaired surrogate in \\u escape", escape_at));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // substr may return fewer than two characters at the end of the text; the comparison
            // then fails and the pair counts as broken.
            if (s_.substr(i_, 2) != "\\u")
              return std::unexpected(fault_at("unpaired surrogate in \\u escape", escape_at));
            advance();
            advance();
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return std::unexpected(fault_at("unpaired surrogate in \\u escape", escape_at));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(fault_at("invalid escape", escape_at));
      }
    }
  }

  // Reads a container to its end, checking it as strictly as a kept one, and keeps only its
  // kind and where it starts and ends.
  std::expected<Value, Fault> skipped(int depth, Value::Kind kind) {
    Value v;
    v.kind = kind;
    v.position = here();
    if (auto ok = skip(depth); !ok) return std::unexpected(ok.error());
    v.end = here();
    return v;
  }

  // Walks a value without building a tree, applying the same grammar, depth limit and fault texts
  // as the reading methods. Even where an unshaped parse would keep duplicate keys, they are
  // faults here.
  std::expected<void, Fault> skip(int depth) {
    if (at_end()) return std::unexpected(fault_at("unexpected end of input while expecting a value", here()));
    if (depth > kMaxDepth) return std::unexpected(fault_at("nesting too deep", here()));
    const char c = peek();
    if (c != '{' && c != '[') {
      // Only scalars reach this call, so value() does not build a container. Its result is
      // dropped.
      auto scalar = value(depth);
      if (!scalar) return std::unexpected(scalar.error());
      return {};
    }
    const char close = c == '{' ? '}' : ']';
    // Each nested object is skipped by its own call and has its own set, so the same key may occur
    // at different levels.
    std::set<std::string> keys;  // this object's keys, for the duplicate check
    advance();
    skip_space();
    if (!at_end() && peek() == close) {
      advance();
      return {};
    }
    while (true) {
      if (c == '{') {
        if (at_end()) return std::unexpected(fault_at("unexpected end of input in an object", here()));
        if (peek() != '"') return std::unexpected(fault_at("expected a key in double quotes", here()));
        const Position key_at = here();
        auto key = string();
        if (!key) return std::unexpected(key.error());
        if (!keys.insert(*key).second) return std::unexpected(fault_at("duplicate key `" + *key + "`", key_at));
        skip_space();
        if (at_end() || peek() != ':') return std::unexpected(fault_at("expected ':'", here()));
        advance();
        skip_space();
      }
      if (auto item = skip(depth + 1); !item) return item;
      skip_space();
      if (at_end())
        return std::unexpected(fault_at(
            c == '{' ? "unexpected end of input in an object" : "unexpected end of input in an array", here()));
      if (peek() == ',') {
        // Going round again demands another item, so a trailing comma is refused: in `[1,]` the
        // bracket is found where a value is expected.
        advance();
        skip_space();
        continue;
      }
      if (peek() == close) {
        advance();
        return {};
      }
      return std::unexpected(fault_at(c == '{' ? "expected ',' or '}'" : "expected ',' or ']'", here()));
    }
  }

  std::expected<Value, Fault> array(int depth, const Shape* shape = nullptr) {
    Value v;
    v.kind = Value::Kind::Array;
    v.position = here();
    advance();
    skip_space();
    if (!at_end() && peek() == ']') {
      // The end of an array is taken before the cursor moves, so it is the position of the closing
      // bracket itself.
      v.end = here();
      advance();
      return v;
    }
    while (true) {
      auto item = value(depth + 1, shape != nullptr ? item_shape(shape) : nullptr);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("unexpected end of input in an array");
      if (peek() == ',') {
        advance();
        skip_space();
        continue;
      }
      if (peek() == ']') {
        v.end = here();
        advance();
        return v;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Null would mean "keep everything", so an item without a listed shape gets a default Shape
  // instead.
  static const Shape* item_shape(const Shape* shape) {
    static const Shape scalar;
    return shape->items != nullptr ? shape->items : &scalar;
  }

  // Without a shape, every member is kept in document order, repeated keys included;
  // ObjectReader::open then judges those it was told about. With a shape, only listed members are
  // kept, and any repeated key is a fault.
  std::expected<Value, Fault> object(int depth, const Shape* shape = nullptr) {
    std::set<std::string> keys;  // shaped objects check every key for duplicates, kept or not
    Value v;
    v.kind = Value::Kind::Object;
    v.position = here();
    advance();
    skip_space();
    if (!at_end() && peek() == '}') {
      v.end = here();
      advance();
      return v;
    }
    while (true) {
      if (at_end()) return fail("unexpected end of input in an object");
      if (peek() != '"') return fail("expected a key in double quotes");
      Member m;
      m.key_position = here();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      m.key = std::move(*key);
      if (shape != nullptr && !keys.insert(m.key).second)
        return std::unexpected(fault_at("duplicate key `" + m.key + "`", m.key_position));
      skip_space();
      if (at_end() || peek() != ':') return fail("expected ':'");
      advance();
      skip_space();
      const Shape* member_shape = nullptr;
      // Without a shape, every key counts as listed. With one, `listed` is tracked apart from
      // member_shape because a listed key may have a null child.
      bool listed = shape == nullptr;
      if (shape != nullptr)
        for (const auto& [name, child] : shape->keys)
          if (name == m.key) {
            listed = true;
            member_shape = child;
          }
      if (!listed) {
        // The member is checked and dropped, so a reader later sees an unlisted key as missing.
        if (auto ok = skip(depth + 1); !ok) return std::unexpected(ok.error());
      } else {
        static const Shape scalar;
        // A listed key without a child shape gets the default Shape, since null would keep a whole
        // subtree. When the object has no shape, null is passed on and everything below is kept
        // too.
        auto item = value(depth + 1, shape != nullptr && member_shape == nullptr ? &scalar : member_shape);
        if (!item) return item;
        m.value = std::move(*item);
        v.members.push_back(std::move(m));
      }
      skip_space();
      if (at_end()) return fail("unexpected end of input in an object");
      if (peek() == ',') {
        advance();
        skip_space();
        continue;
      }
      if (peek() == '}') {
        // Keeps the closing brace's position, where a missing key is later reported.
        v.end = here();
        advance();
        return v;
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  // A byte offset into the text. It changes only in advance(), which moves pos_ with it; changing
  // it elsewhere would make the reported positions wrong.
  std::size_t i_ = 0;
  Position pos_;
  const Shape* root_shape_ = nullptr;
};

std::string_view kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return "a boolean";
    case Value::Kind::Number:
      return "a number";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      return "an object";
  }
  return "a value";
}

Fault wrong_type(std::string_view key, const Value& v, std::string_view expected) {
  return fault_at("invalid type for key `" + std::string(key) + "`: " + std::string(kind_name(v)) + ", expected " +
                      std::string(expected),
                  v.position);
}

constexpr std::string_view kU32 = "an integer from 0 to 4294967295";

// Accepts plain digits only. 1.0, 1e3 and -0 are refused although they are whole numbers, so that
// each value has one spelling.
std::expected<std::uint32_t, Fault> as_u32(std::string_view key, const Value& v) {
  if (v.kind != Value::Kind::Number) return std::unexpected(wrong_type(key, v, kU32));
  const std::string& t = v.text;
  if (t.find_first_of(".eE") != std::string::npos || t.starts_with('-'))
    return std::unexpected(fault_at(
        "invalid value for key `" + std::string(key) + "`: " + t + ", expected " + std::string(kU32), v.position));
  // Parsing into 64 bits lets 4294967296 be read and then refused by the limit. A number too long
  // even for 64 bits is reported by from_chars through ec.
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || ptr != t.data() + t.size() || n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fault_at(
        "invalid value for key `" + std::string(key) + "`: " + t + ", expected " + std::string(kU32), v.position));
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::expected<Value, Fault> parse(std::string_view text) { return Parser(text).document(); }

// The shape is used only during the call. Keys read later must be listed in it, or they will look
// missing.
std::expected<Value, Fault> parse(std::string_view text, const Shape& shape) { return Parser(text, &shape).document(); }

Fault fault_at(std::string_view what, Position where) {
  return std::string(what) + " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
}

// `record` names the object in the fault, and `listed` holds the keys that must not repeat. Other
// keys are ignored here, repeated or not.
std::expected<ObjectReader, Fault> ObjectReader::open(const Value& value, std::string_view record,
                                                      std::initializer_list<std::string_view> listed) {
  if (value.kind != Value::Kind::Object)
    return std::unexpected(fault_at(
        "invalid type: " + std::string(kind_name(value)) + ", expected " + std::string(record) + " as an object",
        value.position));
  // Faults in document order: the second occurrence of a listed key is where it is reported.
  for (std::size_t i = 0; i < value.members.size(); ++i) {
    const Member& m = value.members[i];
    bool is_listed = false;
    for (auto key : listed) is_listed = is_listed || key == m.key;
    if (!is_listed) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (value.members[j].key == m.key)
        return std::unexpected(fault_at("duplicate key `" + m.key + "`", m.key_position));
  }
  return ObjectReader(value);
}

// Returns the first match as a pointer into the object's members, valid only while they stay in
// place. A null pointer means the key is absent; a key set to null gives a value of kind Null.
const Value* ObjectReader::find(std::string_view key) const {
  for (const Member& m : object_->members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A missing key has no position of its own, so the fault points at the object's end. A null value
// counts as present and is refused by the typed readers as the wrong type.
std::expected<const Value*, Fault> ObjectReader::require(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) return std::unexpected(fault_at("missing key `" + std::string(key) + "`", object_->end));
  return v;
}

std::expected<std::string, Fault> ObjectReader::required_string(std::string_view key) const {
  auto v = require(key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != Value::Kind::String) return std::unexpected(wrong_type(key, **v, "a string"));
  return (*v)->text;
}

std::expected<std::uint32_t, Fault> ObjectReader::required_u32(std::string_view key) const {
  auto v = require(key);
  if (!v) return std::unexpected(v.error());
  return as_u32(key, **v);
}

std::expected<bool, Fault> ObjectReader::required_bool(std::string_view key) const {
  auto v = require(key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != Value::Kind::Boolean) return std::unexpected(wrong_type(key, **v, "true or false"));
  return (*v)->boolean;
}

// Returns a pointer into the tree, not a copy. After a shaped parse, the key's shape must be an
// array: otherwise the array was kept without its items and looks empty here.
std::expected<const std::vector<Value>*, Fault> ObjectReader::required_array(std::string_view key) const {
  auto v = require(key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->kind != Value::Kind::Array) return std::unexpected(wrong_type(key, **v, "an array"));
  return &(*v)->items;
}

// An absent key and an explicit null both give nothing, while an empty string is a value. A wrong
// type is still a fault, so a mistyped setting is not taken for a missing one.
std::expected<std::optional<std::string>, Fault> ObjectReader::optional_string(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::string>{};
  if (v->kind != Value::Kind::String) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->text);
}

std::expected<std::optional<std::string>, Fault> ObjectReader::optional_choice(
    std::string_view key, std::span<const std::string_view> choices) const {
  auto text = optional_string(key);
  // Passes on a type fault or the absence of a value; only a text that is present is compared with
  // the choices.
  if (!text || !*text) return text;
  std::string listed;
  for (std::string_view choice : choices) {
    // The match is exact, including case. The list built along the way is used only if no choice
    // matches, and then reads like "auto", "builtin".
    if (**text == choice) return text;
    listed += (listed.empty() ? "\"" : ", \"") + std::string(choice) + "\"";
  }
  // find() cannot return null here, because optional_string has just read a text from the same
  // key.
  return std::unexpected(fault_at("`" + std::string(key) + "` must be one of " + listed, find(key)->position));
}

// 0 is returned as a value, so a caller can tell it from a setting that was not given.
std::expected<std::optional<std::uint32_t>, Fault> ObjectReader::optional_u32(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<std::uint32_t>{};
  auto n = as_u32(key, *v);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint32_t>(*n);
}

// An explicit false stays distinct from an absent key. Numbers and strings such as 1 or "true" are
// not converted.
std::expected<std::optional<bool>, Fault> ObjectReader::optional_bool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || v->kind == Value::Kind::Null) return std::optional<bool>{};
  if (v->kind != Value::Kind::Boolean) return std::unexpected(wrong_type(key, *v, "true or false"));
  return std::optional<bool>(v->boolean);
}

}  // namespace velmora::strict_json
