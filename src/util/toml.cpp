/*
 * Turns TOML text into a tree of tables and values, and renders errors with the source line they
 * point at. A one-use Parser descends through the grammar, its methods all moving one shared byte
 * offset, `pos_`. Headers choose the table that `current_` points to, and the key/value pairs
 * after them fill it. A syntax error is thrown as a Failure and leaves run() as an unexpected
 * ParseError. Each table's origin records how it came to be, which decides whether later keys or
 * headers may reopen it. Spans are byte offsets into the whole text, so render_error() must be
 * given that same text.
 */
#include "util/toml.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace trelm::toml {
namespace {

// All 128 bits set, 2^128 - 1; shifting right once leaves 2^127 - 1, the largest signed value. The
// magnitude of the lowest signed value is one more, hence the `I128_MAX + 1` used for negative
// numbers.
constexpr unsigned __int128 U128_MAX = ~static_cast<unsigned __int128>(0);
constexpr unsigned __int128 I128_MAX = U128_MAX >> 1;
// Arrays and inline tables nest at most this deep; deeper input is refused rather than
// allowed to exhaust the stack.
constexpr int MAX_DEPTH = 128;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Digits and `-` count, so a bare key may look like a number: `3.14 = 1` sets key "14" inside
// table "3".
bool is_bare_key_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}
// Requires a character already accepted by is_hex(); anything else gives a meaningless number. 'b'
// and 'B' both give 11.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Characters that may not appear raw in strings and comments (tab excepted).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// One part of a dotted key, with quotes and escapes already resolved in `name`, while `span`
// covers the part as written, quotes included.
struct KeyPart {
  std::string name;
  Span span;
};

