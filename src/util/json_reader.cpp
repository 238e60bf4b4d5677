/*
 * Reads JSON with a single cursor, pos_, that moves forward over the text. Peeking skips
 * whitespace and leaves the cursor on the next token, the scan functions consume that token, and
 * the step functions handle the commas and closing brackets between values. Callers can pull
 * members and elements one at a time, or have a whole value built as a nlohmann::json or skipped;
 * both of the latter share one loop. For pulling, the order is begin_object or begin_array, then
 * next_member or next_element with `first` true once and false afterwards, reading the key and
 * value in between.
 */
#include "util/json_reader.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/json_writer.hpp"

namespace trelm::json {

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The kind is carried over rather than converting to double, so integers that fit 64 bits stay
// exact.
nlohmann::json Number::to_value() const {
  switch (kind) {
    case Kind::Unsigned:
      return nlohmann::json(unsigned_value);
    case Kind::Negative:
      return nlohmann::json(negative_value);
    case Kind::Float:
      break;
  }
  return nlohmann::json(float_value);
}

// The text is inserted as it is, without escaping quotes or control characters in it.
std::string describe_string(std::string_view text) { return fmt::format("string \"{}\"", text); }

std::string describe(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", number.unsigned_value);
    case Number::Kind::Negative:
      return fmt::format("integer `{}`", number.negative_value);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_float(number.float_value));
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by the library's remaining types, such as binary values.
    default:
      return "value";
  }
}

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  if (offset > text_.size()) offset = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, offset - line_start + 1));
}

// Returns the new offset so that a caller can remember where a value starts before reading it.
std::size_t Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  return pos_;
}

// Consumes whitespace but not the byte it returns. Callers rely on pos_ resting on that byte when
// they step over it with ++pos_.
std::optional<char> Reader::peek_byte() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Decides from the first byte alone, so "nul" is reported as Null here and only fails once the
// word itself is scanned.
Result<ValueKind> Reader::peek_value() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      return ValueKind::Null;
    case 't':
    case 'f':
      return ValueKind::Boolean;
    case '"':
      return ValueKind::String;
    case '[':
      return ValueKind::Array;
    case '{':
      return ValueKind::Object;
    case '-':
      return ValueKind::Number;
    default:
      if (is_digit(*c)) return ValueKind::Number;
      return fail(error("expected value"));
  }
}

Status Reader::enter() {
  // Tested before the increment, so a refused container leaves depth_ as it was. A depth of
  // exactly MAX_DEPTH is still accepted.
  if (depth_ + 1 > MAX_DEPTH) return fail(error("recursion limit exceeded"));
  ++depth_;
  return {};
}

Status Reader::begin_object() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != '{') return fail(error("expected value"));
  // The depth is checked before the brace is consumed, so on failure the cursor still rests on the
  // brace.
  TRELM_TRY_VOID(enter());
  ++pos_;
  return {};
}

Status Reader::begin_array() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != '[') return fail(error("expected value"));
  TRELM_TRY_VOID(enter());
  ++pos_;
  return {};
}

// Moves to the next key or past the closing brace. After More the cursor is on the key's opening
// quote. It leaves depth_ alone because parse_any also uses it when skipping, where no depth was
// counted; next_member does the counting for pulling callers.
Result<Reader::Step> Reader::step_member(bool first) {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing an object"));
  if (*c == '}') {
    ++pos_;
    return Step::Closed;
  }
  if (!first) {
    if (*c != ',') return fail(error("expected `,` or `}`"));
    ++pos_;
    c = peek_byte();
    if (!c) return fail(error("EOF while parsing an object"));
    // The comma has already been consumed, so a brace here means input like {"a":1,}, which JSON
    // forbids.
    if (*c == '}') return fail(error("trailing comma"));
  }
  if (*c != '"') return fail(error("key must be a string"));
  return Step::More;
}

Result<Reader::Step> Reader::step_element(bool first) {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a list"));
  if (*c == ']') {
    ++pos_;
    return Step::Closed;
  }
  if (!first) {
    if (*c != ',') return fail(error("expected `,` or `]`"));
    ++pos_;
    c = peek_byte();
    if (!c) return fail(error("EOF while parsing a value"));
    if (*c == ']') return fail(error("trailing comma"));
  }
  // The element's first byte is not checked here. For "[,1]" this returns More at the comma, and
  // reading the value then fails with "expected value".
  return Step::More;
}

