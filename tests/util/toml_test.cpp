/*
 * Feeds TOML text to parse and checks either the resulting tree of tables and values or the
 * message and byte span of the error, and compares the output of render_error with exact text.
 * Tests of valid input go through parse_ok, then look values up with at, or with str and integer,
 * which also check the type. Rejected input is listed in one table of message and offset pairs.
 * The last test mutates small documents with a seeded generator and checks only properties that
 * hold for whatever text comes out.
 */
#include "util/toml.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::toml {
namespace {

using Type = Value::Type;

// A parse failure is recorded with the rendered error, but does not stop the test: the caller gets
// an empty table, so lookups by path then find nothing. The tree is moved out of the result rather
// than copied.
Table parse_ok(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n"
                               << (doc ? "" : render_error(text, doc.error().message, doc.error().span));
  return doc ? std::move(*doc) : Table{};
}

// The value at a dotted path of plain keys ("a.b.c"), descending into the last array element.
const Value* at(const Table& root, std::string_view path) {
  // The returned pointer refers into root, so root must outlive it. An empty path or a missing key
  // gives null. With several [[products]] sections, "products.name" reads the name of the last
  // one.
  const Table* table = &root;
  const Value* value = nullptr;
  while (!path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the path would then never get
    // shorter.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    // The previous part named something that cannot be descended into, such as a number, yet the
    // path goes on.
    if (table == nullptr) return nullptr;
    const Entry* entry = table->find(part);
    if (entry == nullptr) return nullptr;
    value = &entry->value;
    if (value->type == Type::table) {
      table = &value->table;
    } else if (value->type == Type::array && !value->array.empty() && value->array.back().type == Type::table) {
      table = &value->array.back().table;
    } else {
      // Not an error yet: if this was the last part, the value itself is the answer.
      table = nullptr;
    }
  }
  return value;
}

std::string str(const Table& root, std::string_view path) {
  const Value* v = at(root, path);
  EXPECT_TRUE(v && v->type == Type::string) << path;
  // The check above does not end the test, so a wrong type or missing value yields a placeholder
  // instead of a null dereference.
  return v && v->type == Type::string ? v->string : "<none>";
}

std::string integer(const Table& root, std::string_view path) {
  const Value* v = at(root, path);
  EXPECT_TRUE(v && v->type == Type::integer) << path;
  return v && v->type == Type::integer ? v->integer.to_string() : "<none>";
}

TEST(Toml, Strings) {
  Table t = parse_ok(
      "a = \"tab\\tq\\\"b\\\\ \\u00e9 \\U0001F600 \\x41 \\e.\"\n"
      "b = 'C:\\path\\n'\n"
      "c = \"\"\"\nline1\nline2 \\\n    joined\"\"\"\n"
      "d = '''\n raw \\n ''x'' '''\n"
      "e = \"\"\"quote at end\"\"\"\"\"\n"
      "f = ''''two'''''\n"
      "g = \"\"\n"
      "h = \"\"\"a\r\nb\"\"\"\n"
      "i = \"\"\"x \\\n\n\n  y\"\"\"\n");
  EXPECT_EQ(str(t, "a"), "tab\tq\"b\\ \xc3\xa9 \xf0\x9f\x98\x80 A \x1b.");
  EXPECT_EQ(str(t, "b"), "C:\\path\\n");
  // The newline right after the opening quotes is dropped, and a backslash at the end of a line
  // swallows the newline and the indentation that follows.
  EXPECT_EQ(str(t, "c"), "line1\nline2 joined");
  EXPECT_EQ(str(t, "d"), " raw \\n ''x'' ");
  // Five quotes end the text: the last three close the string and the two before them are content.
  EXPECT_EQ(str(t, "e"), "quote at end\"\"");
  // Four quotes open it, so one is content; of the five at the end, two are content.
  EXPECT_EQ(str(t, "f"), "'two''");
  EXPECT_EQ(str(t, "g"), "");
  // CRLF inside a multi-line string is read as a single LF.
  EXPECT_EQ(str(t, "h"), "a\nb");
  // The trailing backslash also swallows blank lines, not just one newline.
  EXPECT_EQ(str(t, "i"), "x y");
}

TEST(Toml, Numbers) {
  Table t = parse_ok(
      "a = +99\nb = -17\nc = 0\nd = 1_000\ne = 0xDEAD_beef\nf = 0o755\ng = 0b1101\n"
      "h = -0\ni = 340282366920938463463374607431768211455\n"
      "j = -170141183460469231731687303715884105728\n"
      "k = 3.14\nl = -0.01\nm = 5e+22\nn = 6.626e-34\no = 1_2.3_4e1_0\np = inf\nq = -inf\nr = nan\n"
      "s = 1e-400\n");
  EXPECT_EQ(integer(t, "a"), "99");
  EXPECT_EQ(integer(t, "b"), "-17");
  EXPECT_EQ(integer(t, "c"), "0");
  EXPECT_EQ(integer(t, "d"), "1000");
  EXPECT_EQ(integer(t, "e"), "3735928559");
  EXPECT_EQ(integer(t, "f"), "493");
  EXPECT_EQ(integer(t, "g"), "13");
  // Negative zero prints without a sign.
  EXPECT_EQ(integer(t, "h"), "0");
  EXPECT_EQ(integer(t, "i"), "340282366920938463463374607431768211455");
  // This is 2^128 - 1, the largest magnitude accepted; InvalidDocuments has the next number up,
  // which overflows. It needs all 128 bits, so it cannot be a signed 128-bit value, whereas -2^127
  // below just fits.
  EXPECT_FALSE(at(t, "i")->integer.fits_i128());
  EXPECT_EQ(integer(t, "j"), "-170141183460469231731687303715884105728");
  EXPECT_TRUE(at(t, "j")->integer.fits_i128());
  EXPECT_DOUBLE_EQ(at(t, "k")->floating, 3.14);
  EXPECT_DOUBLE_EQ(at(t, "l")->floating, -0.01);
  EXPECT_DOUBLE_EQ(at(t, "m")->floating, 5e22);
  EXPECT_DOUBLE_EQ(at(t, "n")->floating, 6.626e-34);
  EXPECT_DOUBLE_EQ(at(t, "o")->floating, 12.34e10);
  EXPECT_TRUE(std::isinf(at(t, "p")->floating) && at(t, "p")->floating > 0);
  EXPECT_TRUE(std::isinf(at(t, "q")->floating) && at(t, "q")->floating < 0);
  EXPECT_TRUE(std::isnan(at(t, "r")->floating));
  // 1e-400 is too small for a double but is still accepted as a float, unlike 1e999, which is
  // reported as an overflow.
  EXPECT_EQ(at(t, "s")->type, Type::floating);
}

TEST(Toml, IntegerRanges) {
  Integer i;
  // The sign is kept apart from the magnitude, so the bounds have to be tested for both signs.
  // Both ends of a range are inclusive: 65535 fits a limit of 65535 but not one of 65534.
  i.magnitude = 65535;
  EXPECT_TRUE(i.fits_unsigned(65535));
  EXPECT_FALSE(i.fits_unsigned(65534));
  EXPECT_TRUE(i.fits_signed(-1, 65535));
  EXPECT_FALSE(i.fits_signed(-100, 100));
  i.negative = true;
  i.magnitude = 2147483648u;
  // The magnitude 2147483648 is one more than the upper bound, yet the value fits because the
  // negative side reaches one further.
  EXPECT_TRUE(i.fits_signed(-2147483648LL, 2147483647));
  EXPECT_FALSE(i.fits_signed(-2147483647LL, 2147483647));
  // A negative value fits no unsigned range, not even the widest.
  EXPECT_FALSE(i.fits_unsigned(~static_cast<unsigned __int128>(0)));
  EXPECT_EQ(i.to_string(), "-2147483648");
}

TEST(Toml, DatesAndTimes) {
  Table t = parse_ok(
      "a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27 07:32:00\n"
      "d = 1979-05-27\ne = 07:32:00\nf = 00:32:00.5\ng = 2000-02-29\nh = 1979-05-27T07:32\n"
      "i = 07:32\nj = 1979-05-27t07:32:00z\n");
  const Datetime& a = at(t, "a")->datetime;
  EXPECT_TRUE(a.has_date && a.has_time && a.has_offset);
  EXPECT_EQ(a.year, 1979);
  EXPECT_EQ(a.minute, 32);
  const Datetime& b = at(t, "b")->datetime;
  // The fraction is scaled to nine digits: .999999 becomes 999999000 and .5 becomes 500000000.
  EXPECT_EQ(b.nanosecond, 999999000u);
  // The sign applies to the whole offset: -07:00 is -(7 * 60) minutes.
  EXPECT_EQ(b.offset_minutes, -420);
  EXPECT_FALSE(at(t, "c")->datetime.has_offset);
  EXPECT_EQ(at(t, "c")->datetime.hour, 7);
  EXPECT_FALSE(at(t, "d")->datetime.has_time);
  EXPECT_FALSE(at(t, "e")->datetime.has_date);
  EXPECT_EQ(at(t, "f")->datetime.nanosecond, 500000000u);
  // Seconds may be left out and then read as 0.
  EXPECT_EQ(at(t, "h")->datetime.second, 0);
  EXPECT_EQ(at(t, "i")->datetime.minute, 32);
  EXPECT_TRUE(at(t, "j")->datetime.has_offset);
}

TEST(Toml, TablesArraysAndDottedKeys) {
  Table t = parse_ok(
      "title = \"x\"\n"
      "site.\"google.com\" = true\n"
      "fruit . color = 'red'\n"
      "arr = [ 1, [2, 3], \"four\", { five = 5 }, ]\n"
      "empty = []\n"
      "multi = [\n  1, # one\n  2\n]\n"
      "inline = {\n  a = 1, # comments and newlines inside\n  b.c = 2,\n}\n"
      "[x.y.z.w]\nv = 1\n"
      "[x]\nu = 2\n"
      "[[products]]\nname = \"Hammer\"\n"
      "[[products]]\n"
      "[[products]]\nname = \"Nail\"\n[products.detail]\nsize = 3\n"
      "[ a . 'b' . \"c\" ]\nd = 1\n");
  EXPECT_EQ(str(t, "title"), "x");
  // The quoted key contains a dot, which at would split, so it is looked up directly with find.
  EXPECT_TRUE(at(t, "site")->table.find("google.com")->value.boolean);
  EXPECT_EQ(str(t, "fruit.color"), "red");
  const Value* arr = at(t, "arr");
  // The trailing comma adds no element. The size must be asserted before the elements are indexed.
  ASSERT_EQ(arr->array.size(), 4u);
  EXPECT_EQ(arr->array[1].array[1].integer.to_string(), "3");
  EXPECT_EQ(arr->array[3].table.find("five")->value.integer.to_string(), "5");
  EXPECT_TRUE(at(t, "empty")->array.empty());
  EXPECT_EQ(at(t, "multi")->array.size(), 2u);
  EXPECT_EQ(integer(t, "inline.b.c"), "2");
  EXPECT_EQ(integer(t, "x.y.z.w.v"), "1");
  // [x] may follow [x.y.z.w] because the longer header created x only as a parent, without
  // defining it.
  EXPECT_EQ(integer(t, "x.u"), "2");
  const Value* products = at(t, "products");
  ASSERT_EQ(products->array.size(), 3u);
  EXPECT_TRUE(products->array_of_tables);
  // A [[products]] header with nothing below it still appends an element, here the second of
  // three.
  EXPECT_TRUE(products->array[1].table.entries.empty());
  EXPECT_EQ(str(t, "products.name"), "Nail");
  // [products.detail] attaches to the latest products element, the same one that at descends into.
  EXPECT_EQ(integer(t, "products.detail.size"), "3");
  EXPECT_EQ(integer(t, "a.b.c.d"), "1");
  // Document order is kept.
  ASSERT_GE(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].key, "title");
  EXPECT_EQ(t.entries[1].key, "site");
}