// Thrown by error() and caught only in run(), so the parsing methods can return plain values and
// need no check after each call.
struct Failure {
  ParseError error;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Call once per Parser: success moves `root_` out, and `pos_` is not rewound.
  std::expected<Table, ParseError> run() {
    // Checked up front because the string and comment loops look only for ASCII characters and
    // pass bytes from 0x80 up unexamined.
    if (std::size_t bad = first_invalid_utf8(s_); bad != std::string_view::npos) {
      return std::unexpected(ParseError{"invalid UTF-8", Span{bad, bad + 1}});
    }
    // A byte-order mark may open the document; it is no part of the first line's content.
    if (s_.starts_with(BYTE_ORDER_MARK)) pos_ = BYTE_ORDER_MARK.size();
    try {
      document();
    } catch (Failure& f) {
      return std::unexpected(std::move(f.error));
    }
    // Moved explicitly, since a member is not moved implicitly on return.
    return std::move(root_);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  Table root_;
  // Points into this object's own tree, so a copied Parser would still write to the original's
  // `root_`. It stays on the root until the first header.
  Table* current_ = &root_;
  int depth_ = 0;

  [[noreturn]] void error(std::string message, Span span) {
    throw Failure{ParseError{std::move(message), span}};
  }
  // Marks the byte at `pos_`, or an empty span at the end of the text, where there is no byte to
  // mark.
  [[noreturn]] void error_here(std::string message) {
    std::size_t end = pos_ < s_.size() ? pos_ + 1 : pos_;
    error(std::move(message), Span{pos_, end});
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this gives '\0', which a NUL byte in the text also gives, so loops that would
  // otherwise run on must ask at_end() as well.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view what) const { return s_.substr(pos_).starts_with(what); }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // A "\r" counts only when "\n" follows. A lone one is no line end, and strings and comments
  // refuse it as a control character.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Requires at_newline(): without it, one or two bytes of content would be skipped.
  void consume_newline() { pos_ += peek() == '\r' ? 2 : 1; }

  // Stops in front of the newline and leaves it for the caller, so end_of_line() can still demand
  // it.
  void comment() {
    // At '#': the rest of the line.
    ++pos_;
    while (!at_end() && !at_newline()) {
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) {
        error_here("invalid control character in comment");
      }
      ++pos_;
    }
  }

  // Blanks, newlines and comments, as allowed between the elements of arrays and inline tables.
  void skip_ws_newlines_comments() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        comment();
      } else if (!at_end() && at_newline()) {
        consume_newline();
      } else {
        // Also reached at the end of the text; the caller then finds its separator or closing
        // bracket missing and reports that.
        return;
      }
    }
  }

  // Run after each header and pair, so two of them cannot share a line. The end of the text serves
  // as a line end too.
  void end_of_line() {
    skip_ws();
    if (peek() == '#') comment();
    if (at_end()) return;
    if (!at_newline()) error_here("expected newline, `#`");
    consume_newline();
  }

  void document() {
    while (!at_end()) {
      skip_ws();
      if (at_end()) break;
      char c = peek();
      if (c == '#') {
        comment();
        end_of_line();
      } else if (at_newline()) {
        consume_newline();
      } else if (c == '[') {
        header();
        end_of_line();
      } else {
        // The target is the table of the latest header, or the root before the first one.
        keyval(*current_);
        end_of_line();
      }
    }
  }

  // ---- keys ----

  KeyPart simple_key() {
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') {
      // Without this test `"""` would be read as an empty key `""` followed by a stray quote. An
      // empty quoted key by itself is accepted.
      if (starts_with("\"\"\"")) error_here("multi-line strings are not allowed as keys");
      std::string name = one_line_string('"', true);
      return {std::move(name), Span{start, pos_}};
    }
    if (c == '\'') {
      if (starts_with("'''")) error_here("multi-line strings are not allowed as keys");
      std::string name = one_line_string('\'', false);
      return {std::move(name), Span{start, pos_}};
    }
    while (!at_end() && is_bare_key_char(peek())) ++pos_;
    // Nothing was consumed, so there was no bare key character: this catches `= 1`, `a..b` and a
    // trailing dot as in `a. = 1`.
    if (pos_ == start) error_here("invalid key");
    return {std::string(s_.substr(start, pos_ - start)), Span{start, pos_}};
  }

  std::vector<KeyPart> key() {
    std::vector<KeyPart> parts;
    parts.push_back(simple_key());
    for (;;) {
      std::size_t save = pos_;
      skip_ws();
      if (peek() != '.') {
        // Blanks after the last part are given back, leaving `pos_` directly behind the key;
        // callers skip them themselves.
        pos_ = save;
        return parts;
      }
      ++pos_;
      skip_ws();
      // Each further part nests a table one level deeper without passing through enter(), so key
      // length needs its own bound. 128 parts are accepted and the 129th is refused.
      if (parts.size() >= static_cast<std::size_t>(MAX_DEPTH)) error_here("key has too many parts");
      parts.push_back(simple_key());
    }
  }

  // ---- key/value pairs and tables ----

  static Value table_value(Table::Origin origin, Span span) {
    Value v;
    v.type = Value::Type::table;
    v.table.origin = origin;
    v.span = span;
    return v;
  }

  // Does not look for duplicates; callers run find() first. The reference is meant for use before
  // the next entry goes into the same table, as an addition may move the entries.
  Entry& add_entry(Table& table, const KeyPart& part, Value value) {
    table.entries.push_back(Entry{part.name, part.span, std::move(value)});
    return table.entries.back();
  }

  void keyval(Table& target) {
    std::vector<KeyPart> parts = key();
    skip_ws();
    if (peek() != '=') error_here("expected `=`");
    ++pos_;
    skip_ws();
    // The value is read completely before the key is placed, so a duplicate key is reported only
    // if its value is well formed.
    Value value = parse_value();
    insert_dotted(target, parts, std::move(value));
  }

  // Places `value` under the dotted key `parts` inside `target`. Intermediate tables are created
  // as dotted tables; only tables created that way may be extended by further dotted keys.
  void insert_dotted(Table& target, const std::vector<KeyPart>& parts, Value value) {
    Table* table = &target;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Entry* entry = table->find(parts[i].name);
      if (entry == nullptr) {
        // The new table's span runs from the next key part to the end of the value: for `a.b = 1`
        // it covers `b = 1`.
        Span rest{parts[i + 1].span.begin, value.span.end};
        entry = &add_entry(*table, parts[i], table_value(Table::Origin::dotted, rest));
      } else if (entry->value.type != Value::Type::table ||
                 entry->value.table.origin != Table::Origin::dotted) {
        // Tables made by a header, implied by one or written inline are closed to dotted keys.
        // After `[a.b]` and then `[a]`, the pair `b.c = 1` ends here.
        error("duplicate key", parts[i].span);
      }
      table = &entry->value.table;
    }
    // The last part must be new whatever is already there: after `a.b = 1`, a plain `a = 2` is
    // refused although `a` is only a dotted table.
    if (table->find(parts.back().name) != nullptr) error("duplicate key", parts.back().span);
    add_entry(*table, parts.back(), std::move(value));
  }

  void header() {
    std::size_t start = pos_;
    // Only two adjacent brackets open an array of tables; in `[ [a]]` the second bracket is
    // refused as an invalid key.
    bool array = starts_with("[[");
    pos_ += array ? 2 : 1;
    skip_ws();
    std::vector<KeyPart> parts = key();
    skip_ws();
    if (array) {
      if (!starts_with("]]")) error_here("expected `]]`");
      pos_ += 2;
    } else {
      if (peek() != ']') error_here("expected `]`");
      ++pos_;
    }
    Span span{start, pos_};

    // Header paths start from the root, never from the previous header's table.
    Table* table = &root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Entry* entry = table->find(parts[i].name);
      if (entry == nullptr) {
        // A parent nobody has declared yet: `[a.b]` creates `a` as implicit, which lets one later
        // `[a]` claim it.
        entry = &add_entry(*table, parts[i], table_value(Table::Origin::implicit, span));
        table = &entry->value.table;
      } else if (entry->value.type == Value::Type::table &&
                 entry->value.table.origin != Table::Origin::inline_) {
        table = &entry->value.table;
      } else if (entry->value.type == Value::Type::array && entry->value.array_of_tables) {
        // A path through an array of tables means its newest element: after two `[[a]]` headers,
        // `[a.b]` adds `b` to the second. back() is valid because such an array receives its first
        // element in the same call that creates it.
        table = &entry->value.array.back().table;
      } else {
        error("duplicate key", parts[i].span);
      }
    }

    const KeyPart& last = parts.back();
    Entry* entry = table->find(last.name);
    if (array) {
      if (entry == nullptr) {
        Value list;
        list.type = Value::Type::array;
        // Sets this array apart from one written as a value. `a = [{}]` leaves the flag unset, so
        // a later `[[a]]` or `[a.b]` is refused.
        list.array_of_tables = true;
        list.span = span;
        entry = &add_entry(*table, last, std::move(list));
      } else if (entry->value.type != Value::Type::array || !entry->value.array_of_tables) {
        error("duplicate key", last.span);
      }
      entry->value.array.push_back(table_value(Table::Origin::header, span));
      // Taken after the push, which may move the older elements and leave an earlier pointer to
      // them dangling.
      current_ = &entry->value.array.back().table;
      return;
    }
    if (entry == nullptr) {
      entry = &add_entry(*table, last, table_value(Table::Origin::header, span));
    } else if (entry->value.type == Value::Type::table &&
               entry->value.table.origin == Table::Origin::implicit) {
      // Claims the implicit table and keeps the subtables already in it. With the origin now
      // `header`, a second `[a]` falls to the duplicate error below.
      entry->value.table.origin = Table::Origin::header;
    } else {
      error("duplicate key", last.span);
    }
    current_ = &entry->value.table;
  }

  // ---- values ----

  Value parse_value() {
    std::size_t start = pos_;
    Value v;
    char c = peek();
    // Gives a missing value its own message; `a = # note` would otherwise be reported as an
    // invalid value.
    if (at_end() || at_newline() || c == '#') error_here("expected a value");
    if (c == '"') {
      v.type = Value::Type::string;
      v.string = starts_with("\"\"\"") ? multiline_string('"', true) : one_line_string('"', true);
    } else if (c == '\'') {
      v.type = Value::Type::string;
      v.string = starts_with("'''") ? multiline_string('\'', false) : one_line_string('\'', false);
    } else if (starts_with("true")) {
      v.type = Value::Type::boolean;
      v.boolean = true;
      pos_ += 4;
    } else if (starts_with("false")) {
      v.type = Value::Type::boolean;
      v.boolean = false;
      pos_ += 5;
    } else if (c == '[') {
      v = array();
    } else if (c == '{') {
      v = inline_table();
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      // 'i' and 'n' let `inf` and `nan` through; any other word starting with them fails in
      // number().
      v = number_or_datetime();
    } else {
      error_here("invalid value");
    }
    // Set here for every kind of value, replacing the empty span inline_table() starts with and
    // sparing the other readers the task.
    v.span = Span{start, pos_};
    // A value must be followed by a separator, not glued to more text.
    if (!at_end() && (is_bare_key_char(peek()) || peek() == '"' || peek() == '\'' || peek() == '.')) {
      // Since `true` is matched as a prefix, `truex` gets this far and is refused here, the span
      // taking in the first glued character.
      error("invalid value", Span{start, pos_ + 1});
    }
    return v;
  }

  // Arrays and inline tables share one count, as they recurse through each other. Only a
  // successful close lowers it again; after an error the whole parser is dropped.
  void enter() {
    if (++depth_ > MAX_DEPTH) error_here("arrays and inline tables nest too deeply");
  }

  Value array() {
    enter();
    Value v;
    v.type = Value::Type::array;
    ++pos_;
    for (;;) {
      skip_ws_newlines_comments();
      // Accepts both `[]` and a trailing comma, as in `[1, 2,]`. A lone comma, `[,]`, goes on to
      // parse_value() and fails.
      if (peek() == ']') break;
      v.array.push_back(parse_value());
      skip_ws_newlines_comments();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      error_here("expected `,` or `]`");
    }
    ++pos_;
    --depth_;
    return v;
  }

  Value inline_table() {
    enter();
    // The `inline_` origin closes the table once it is finished: neither header() nor
    // insert_dotted() will add to it from outside.
    Value v = table_value(Table::Origin::inline_, Span{});
    ++pos_;
    skip_ws_newlines_comments();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return v;
    }
    for (;;) {
      if (at_end()) error_here("unterminated inline table");
      // Pairs go into this local table, so duplicates are checked within the braces alone and
      // `current_` is not touched.
      keyval(v.table);
      skip_ws_newlines_comments();
      if (peek() == ',') {
        ++pos_;
        skip_ws_newlines_comments();
        // A trailing comma may stand before the closing brace, but `{,}` fails because keyval()
        // wants a key first.
        if (peek() == '}') break;
        continue;
      }
      if (peek() == '}') break;
      error_here("expected `,` or `}`");
    }
    ++pos_;
    --depth_;
    // Tables made by dotted keys inside are as complete as the inline table itself.
    return v;
  }

  // ---- strings ----

  std::uint32_t hex_escape(std::size_t digits, std::size_t escape_start) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      if (!is_hex(peek())) error("invalid escape sequence", Span{escape_start, pos_ + 1});
      cp = cp * 16 + static_cast<std::uint32_t>(digit_value(peek()));
      ++pos_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      error("invalid unicode scalar value in escape", Span{escape_start, pos_});
    }
    return cp;
  }

  // At a backslash inside a basic string: appends the escaped character.
  void escape(std::string& out) {
    std::size_t start = pos_;
    ++pos_;
    char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      // Two hex digits name a code point, not a raw byte, so `\xE9` cannot put a lone invalid byte
      // into the string.
      case 'x': append_utf8(out, hex_escape(2, start)); return;
      case 'u': append_utf8(out, hex_escape(4, start)); return;
      case 'U': append_utf8(out, hex_escape(8, start)); return;
      // A backslash as the last byte leaves `pos_` one past the end, hence the min() on the span.
      default: error("invalid escape sequence", Span{start, std::min(pos_, s_.size())});
    }
  }

  // A one-line string between two `quote` characters; `escapes` (basic strings) reads backslash
  // escapes, literal strings take every character as it is.
  std::string one_line_string(char quote, bool escapes) {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    for (;;) {
      // Tested before the control character check, which would otherwise report the newline of an
      // unclosed string as a bad character.
      if (at_end() || at_newline()) error("unterminated string", Span{start, pos_});
      char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (escapes && c == '\\') {
        escape(out);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) {
        error_here("invalid control character in string");
      }
      out += c;
      ++pos_;
    }
  }

  // A backslash ending a line drops it and all blanks and newlines that follow. Answers false,
  // moving nothing, when the backslash at `pos_` does not end its line.
  bool skip_line_ending_backslash() {
    std::size_t k = pos_ + 1;
    while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    // Blanks may stand between the backslash and the newline. Without a newline the answer is
    // false, and the caller's escape() then refuses a backslash followed by a blank.
    if (k >= s_.size() || !(s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) return false;
    pos_ = k;
    for (;;) {
      if (peek() == ' ' || peek() == '\t') {
        ++pos_;
      } else if (!at_end() && at_newline()) {
        consume_newline();
      } else {
        return true;
      }
    }
  }

  // A string between two runs of three `quote` characters, over any number of lines (a newline
  // right after the opening run is dropped); `escapes` as for one-line strings, and a backslash
  // ending a line joins it to the next.
  std::string multiline_string(char quote, bool escapes) {
    std::size_t start = pos_;
    pos_ += 3;
    // Only the first newline goes; a second one is part of the string.
    if (at_newline()) consume_newline();
    const std::string delimiter(3, quote);
    std::string out;
    for (;;) {
      if (at_end()) error("unterminated string", Span{start, pos_});
      if (starts_with(delimiter)) {
        // Up to two quotes may touch the closing run and belong to the content: five in a row
        // append two and close the string, while six are an error.
        std::size_t quotes = 0;
        while (peek(quotes) == quote) ++quotes;
        if (quotes > 5) error("too many quotes at the end of a multi-line string", Span{pos_, pos_ + quotes});
        out.append(quotes - 3, quote);
        pos_ += quotes;
        return out;
      }
      if (escapes && peek() == '\\') {
        // The line-ending test must come first, since escape() knows no backslash followed by a
        // blank or newline.
        if (!skip_line_ending_backslash()) escape(out);
        continue;
      }
      if (at_newline()) {
        // "\r\n" is stored as "\n", so the value does not depend on the file's line endings. This
        // must precede the control character check, which would refuse both bytes.
        out += '\n';
        consume_newline();
        continue;
      }
      char c = peek();
      if (is_forbidden_control(static_cast<unsigned char>(c))) {
        error_here("invalid control character in string");
      }
      out += c;
      ++pos_;
    }
  }

  // ---- numbers and dates ----

  static bool is_number_char(char c) {
    // Deliberately wider than any number, letters included, so that a malformed token such as
    // `12abc` is read and reported whole.
    return is_bare_key_char(c) || c == '+' || c == '.' || c == ':';
  }

  // Tests the shape only; `2024-99-99` passes here and is refused by datetime().
  static bool looks_like_date(std::string_view t) {
    return t.size() >= 10 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
           t[4] == '-' && is_digit(t[5]) && is_digit(t[6]) && t[7] == '-' && is_digit(t[8]) &&
           is_digit(t[9]);
  }

  Value number_or_datetime() {
    std::size_t start = pos_;
    while (!at_end() && is_number_char(peek())) ++pos_;
    std::string_view token = s_.substr(start, pos_ - start);
    // A date and a time may be separated by one blank instead of "T".
    if (token.size() == 10 && looks_like_date(token) && peek() == ' ' && is_digit(peek(1)) &&
        is_digit(peek(2)) && peek(3) == ':') {
      // Takes the blank into the token, so `1979-05-27 07:32:00` is read as one value. The
      // lookahead wants two digits and a colon, so a date followed by a blank and a comment stays
      // a plain date.
      ++pos_;
      while (!at_end() && is_number_char(peek())) ++pos_;
      token = s_.substr(start, pos_ - start);
    }
    Span span{start, pos_};
    if (looks_like_date(token) || (token.size() >= 3 && token[2] == ':')) {
      return datetime(token, span);
    }
    return number(token, span);
  }

  // Reads exactly `count` digits of `t` at `i`.
  static bool fixed_digits(std::string_view t, std::size_t& i, std::size_t count, int& out) {
    if (i + count > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_digit(t[i + k])) return false;
      out = out * 10 + (t[i + k] - '0');
    }
    // `i` moves only on success; `out` may hold a partial number after a failure.
    i += count;
    return true;
  }

  // `month` must be 1 to 12, as it indexes the table. 2000 is a leap year through the 400 rule,
  // 1900 is not.
  static int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
  }

  Value datetime(std::string_view t, Span span) {
    Value v;
    v.type = Value::Type::datetime;
    Datetime& d = v.datetime;
    std::size_t i = 0;
    // Always throws, so the code after a bad() call can rely on the condition it tested.
    auto bad = [&]() { error("invalid date or time", span); };
    // A colon in third place, as in `07:32`, means a time without a date. Otherwise
    // looks_like_date() has already matched the first ten characters.
    if (t.size() >= 3 && t[2] != ':') {
      if (!fixed_digits(t, i, 4, d.year) || t[i++] != '-' || !fixed_digits(t, i, 2, d.month) ||
          t[i++] != '-' || !fixed_digits(t, i, 2, d.day)) {
        bad();
      }
      // The month is tested before days_in_month() is called, and the short-circuit keeps a bad
      // month from indexing outside its table.
      if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) bad();
      d.has_date = true;
      if (i == t.size()) return v;
      if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') bad();
      // Once a separator is present a time must follow, so `1979-05-27T` is refused below.
      ++i;
    }
    if (!fixed_digits(t, i, 2, d.hour) || i >= t.size() || t[i++] != ':' ||
        !fixed_digits(t, i, 2, d.minute)) {
      bad();
    }
    // Seconds are optional, `07:32` being a full time, but a fraction is only read after seconds.
    if (i < t.size() && t[i] == ':') {
      ++i;
      if (!fixed_digits(t, i, 2, d.second)) bad();
      if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t digits = 0;
        std::uint32_t nanos = 0;
        while (i < t.size() && is_digit(t[i])) {
          // Digits after the ninth are checked but dropped, so the fraction is cut, not rounded.
          if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
          ++digits;
          ++i;
        }
        if (digits == 0) bad();
        // Scales a short fraction to nanoseconds: `.5` gives 5, and eight more steps make it
        // 500000000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
        d.nanosecond = nanos;
      }
    }
    // Second 60 is let through for leap seconds.
    if (d.hour > 23 || d.minute > 59 || d.second > 60) bad();
    d.has_time = true;
    if (i == t.size()) return v;
    // Whatever is left can only be an offset, and that needs a date: `07:32:00Z` is refused.
    if (!d.has_date) bad();
    if (t[i] == 'Z' || t[i] == 'z') {
      ++i;
    } else if (t[i] == '+' || t[i] == '-') {
      int sign = t[i] == '-' ? -1 : 1;
      ++i;
      int oh = 0, om = 0;
      if (!fixed_digits(t, i, 2, oh) || i >= t.size() || t[i++] != ':' || !fixed_digits(t, i, 2, om) ||
          oh > 23 || om > 59) {
        bad();
      }
      // The sign covers hours and minutes together: `-08:30` gives -(8 * 60 + 30) = -510.
      d.offset_minutes = sign * (oh * 60 + om);
    } else {
      bad();
    }
    if (i != t.size()) bad();
    d.has_offset = true;
    return v;
  }

  // Checks "digit *( digit / _ digit )" over t[begin, end) for `base`.
  static bool digits_with_underscores(std::string_view t, int base) {
    if (t.empty()) return false;
    auto ok = [&](char c) {
      if (base == 16) return is_hex(c);
      if (base == 8) return c >= '0' && c <= '7';
      if (base == 2) return c == '0' || c == '1';
      return is_digit(c);
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '_') {
        // An underscore needs a digit on both sides: `1_000` passes, while `_1`, `1_` and `1__0`
        // fail.
        if (i == 0 || i + 1 == t.size() || !ok(t[i - 1]) || !ok(t[i + 1])) return false;
      } else if (!ok(t[i])) {
        return false;
      }
    }
    return true;
  }

  Value integer_value(std::string_view digits, int base, bool negative, Span span) {
    // Positive numbers may use all 128 bits, negative ones reach down to -2^127. Whether a value
    // fits a narrower type is asked later through the fits_ methods.
    unsigned __int128 limit = negative ? I128_MAX + 1 : U128_MAX;
    unsigned __int128 magnitude = 0;
    for (char c : digits) {
      if (c == '_') continue;
      auto d = static_cast<unsigned>(digit_value(c));
      // Tests before multiplying, as an unsigned overflow would wrap silently. With a limit of 255
      // in base 10 and magnitude 25, digit 5 passes (250 / 10 = 25) but digit 6 does not (249 / 10
      // = 24).
      if (magnitude > (limit - d) / static_cast<unsigned>(base)) error("integer number overflowed", span);
      magnitude = magnitude * static_cast<unsigned>(base) + d;
    }
    Value v;
    v.type = Value::Type::integer;
    // `-0` becomes plain zero, so zero has a single representation.
    v.integer.negative = negative && magnitude != 0;
    v.integer.magnitude = magnitude;
    return v;
  }

  Value number(std::string_view t, Span span) {
    auto bad = [&]() { error("invalid number", span); };
    std::string_view body = t;
    bool negative = false;
    bool signed_ = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      negative = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      Value v;
      v.type = Value::Type::floating;
      v.floating = body == "inf" ? HUGE_VAL : std::nan("");
      if (negative) v.floating = -v.floating;
      return v;
    }
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      // Hexadecimal, octal and binary numbers take no sign, not even `+`. An upper-case prefix
      // such as `0X` is not matched above and fails as a decimal.
      if (signed_) bad();
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string_view digits = body.substr(2);
      if (!digits_with_underscores(digits, base)) bad();
      return integer_value(digits, base, false, span);
    }
    // Decimal: integer part, then an optional fraction and exponent.
    std::size_t int_end = 0;
    while (int_end < body.size() && (is_digit(body[int_end]) || body[int_end] == '_')) ++int_end;
    std::string_view int_part = body.substr(0, int_end);
    // Refuses an empty integer part too, so `+.5` is not a number.
    if (!digits_with_underscores(int_part, 10)) bad();
    // `0` and `-0` pass; `012` does not. Exponents have no such rule, so `1e06` is accepted.
    if (int_part.size() > 1 && int_part[0] == '0') error("leading zeros are not allowed", span);
    if (int_end == body.size()) return integer_value(int_part, 10, negative, span);

    std::size_t i = int_end;
    if (body[i] == '.') {
      std::size_t frac_start = ++i;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
      // At least one digit must follow the point: `1.` is refused.
      if (!digits_with_underscores(body.substr(frac_start, i - frac_start), 10)) bad();
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_start = i;
      while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
      if (!digits_with_underscores(body.substr(exp_start, i - exp_start), 10)) bad();
    }
    if (i != body.size()) bad();

    std::string clean;
    // Works on `t`, not `body`, so the sign reaches strtod(), which does not know underscores.
    for (char c : t) {
      if (c != '_') clean += c;
    }
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(clean.c_str(), &end);
    if (end != clean.c_str() + clean.size()) bad();
    // `inf` was handled above, so an infinity here means the number was too large, as in `1e999`.
    if (std::isinf(value)) error("floating-point number overflowed", span);
    Value v;
    v.type = Value::Type::floating;
    v.floating = value;
    return v;
  }
};

}  // namespace

