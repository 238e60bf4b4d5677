// The strict JSON reader: a pull reader over one JSON text that builds generic values and lets
// record readers take a document apart member by member. It accepts only strict JSON (whitespace
// is space, tab, line feed and carriage return; strings must be valid UTF-8), refuses a 128th
// level of nesting, keeps integers and floating-point numbers apart, and ends every error
// message with " at line {} column {}" (lines from 1, columns in bytes from 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm::json {

// Arrays and objects may nest this deep when read into members or values; one more fails with
// "recursion limit exceeded". Skipped values have no limit.
inline constexpr std::size_t MAX_DEPTH = 127;

// What the next value is, judged from its first byte.
enum class ValueKind { Null, Boolean, Number, String, Array, Object };

// A number as read: non-negative integers, negative integers and everything else (fraction,
// exponent, or an integer beyond 64 bits) stay distinct.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  nlohmann::json to_value() const;
};

// The words that describe a found value in "invalid type" and "invalid value" messages, e.g.
// `string "abc"`, "integer `-1`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe(const nlohmann::json& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace and tells the kind of the next value without consuming it. Fails with
  // "EOF while parsing a value" at the end and "expected value" on a byte that starts none.
  Result<ValueKind> peek_value();

  // Consumes "{" or "[" (after whitespace), counting one level of nesting.
  Status begin_object();
  Status begin_array();

  // Advances inside an open object: true when a member follows (its name is read next with
  // read_key), false when the object has been closed. `first` says whether no member has been
  // read yet in this object.
  Result<bool> next_member(bool first);
  // Reads a member name and the ":" after it.
  Result<std::string> read_key();

  // Advances inside an open array: true when an element follows, false when it closed.
  Result<bool> next_element(bool first);

  Result<std::string> read_string();
  Result<bool> read_bool();
  Status read_null();
  Result<Number> read_number();

  // Reads any value into a generic value, within the nesting limit.
  Result<nlohmann::json> read_value();
  // Checks and drops any value without a nesting limit and without recursion.
  Status skip_value();

  // Only whitespace may remain; otherwise "trailing characters".
  Status finish();

  // An error with the position suffix of `offset` (a byte offset into the text).
  Error error_at(std::size_t offset, std::string_view message) const;
  // An error at the current position.
  Error error(std::string_view message) const { return error_at(pos_, message); }

  // Byte offset of the next unread byte (whitespace is not skipped).
  std::size_t offset() const { return pos_; }
  // Skips whitespace and returns the offset of the next byte.
  std::size_t skip_whitespace();
  // The next byte after whitespace, or nothing at the end.
  std::optional<char> peek_byte();
  // Consumes one byte (the caller has peeked it).
  void advance() { ++pos_; }
  // Gives back the level of nesting of an object or array whose closing byte the caller consumed
  // itself (instead of through next_member/next_element).
  void leave() {
    if (depth_ > 0) --depth_;
  }
  // Levels of nesting open at present.
  std::size_t depth() const { return depth_; }

 private:
  enum class Mode { Build, Skip };
  enum class Step { More, Closed };
  Status parse_any(nlohmann::json* out, Mode mode);
  Result<Step> step_member(bool first);
  Result<Step> step_element(bool first);
  Status scan_key(std::string* out);
  Status scan_string(std::string* out);
  Result<Number> scan_number();
  Status scan_literal(std::string_view word);
  Status enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// One whole JSON text as a generic value: only whitespace may surround it.
Result<nlohmann::json> read_json_value(std::string_view text);
// One whole JSON text that must be a string; any other value fails with "invalid type".
Result<std::string> read_json_string(std::string_view text);
// One whole JSON text that must be true or false.
Result<bool> read_json_bool(std::string_view text);

}  // namespace trelm::json