TEST(Toml, SpansCoverKeysAndValues) {
  std::string text = "a = 12\n\"b c\" = [1,\n 2]\n[t]\n";
  Table t = parse_ok(text);
  const Entry* a = t.find("a");
  // Spans are half-open byte ranges: here the key is [0, 1) and the value 12 is [4, 6).
  EXPECT_EQ(text.substr(a->key_span.begin, a->key_span.end - a->key_span.begin), "a");
  EXPECT_EQ(text.substr(a->value.span.begin, a->value.span.end - a->value.span.begin), "12");
  const Entry* b = t.find("b c");
  // The span of a quoted key includes its quotes, although the key is looked up without them.
  EXPECT_EQ(text.substr(b->key_span.begin, b->key_span.end - b->key_span.begin), "\"b c\"");
  EXPECT_EQ(text.substr(b->value.span.begin, b->value.span.end - b->value.span.begin), "[1,\n 2]");
  const Entry* tt = t.find("t");
  EXPECT_EQ(text.substr(tt->key_span.begin, tt->key_span.end - tt->key_span.begin), "t");
  // A table opened by a header has the whole bracketed header as its value span, while its key
  // span is just the name inside.
  EXPECT_EQ(text.substr(tt->value.span.begin, tt->value.span.end - tt->value.span.begin), "[t]");
}