bool Integer::fits_signed(__int128 min, __int128 max) const {
  if (negative) {
    if (min >= 0) return false;
    // Negating the lowest __int128 directly would overflow, so one is added before the negation
    // and again after it: for -128, -(-127) + 1 = 128.
    auto limit = static_cast<unsigned __int128>(-(min + 1)) + 1;
    return magnitude <= limit;
  }
  // A negative `max` must be ruled out before the cast, which would turn it into a huge unsigned
  // number.
  return max >= 0 && magnitude <= static_cast<unsigned __int128>(max);
}

bool Integer::fits_unsigned(unsigned __int128 max) const { return !negative && magnitude <= max; }

bool Integer::fits_i128() const { return negative ? magnitude <= I128_MAX + 1 : magnitude <= I128_MAX; }

std::string Integer::to_string() const {
  std::string digits;
  unsigned __int128 m = magnitude;
  // The loop body runs at least once so that zero gives "0". Digits come out lowest first, and the
  // sign is added last because the reversal brings it to the front.
  do {
    digits += static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  if (negative) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

const Entry* Table::find(std::string_view key) const {
  // A linear scan, so each lookup grows with the table's size.
  for (const auto& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

Entry* Table::find(std::string_view key) {
  // Casting const away is sound because this overload is only chosen for a table that is not
  // const.
  return const_cast<Entry*>(static_cast<const Table*>(this)->find(key));
}

std::expected<Table, ParseError> parse(std::string_view text) { return Parser(text).run(); }



// Newlines are escaped as well, so the result stays on one line; tabs are kept. Backslashes
// already in the text are not marked, so the output cannot be turned back reliably.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, which terminals also obey.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string render_error(std::string_view text, std::string_view message, std::optional<Span> span,
                         std::optional<std::string_view> key) {
  if (!span) {
    // With no position there is no source line to show, and `key` stands in for it. When a span is
    // given, `key` is not used.
    std::string out = escape_controls(message) + "\n";
    if (key) out += "in `" + escape_controls(*key) + "`\n";
    return out;
  }
  // A leading byte-order mark is invisible to the person reading the file: it takes no column.
  const std::size_t text_start = text.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
  // Brings a position inside the mark or past the end back into the text, which the searches and
  // iterator arithmetic below rely on.
  std::size_t begin = std::clamp(span->begin, text_start, text.size());
  std::size_t line_start = text_start;
  if (begin > text_start) {
    // Searches from the byte before `begin`, so an error located on a newline belongs to the line
    // it ends, not to the next.
    std::size_t newline = text.rfind('\n', begin - 1);
    if (newline != std::string_view::npos && newline >= text_start) line_start = newline + 1;
  }
  std::size_t line_end = text.find('\n', begin);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line_text = text.substr(line_start, line_end - line_start);
  if (line_text.ends_with('\r')) line_text.remove_suffix(1);
  std::size_t line_number = static_cast<std::size_t>(std::count(text.begin(), text.begin() + begin, '\n')) + 1;
  std::size_t column = 1;
  for (std::size_t i = line_start; i < begin; ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so a column is one code point and `é`
    // counts once.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  // Control characters of the file are shown escaped; the carets cover the escaped text and
  // stay under it when an escape before them widens the line.
  const std::size_t visible_end = std::min(span->end, line_start + line_text.size());
  const std::size_t carets =
      visible_end > begin ? escape_controls(text.substr(begin, visible_end - begin)).size() : 1;
  std::size_t caret_offset = 1;
  // `begin` can lie behind the shown text when it points at the line's end, so the prefix stops
  // where that text does.
  const std::size_t prefix_end = std::min(begin, line_start + line_text.size());
  for (unsigned char c : escape_controls(text.substr(line_start, prefix_end - line_start))) {
    if ((c & 0xC0) != 0x80) ++caret_offset;
  }

  std::string number = std::to_string(line_number);
  // One wider than the number, so the bars line up with the one in `12 | `. The blank after that
  // bar is why `caret_offset` starts at 1.
  std::string gutter(number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line_number, column);
  out += gutter + "|\n";
  out += number + " | " + escape_controls(line_text) + "\n";
  out += gutter + "|" + std::string(caret_offset, ' ') + std::string(carets, '^') + "\n";
  out += escape_controls(message) + "\n";
  return out;
}

}  // namespace trelm::toml