Result<bool> Reader::next_member(bool first) {
  Step step = TRELM_TRY(step_member(first));
  // Pairs with the enter() of begin_object, so the depth drops exactly when the closing brace is
  // consumed.
  if (step == Step::Closed) leave();
  return step == Step::More;
}

Result<bool> Reader::next_element(bool first) {
  Step step = TRELM_TRY(step_element(first));
  if (step == Step::Closed) leave();
  return step == Step::More;
}

// Consumes the key and its colon, leaving the cursor before the value. A null `out` checks the key
// without storing it.
Status Reader::scan_key(std::string* out) {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing an object"));
  if (*c != '"') return fail(error("key must be a string"));
  TRELM_TRY_VOID(scan_string(out));
  c = peek_byte();
  if (!c) return fail(error("EOF while parsing an object"));
  if (*c != ':') return fail(error("expected `:`"));
  ++pos_;
  return {};
}

Result<std::string> Reader::read_key() {
  std::string key;
  TRELM_TRY_VOID(scan_key(&key));
  return key;
}

// Reads a string starting at its opening quote, decoding escapes into `out` (when given) and
// refusing control characters and bytes that are not UTF-8.
Status Reader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  const std::size_t size = text_.size();
  for (;;) {
    // Plain ASCII is gathered into a run and appended in one piece. The run stops at a quote, a
    // backslash, a control character or any byte from 0x80 up, each of which needs its own
    // handling.
    std::size_t run = pos_;
    while (run < size) {
      auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    if (out && run > pos_) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= size) return fail(error("EOF while parsing a string"));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (b == '\\') {
      ++pos_;
      if (pos_ >= size) return fail(error("EOF while parsing a string"));
      char e = text_[pos_];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default:
          return fail(error("invalid escape"));
      }
      if (plain) {
        if (out) *out += plain;
        ++pos_;
        continue;
      }
      // \uXXXX, possibly a surrogate pair.
      auto read_hex4 = [&](std::size_t at) -> Result<std::uint32_t> {
        // Reads four digits at `at` without moving the cursor on success. On failure it moves pos_
        // to the offending character or to the end, so the error is reported there.
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          if (at + i >= size) {
            pos_ = size;
            return fail(error("EOF while parsing a string"));
          }
          int h = hex_value(text_[at + i]);
          if (h < 0) {
            pos_ = at + i;
            return fail(error("invalid escape"));
          }
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
      };
      // The cursor is on the "u", so this is the backslash. Surrogate errors go back to it in
      // order to point at the whole escape.
      std::size_t escape_start = pos_ - 1;
      std::uint32_t cp = TRELM_TRY(read_hex4(pos_ + 1));
      // Skips the "u" and its four digits.
      pos_ += 5;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        pos_ = escape_start;
        return fail(error("lone trailing surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
          pos_ = escape_start;
          return fail(error("lone leading surrogate in hex escape"));
        }
        std::uint32_t low = TRELM_TRY(read_hex4(pos_ + 2));
        if (low < 0xDC00 || low > 0xDFFF) {
          pos_ = escape_start;
          return fail(error("lone leading surrogate in hex escape"));
        }
        pos_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      continue;
    }
    // A multi-byte UTF-8 sequence: overlong forms, surrogates and values past U+10FFFF are
    // refused like malformed bytes.
    std::size_t next = pos_;
    // Decoding advances a copy of the cursor, so a refused sequence is reported at its first byte.
    // Accepted bytes are copied unchanged.
    if (!decode_utf8(text_, next)) return fail(error("invalid unicode code point"));
    if (out) out->append(text_.substr(pos_, next - pos_));
    pos_ = next;
  }
}

