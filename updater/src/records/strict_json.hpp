#pragma once
// A strict JSON reader for the files the app reads (the bundle manifest and app-config.json).
//
// Rules: no byte-order mark; valid UTF-8 only; one top-level value with only space, tab, CR and
// LF around it; keys case-sensitive; a listed key given twice is a fault; unlisted keys are
// skipped whatever they hold; strict types. Every fault description ends with
// "at line L column C" (1-based; columns count characters).
//
// Pure functions; thread-safe.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::strict_json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct Member;

struct Value {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  Position position;  // where the value starts
  Position end;       // where it ends (the closing bracket for arrays and objects)
  bool boolean = false;
  std::string text;  // string content, or the number as written
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, duplicates kept
};

struct Member {
  std::string key;
  Position key_position;
  Value value;
};

using Fault = std::string;

// Parses the whole text. The fault describes the first syntax error.
std::expected<Value, Fault> parse(std::string_view text);

// The part of a document a reader uses. Values outside it are still read to the end, so syntax
// faults and keys given twice (at any depth) are still reported, but nothing of them is kept:
// an unknown key holding millions of items costs no memory. A value of another kind than the
// shape expects keeps only its kind and position, enough to report the wrong type.
struct Shape {
  enum class Kind { Scalar, Object, Array };
  Kind kind = Kind::Scalar;
  std::vector<std::pair<std::string_view, const Shape*>> keys;  // Object: the listed keys
  const Shape* items = nullptr;                                 // Array: every item
};

// Parses the whole text, keeping only what `shape` describes.
std::expected<Value, Fault> parse(std::string_view text, const Shape& shape);

// "<what> at line L column C".
Fault fault_at(std::string_view what, Position where);

// Reads the listed keys of one object. Construction fails when the value is not an object, or
// when one of the listed keys occurs twice.
class ObjectReader {
 public:
  static std::expected<ObjectReader, Fault> open(const Value& value, std::string_view record,
                                                 std::initializer_list<std::string_view> listed);

  // Required keys: missing, null or another type is a fault.
  std::expected<std::string, Fault> required_string(std::string_view key) const;
  std::expected<std::uint32_t, Fault> required_u32(std::string_view key) const;
  std::expected<bool, Fault> required_bool(std::string_view key) const;
  std::expected<const std::vector<Value>*, Fault> required_array(std::string_view key) const;

  // Optional keys: missing and null both give nothing; another type is a fault.
  std::expected<std::optional<std::string>, Fault> optional_string(std::string_view key) const;
  std::expected<std::optional<std::uint32_t>, Fault> optional_u32(std::string_view key) const;
  std::expected<std::optional<bool>, Fault> optional_bool(std::string_view key) const;
  // An optional string that must be one of `choices`.
  std::expected<std::optional<std::string>, Fault> optional_choice(std::string_view key,
                                                                   std::span<const std::string_view> choices) const;

 private:
  explicit ObjectReader(const Value& object) : object_(&object) {}
  const Value* find(std::string_view key) const;
  std::expected<const Value*, Fault> require(std::string_view key) const;

  const Value* object_;
};

// Moves a read value into `field` and gives true, or keeps the fault and gives false, so that a
// record's keys read as one chain that stops at the first fault.
template <typename T, typename U>
bool take(std::expected<T, Fault>&& read, U& field, Fault& fault) {
  if (!read) {
    fault = std::move(read.error());
    return false;
  }
  field = std::move(*read);
  return true;
}

}  // namespace velmora::strict_json