struct Invalid {
  std::string text;
  // Left empty for a document that must parse; offset is then ignored.
  std::string message;
  std::size_t offset;  // where the error's span begins
};

TEST(Toml, InvalidDocuments) {
  // Offsets count bytes from the start of the text and point at the part to blame. In
  // "[t]\nx=1\n[t.x]\n" the last header starts at 8, but the duplicate is its x at 11. An unclosed
  // inline table, "a = {b = 1\n", is reported at 11, the end of the text, since a newline is
  // allowed inside it. Six quotes after '''x are one more than the two content quotes and three
  // closing ones allowed, so that error starts at the first of them, byte 8.
  const std::vector<Invalid> cases = {
      {"a = 1\na = 2\n", "duplicate key", 6},
      {"a = 1\n\"a\" = 2\n", "duplicate key", 6},
      {"[t]\n[t]\n", "duplicate key", 5},
      {"[t]\nx=1\n[t.x]\n", "duplicate key", 11},
      {"a.b = 1\na.b.c = 2\n", "duplicate key", 10},
      {"a = 1\na.b = 2\n", "duplicate key", 6},
      {"[a]\nb.c = 1\n[a.b]\n", "duplicate key", 15},
      {"[a.b.c]\nz = 1\n[a]\nb.d = 2\n", "duplicate key", 18},
      {"[[a]]\n[a]\n", "duplicate key", 7},
      {"a = [1]\n[[a]]\n", "duplicate key", 10},
      {"a = {b = 1}\n[a.c]\n", "duplicate key", 13},
      {"a = {b = 1}\na.c = 2\n", "duplicate key", 12},
      {"a = {b = 1, b = 2}\n", "duplicate key", 12},
      {"a = 1 b = 2\n", "expected newline, `#`", 6},
      {"a = \n", "expected a value", 4},
      {"a = 1", "", 0},  // valid: end of file without newline
      {"= 1\n", "invalid key", 0},
      {"a 1\n", "expected `=`", 2},
      {"a = \"abc\n", "unterminated string", 4},
      {"a = 'abc\n", "unterminated string", 4},
      {"a = \"\"\"abc", "unterminated string", 4},
      {"a = \"\\q\"\n", "invalid escape sequence", 5},
      {"a = \"\\uD800\"\n", "invalid unicode scalar value in escape", 5},
      {"a = \"\\x4\"\n", "invalid escape sequence", 5},
      {"a = \"x\x01y\"\n", "invalid control character in string", 6},
      {"# bad \x7f comment\n", "invalid control character in comment", 6},
      {"a = 1\rb = 2\n", "expected newline, `#`", 5},
      {"a = 01\n", "leading zeros are not allowed", 4},
      {"a = 1__0\n", "invalid number", 4},
      {"a = _1\n", "invalid value", 4},
      {"a = 1_\n", "invalid number", 4},
      {"a = +0x10\n", "invalid number", 4},
      {"a = 0xG\n", "invalid number", 4},
      {"a = 1.\n", "invalid number", 4},
      {"a = 1.e5\n", "invalid number", 4},
      {"a = 1e\n", "invalid number", 4},
      {"a = infinity\n", "invalid number", 4},
      {"a = 1979-02-29\n", "invalid date or time", 4},
      {"a = 1979-13-01\n", "invalid date or time", 4},
      {"a = 24:00:00\n", "invalid date or time", 4},
      {"a = 07:32:00Z\n", "invalid date or time", 4},
      {"a = 1979-05-27T07:32:00.\n", "invalid date or time", 4},
      {"a = truex\n", "invalid value", 4},
      {"a = [1 2]\n", "expected `,` or `]`", 7},
      {"a = [,]\n", "invalid value", 5},
      {"a = {,}\n", "invalid key", 5},
      {"a = {b = 1,,}\n", "invalid key", 11},
      {"a = {b = 1\n", "expected `,` or `}`", 11},
      {"[a\n", "expected `]`", 2},
      {"[[a]\n", "expected `]]`", 3},
      {"[]\n", "invalid key", 1},
      {"a.\"\"\"b\"\"\" = 1\n", "multi-line strings are not allowed as keys", 2},
      {"a = 340282366920938463463374607431768211456\n", "integer number overflowed", 4},
      {"a = 1e999\n", "floating-point number overflowed", 4},
      {"a = \"\xc0\xaf\"\n", "invalid UTF-8", 5},
      {"a = \"\xed\xa0\x80\"\n", "invalid UTF-8", 5},
      {"a = '''x''''''\n", "too many quotes at the end of a multi-line string", 8},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(doc.has_value()) << c.text;
      continue;
    }
    // Fatal, because error() below may be read only when parsing failed.
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    ASSERT_TRUE(doc.error().span.has_value()) << c.text;
    EXPECT_EQ(doc.error().span->begin, c.offset) << c.text;
  }
}