// Walks the JSON grammar by hand before converting, because std::from_chars alone would accept
// forms JSON refuses, such as "01" or "1.". It stops at the first byte that cannot continue the
// number, so in "12x" the "x" is left for whatever reads next.
Result<Number> Reader::scan_number() {
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < size && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return fail(error("invalid number"));
  // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) return fail(error("invalid number"));
  } else {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  // Cleared by a fraction or an exponent, so "1.0" and "1e2" become floats even though their
  // values are whole.
  bool integral = true;
  if (pos_ < size && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= size) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error("invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return fail(error("invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  std::string_view token = text_.substr(start, pos_ - start);
  const char* first = token.data();
  const char* last = token.data() + token.size();
  Number n;
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) {
        // "-0" becomes the unsigned 0, which keeps Kind::Negative for values below zero. "-0.0" is
        // not integral and stays a float.
        if (v == 0) {
          n.kind = Number::Kind::Unsigned;
          n.unsigned_value = 0;
        } else {
          n.kind = Number::Kind::Negative;
          n.negative_value = v;
        }
        return n;
      }
    } else {
      std::uint64_t v = 0;
      // 18446744073709551615 still fits here. One more overflows, the conversion reports an error,
      // and control falls through to the double conversion below.
      auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && ptr == last) {
        n.kind = Number::Kind::Unsigned;
        n.unsigned_value = v;
        return n;
      }
    }
    // Beyond 64 bits: kept as a floating-point number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  // from_chars gives this same error for too large and too small values and leaves `d` untouched.
  // strtod tells them apart: "1e400" yields infinity, "1e-400" yields 0. It needs a terminated
  // string, hence the copy of the token.
  if (ec == std::errc::result_out_of_range) {
    // Underflow rounds to zero (or a denormal); overflow is refused.
    std::string copy(token);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      // The cursor goes back so that the error points at the number, not past it.
      pos_ = start;
      return fail(error("number out of range"));
    }
  } else if (ec != std::errc() || ptr != last) {
    pos_ = start;
    return fail(error("invalid number"));
  }
  n.kind = Number::Kind::Float;
  n.float_value = d;
  return n;
}

// Does not look at what follows the word: "nullx" passes here, and the "x" is refused by the next
// step or by finish(). On a mismatch the cursor stays on the wrong character.
Status Reader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[pos_] != expected) return fail(error("expected ident"));
    ++pos_;
  }
  return {};
}

Result<std::string> Reader::read_string() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != '"') return fail(error("expected value"));
  std::string s;
  TRELM_TRY_VOID(scan_string(&s));
  return s;
}

Result<bool> Reader::read_bool() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c == 't') {
    TRELM_TRY_VOID(scan_literal("true"));
    return true;
  }
  if (*c == 'f') {
    TRELM_TRY_VOID(scan_literal("false"));
    return false;
  }
  return fail(error("expected value"));
}

Status Reader::read_null() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  if (*c != 'n') return fail(error("expected value"));
  return scan_literal("null");
}

Result<Number> Reader::read_number() {
  auto c = peek_byte();
  if (!c) return fail(error("EOF while parsing a value"));
  // scan_number expects to start on a "-" or a digit; anything else is turned away here with the
  // more general message.
  if (*c != '-' && !is_digit(*c)) return fail(error("expected value"));
  return scan_number();
}

