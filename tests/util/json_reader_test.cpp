/*
 * Checks the JSON reader from its callers' side, with texts given as literals or built in place
 * and their results compared exactly. Two ways in are covered: whole-text helpers such as
 * read_json_value, which also reject trailing characters, and the pull-style Reader, where the
 * caller drives begin_object, next_member, read_key and one value read per member, then finish.
 * Failures come back as error values whose text carries a line and column, and error_of turns that
 * into a plain string for comparison. The writer is used as well, to show parsed values in a
 * canonical form.
 */
#include "util/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json_writer.hpp"

namespace trelm::json {
namespace {

// A text that parses by mistake yields "accepted: " plus the value written back, which matches no
// expected message, so the failed comparison shows what the reader made of the input.
std::string error_of(std::string_view text) {
  auto value = read_json_value(text);
  if (value) return "accepted: " + write_json_value(*value);
  return value.error().to_string();
}

struct ErrorCase {
  std::string input;
  std::string message;
};

TEST(JsonReader, SyntaxErrorsCarryTheirMessageAndPosition) {
  // Lines and columns count from 1, and an early end is reported one past the last byte: "[1,2"
  // has four bytes and fails at column 5. A bad escape letter or hex digit is reported where it
  // stands, while a lone surrogate points to the backslash that starts its escape, malformed UTF-8
  // to the first byte of its sequence and an out-of-range number to its first digit.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {std::string("\"a\x01\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"@", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"\v1", "expected value at line 1 column 1"},
      {"\xc2\xa0" "1", "expected value at line 1 column 1"},
      {"[1,\n  @]", "expected value at line 2 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.message) << "input: " << c.input;
}

TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 open containers are the most that read_json_value accepts. One more fails at the bracket
  // that opens level 128, which here is also column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_json_value(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  // Objects count the same as arrays, and levels mix.
  std::string mixed;
  // Each repeat adds six characters and two levels, so 64 of them open 128 levels and the last
  // bracket stands at column 64 * 6 = 384. The text is never closed, so the limit has to be
  // reported before the missing end is.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 384");
  // The levels of a closed container are given back.
  std::string siblings = "[" + std::string(126, '[') + std::string(126, ']') + "," +
                         std::string(126, '[') + std::string(126, ']') + "]";
  // The outer array and 126 inner ones reach level 127 twice. Were closed levels still counted,
  // the first bracket after the comma would be level 128 and fail.
  EXPECT_TRUE(read_json_value(siblings).has_value());
}

TEST(JsonReader, SkippingHasNoNestingLimitAndStillChecksTheText) {
  // Far beyond the 127 levels of read_json_value. A skip that called itself once per level would
  // risk running out of stack on such a text.
  const std::size_t depth = 100000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Reader reader(deep);
  ASSERT_TRUE(reader.skip_value().has_value());
  // Finishing succeeds only if the skip consumed the text up to its last bracket, since leftover
  // characters are an error.
  EXPECT_TRUE(reader.finish().has_value());

  std::string deep_objects;
  for (std::size_t i = 0; i < depth; ++i) deep_objects += "{\"k\":";
  deep_objects += "1";
  deep_objects += std::string(depth, '}');
  Reader objects(deep_objects);
  EXPECT_TRUE(objects.skip_value().has_value());

  // The fault lies inside the inner array, at the bracket after the comma in column 5, so skipping
  // has to apply the grammar at depth and not just count brackets.
  Reader bad("[[1,],2]");
  auto status = bad.skip_value();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "trailing comma at line 1 column 5");