TEST(Toml, NestingIsBounded) {
  // A hundred levels must be accepted, while a hundred thousand must come back as an ordinary
  // error instead of exhausting the stack.
  std::string deep(100, '[');
  deep = "a = " + deep + std::string(100, ']') + "\n";
  EXPECT_TRUE(parse(deep).has_value());
  std::string too_deep = "a = " + std::string(100000, '[') + "\n";
  auto doc = parse(too_deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, "arrays and inline tables nest too deeply");
  std::string long_key;
  // Dotted keys nest tables too: this one has 5001 parts and must be refused as well.
  for (int i = 0; i < 5000; ++i) long_key += "k.";
  EXPECT_FALSE(parse(long_key + "k = 1\n").has_value());
}

TEST(Toml, RenderError) {
  // Column counted in characters, carets in bytes of the offending text.
  std::string text = "x = 1\n\xc3\xa9t\xc3\xa9 = \"caf\xc3\xa9\"\n";
  // The opening quote is the seventh character of its line, though the two-byte letters put it
  // eight bytes after the line's start. The quoted text has six characters but seven bytes, hence
  // seven carets.
  std::size_t begin = text.find('"');
  EXPECT_EQ(render_error(text, "boom", Span{begin, begin + 7}),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | \xc3\xa9t\xc3\xa9 = \"caf\xc3\xa9\"\n"
            "  |       ^^^^^^^\n"
            "boom\n");
  // A span running over several lines is cut at the end of its first line; CR is not shown.
  std::string multi = "a = [1,\r\n2]\r\n";
  // Bytes 4 to 11 cover [1, then CRLF, then 2]. Only the three bytes before the CR get carets.
  EXPECT_EQ(render_error(multi, "m", Span{4, 11}),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = [1,\n"
            "  |     ^^^\n"
            "m\n");
  // At the very end of the input there is still one caret.
  std::string eof = "a = ";
  EXPECT_EQ(render_error(eof, "e", Span{4, 4}),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = \n"
            "  |     ^\n"
            "e\n");
  // Line numbers of more digits widen the gutter.
  std::string many(9, '\n');
  many += "bad";
  EXPECT_EQ(render_error(many, "x", Span{9, 12}),
            "TOML parse error at line 10, column 1\n"
            "   |\n"
            "10 | bad\n"
            "   | ^^^\n"
            "x\n");
  // Without a span there is no position or source excerpt to show, just the message, followed by
  // the key path if one is given.
  EXPECT_EQ(render_error("", "no position", std::nullopt), "no position\n");
  EXPECT_EQ(render_error("", "no position", std::nullopt, "port"), "no position\nin `port`\n");
}

// Every span the reader reports lies inside the text.
void check_spans(const Value& v, std::size_t size) {
  // Recurses through array elements and table entries alike without looking at the type. A failed
  // assertion leaves only the current call, so the callers go on with the remaining siblings.
  ASSERT_LE(v.span.begin, v.span.end);
  ASSERT_LE(v.span.end, size);
  for (const auto& item : v.array) check_spans(item, size);
  for (const auto& e : v.table.entries) {
    ASSERT_LE(e.key_span.end, size);
    check_spans(e.value, size);
  }
}

// Mutated documents never crash the reader, and whatever it reports stays inside the input.
TEST(Toml, RandomizedMutationsAreHandled) {
  const std::vector<std::string> seeds = {
      "a = 1\nb = \"two\"\n[t]\nc = [1, 2.5, 'x']\n",
      "[[p]]\nn = \"\"\"\nmulti\\\n  line\"\"\"\n[p.q]\nr = {s = 1979-05-27T07:32:00Z, t = 0x1F}\n",
      "x.y.z = true\n\"k\\u00e9\" = '''lit'''\n# comment\nd = 07:32:00.25\ni = -inf\n",
      "port = 70000\ncompression_level = -3\narr = [\n  { a = 1 },\n  [ ],\n]\n",
  };
  // Bytes are drawn one at a time, so the two halves of the two-byte letter can land apart, and
  // 0xff is never valid, which exercises the UTF-8 checks too.
  const std::string alphabet = "[]{}=.,\"'#\\\n\r\t 0123456789-+_:eExobTZ" "abcuUinf\xc3\xa9\xff";
  // The fixed seed makes each run produce the same documents, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size, which is valid for an insertion at the end; the erase and
      // overwrite cases have to exclude it.
      std::size_t pos = text.empty() ? 0 : rng() % (text.size() + 1);
      switch (rng() % 4) {
        case 0: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (pos < text.size()) text.erase(pos, 1 + rng() % 3);
          break;
        case 2:
          if (pos < text.size()) text[pos] = alphabet[rng() % alphabet.size()];
          break;
        default: {
          std::size_t from = rng() % (text.size() + 1);
          std::size_t len = rng() % 8;
          // substr makes a copy of up to seven bytes first, so inserting a piece of the text into
          // itself is well defined.
          text.insert(pos, text.substr(from, len));
        }
      }
    }
    // Either outcome is fine, as an edit may leave the document valid. A failure must carry a
    // span, and it may begin exactly at the end of the text.
    auto doc = parse(text);
    if (doc) {
      for (const auto& e : doc->entries) check_spans(e.value, text.size());
    } else {
      ASSERT_TRUE(doc.error().span.has_value());
      ASSERT_LE(doc.error().span->begin, text.size());
      std::string rendered = render_error(text, doc.error().message, doc.error().span);
      ASSERT_TRUE(rendered.starts_with("TOML parse error at line ")) << rendered;
    }
  }
}

}  // namespace
}  // namespace trelm::toml