// One loop for both building and skipping: an explicit stack of open containers replaces
// recursion, so a deeply nested skipped value cannot exhaust the call stack.
Status Reader::parse_any(nlohmann::json* out, Mode mode) {
  // One open container. `node` is the JSON value being filled and is null when skipping; `first`
  // is true while no comma is due yet.
  struct Frame {
    bool object;
    nlohmann::json* node;
    bool first;
  };
  std::vector<Frame> stack;
  const bool build = mode == Mode::Build;
  // The slot that receives the next value. It is set again before each further value when building
  // and is never dereferenced when skipping.
  nlohmann::json* target = out;
  for (;;) {
    ValueKind kind = TRELM_TRY(peek_value());
    switch (kind) {
      case ValueKind::Object:
      case ValueKind::Array: {
        const bool object = kind == ValueKind::Object;
        // Only building counts towards the depth limit. Skipping uses one Frame in `stack` per
        // open container, whatever the nesting.
        if (build) {
          TRELM_TRY_VOID(enter());
          *target = object ? nlohmann::json::object() : nlohmann::json::array();
        }
        ++pos_;
        stack.push_back(Frame{object, target, true});
        break;
      }
      case ValueKind::String:
        if (build) {
          std::string s;
          TRELM_TRY_VOID(scan_string(&s));
          *target = std::move(s);
        } else {
          TRELM_TRY_VOID(scan_string(nullptr));
        }
        break;
      case ValueKind::Number: {
        Number n = TRELM_TRY(scan_number());
        if (build) *target = n.to_value();
        break;
      }
      case ValueKind::Boolean: {
        bool v = TRELM_TRY(read_bool());
        if (build) *target = v;
        break;
      }
      case ValueKind::Null:
        TRELM_TRY_VOID(scan_literal("null"));
        if (build) *target = nullptr;
        break;
    }
    // Find where the next value goes, closing finished containers on the way.
    for (;;) {
      // No open container means the value is complete, whether it was a lone scalar or the
      // outermost container just closed. Text after it is left for finish().
      if (stack.empty()) return {};
      Frame& top = stack.back();
      Step step = top.object ? TRELM_TRY(step_member(top.first)) : TRELM_TRY(step_element(top.first));
      if (step == Step::Closed) {
        if (build) leave();
        stack.pop_back();
        // A closed container is itself a finished value of its parent, so the parent takes its
        // step next. In "[[1]]" the 1 is followed by two closings and then the empty stack.
        continue;
      }
      top.first = false;
      if (top.object) {
        if (build) {
          // A repeated name gets the same slot back, and the new value replaces the old one whole:
          // {"a":{"x":1},"a":{}} yields an empty object for "a", not a merge.
          std::string key;
          TRELM_TRY_VOID(scan_key(&key));
          // A repeated name keeps the later value.
          target = &(*top.node)[std::move(key)];
        } else {
          TRELM_TRY_VOID(scan_key(nullptr));
        }
      } else if (build) {
        // Adds a null placeholder for the next value to overwrite. Growing the array can move its
        // elements, but frames of finished children are already popped, so no pointer into it is
        // still in use.
        top.node->push_back(nullptr);
        target = &top.node->back();
      }
      break;
    }
  }
}

Result<nlohmann::json> Reader::read_value() {
  nlohmann::json value;
  TRELM_TRY_VOID(parse_any(&value, Mode::Build));
  return value;
}

// Skipped text goes through the same scanning as built text, so malformed strings, numbers and
// punctuation still fail.
Status Reader::skip_value() { return parse_any(nullptr, Mode::Skip); }

// Reading a value stops right after it, so this is what refuses input such as "1 2". Trailing
// whitespace is allowed.
Status Reader::finish() {
  if (skip_whitespace() < text_.size()) return fail(error("trailing characters"));
  return {};
}

Result<nlohmann::json> read_json_value(std::string_view text) {
  Reader reader(text);
  nlohmann::json value = TRELM_TRY(reader.read_value());
  TRELM_TRY_VOID(reader.finish());
  return value;
}

Result<std::string> read_json_string(std::string_view text) {
  Reader reader(text);
  // Noted before reading, because afterwards the cursor is past the value and a type error should
  // point at its start.
  std::size_t at = reader.skip_whitespace();
  // Any kind of value is read in full, so broken JSON gives its syntax error and only well-formed
  // values of another type give "invalid type". That check also comes before finish(), so "1 x"
  // reports the type, not the trailing text.
  nlohmann::json value = TRELM_TRY(reader.read_value());
  if (!value.is_string()) {
    return fail(reader.error_at(at, fmt::format("invalid type: {}, expected a string", describe(value))));
  }
  TRELM_TRY_VOID(reader.finish());
  return value.get<std::string>();
}

Result<bool> read_json_bool(std::string_view text) {
  Reader reader(text);
  // As in read_json_string, the start is kept for the type error. Only true and false pass; the
  // number 1 or the string "true" is refused.
  std::size_t at = reader.skip_whitespace();
  nlohmann::json value = TRELM_TRY(reader.read_value());
  if (!value.is_boolean()) {
    return fail(reader.error_at(at, fmt::format("invalid type: {}, expected a boolean", describe(value))));
  }
  TRELM_TRY_VOID(reader.finish());
  return value.get<bool>();
}

}  // namespace trelm::json