  // The byte 0xff cannot occur in UTF-8, so this shows that skipped strings have their encoding
  // checked too.
  Reader bad_string("[\"\xff\"]");
  ASSERT_FALSE(bad_string.skip_value().has_value());
}

TEST(JsonReader, KeepsIntegersAndFloatsApart) {
  // The integers sit on both sides of the 64-bit limits. 18446744073709551615 is the largest
  // unsigned value and stays an integer, while one more becomes a float; -9223372036854775808 is
  // the smallest signed value, and one less becomes a float as well. A fraction or an exponent
  // makes a float even of a whole number, as in 1.0 and 1e2.
  auto v = read_json_value(
      "[0, 1, -1, 1.0, 1e2, 18446744073709551615, 18446744073709551616, -9223372036854775808,"
      " -9223372036854775809, -0, 0.5e-400]");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  // In nlohmann::json is_number_integer is also true for unsigned values, so the second half is
  // needed to tell the signed kind apart.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), -1);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_EQ(a[5].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[8].is_number_float());
  // The text -0 becomes the unsigned integer zero, so its sign is not kept.
  EXPECT_TRUE(a[9].is_number_unsigned());
  EXPECT_TRUE(a[10].is_number_float());
  // A magnitude too small for a double is rounded to zero and accepted, unlike 1e400 in the error
  // table, which is out of range.
  EXPECT_EQ(a[10].get<double>(), 0.0);
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8) {
  auto v = read_json_value(
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\u20ac\\ud83d\\ude00 caf\xc3\xa9 \xf0\x9f\x98\x80\"");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->get<std::string>(),
            "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(JsonReader, WhitespaceIsOnlySpaceTabLineFeedAndCarriageReturn) {
  // The four whitespace characters appear before, between and after the tokens. Form feed,
  // vertical tab and the no-break space are refused in the error table above.
  auto v = read_json_value(" \t\r\n{ \"a\" :\t[ 1 ,\r\n2 ] }\n\t \r");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(write_json_value(*v), "{\"a\":[1,2]}");
}

TEST(JsonReader, GenericObjectKeepsTheLaterOfRepeatedNames) {
  // The later value replaces the earlier one whole and is not merged with it: the member x is
  // gone. The names come out sorted because nlohmann::json keeps its objects ordered by key.
  auto v = read_json_value("{\"b\":1,\"a\":{\"x\":1},\"a\":2}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_json_value(*v), "{\"a\":2,\"b\":1}");
}

TEST(JsonReader, PullsAMemberAtATime) {
  Reader r(" {\"name\": \"x\", \"n\": -3, \"skip\": [1, {\"y\": []}], \"ok\": true, \"none\": null} ");
  ASSERT_TRUE(r.begin_object().has_value());
  EXPECT_EQ(r.depth(), 1u);
  std::vector<std::string> keys;
  // Tells next_member whether a member has been read yet, because a comma has to stand before each
  // member except the first. It must turn false once a member is found, or the comma check would
  // go wrong.
  bool first = true;
  for (;;) {
    auto more = r.next_member(first);
    ASSERT_TRUE(more.has_value()) << more.error().to_string();
    if (!*more) break;
    first = false;
    auto key = r.read_key();
    ASSERT_TRUE(key.has_value());
    keys.push_back(*key);
    if (*key == "name") {
      EXPECT_EQ(*r.read_string(), "x");
    } else if (*key == "n") {
      auto n = r.read_number();
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(n->kind, Number::Kind::Negative);
      EXPECT_EQ(n->negative_value, -3);
    } else if (*key == "skip") {
      // Consumes the nested array with its object in one call, leaving the reader where
      // next_member expects it.
      ASSERT_TRUE(r.skip_value().has_value());
    } else if (*key == "ok") {
      EXPECT_EQ(*r.read_bool(), true);
    } else {
      // Peeking only reports the kind of the value. The read that follows still finds the null in
      // place.
      EXPECT_EQ(*r.peek_value(), ValueKind::Null);
      EXPECT_TRUE(r.read_null().has_value());
    }
  }
  // No separate call closes the object: the next_member that returned false has taken the closing
  // brace and given the level back. Only the trailing space is left for finish.
  EXPECT_EQ(r.depth(), 0u);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "n", "skip", "ok", "none"}));
  EXPECT_TRUE(r.finish().has_value());
}

TEST(JsonReader, WholeTextHelpers) {
  EXPECT_EQ(*read_json_string(" \"a\\tb\" \n"), "a\tb");
  // Valid JSON of the wrong type is also an error. The message describes the value that was found
  // and gives the position where it starts.
  auto not_string = read_json_string("12");
  ASSERT_FALSE(not_string.has_value());
  EXPECT_EQ(not_string.error().to_string(), "invalid type: integer `12`, expected a string at line 1 column 1");
  EXPECT_EQ(*read_json_bool("false"), false);
  EXPECT_EQ(*read_json_bool(" true\n"), true);
  EXPECT_FALSE(read_json_bool("\"true\"").has_value());
  // The value itself is read correctly, but the helper takes a whole text, so the x in column 6 is
  // refused.
  EXPECT_EQ(read_json_bool("true x").error().to_string(), "trailing characters at line 1 column 6");
}

TEST(JsonReader, DescribesFoundValues) {
  // Scalars are shown with their value, arrays and objects only by kind. The float 2.0 keeps its
  // fraction so that a message cannot confuse it with the integer 2.
  EXPECT_EQ(describe(nlohmann::json("ab")), "string \"ab\"");
  EXPECT_EQ(describe(nlohmann::json(-1)), "integer `-1`");
  EXPECT_EQ(describe(nlohmann::json(std::uint64_t{7})), "integer `7`");
  EXPECT_EQ(describe(nlohmann::json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(nlohmann::json(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe(nlohmann::json(true)), "boolean `true`");
  EXPECT_EQ(describe(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(describe(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe(nlohmann::json::object()), "map");
}

}  // namespace
}  // namespace trelm::json
