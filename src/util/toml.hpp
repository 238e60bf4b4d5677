// A reader for TOML 1.1 documents. It keeps the byte span of every key and value so that errors
// can point at the offending text, and holds integers in 128 bits so that callers can tell a
// value that is merely out of their range from one that no 64-bit type could hold. Errors are
// returned as values with a message and (for syntax errors) a span; render_error() lays them
// out with the offending line and a run of carets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::toml {

// Bytes [begin, end) of the document.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// An integer of -2^127 .. 2^128-1: the union of the signed and unsigned 128-bit ranges.
struct Integer {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  bool fits_signed(__int128 min, __int128 max) const;
  bool fits_unsigned(unsigned __int128 max) const;
  // Within the signed 128-bit range (otherwise it lies in 2^127 .. 2^128-1).
  bool fits_i128() const;
  std::string to_string() const;  // decimal
};

struct Datetime {
  bool has_date = false;
  bool has_time = false;
  bool has_offset = false;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

struct Value;
struct Entry;

struct Table {
  // How the table came to be; decides what later parts of the document may add to it.
  enum class Origin {
    implicit,  // created as a parent of a [header]; a header of its own may still define it
    header,    // defined by a [header] or as an element of [[header]]
    dotted,    // created by a dotted key
    inline_,   // an inline table: complete as written
  };
  Origin origin = Origin::header;
  std::vector<Entry> entries;  // in document order

  const Entry* find(std::string_view key) const;
  Entry* find(std::string_view key);
};

struct Value {
  enum class Type { string, integer, floating, boolean, datetime, array, table };
  Type type = Type::table;
  Span span;
  std::string string;
  Integer integer;
  double floating = 0;
  bool boolean = false;
  Datetime datetime;
  std::vector<Value> array;
  bool array_of_tables = false;  // an array built by [[header]]s, which later ones extend
  Table table;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

struct ParseError {
  std::string message;
  std::optional<Span> span;
};

// Parses a whole document into its root table. A leading UTF-8 byte-order mark is skipped; spans
// still count it.
std::expected<Table, ParseError> parse(std::string_view text);


// The error laid out for a person. With a span:
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <the line>
//   <gutter>|<C blanks><carets as long as the span's bytes on that line, at least one>
//   <message>
// each line ended by a line feed, the column counted in characters from 1 (a leading byte-order
// mark takes none). Without a span: the message, then "in `key`" when a key is given. Control
// characters of the line, the message and the key are written as \u{hex} escapes, so that a file
// cannot drive the terminal that shows the error; the carets stay under the escaped text.
std::string render_error(std::string_view text, std::string_view message,
                         std::optional<Span> span, std::optional<std::string_view> key = {});

// `text` with every control character but the tab (C0, DEL and C1) written as \u{hex}.
std::string escape_controls(std::string_view text);

}  // namespace trelm::toml
