/*
 * Checks how a Connection is read from JSON text and written back, down to the exact bytes and
 * error positions. The table test sends each input through one helper that reads, then writes, so
 * a success and a failure can both be compared as a string.
 */
#include "records/connection.hpp"

#include <gtest/gtest.h>

namespace trelm {
namespace {

// Returns the error text when reading fails, otherwise the record written out again. Different
// spellings of one record therefore give the same string.
std::string outcome(std::string_view text) {
  auto c = Connection::from_json_text(text);
  if (!c) return c.error().to_string();
  std::string out;
  c->write_json(out);
  return out;
}

TEST(Connection, WritesCompactInDeclarationOrderAndRoundTrips) {
  Connection c{"http://127.0.0.1:41234", std::string(64, 'a'), 4242};
  std::string out;
  c.write_json(out);
  EXPECT_EQ(out, "{\"url\":\"http://127.0.0.1:41234\",\"token\":\"" + std::string(64, 'a') + "\",\"pid\":4242}");
  auto back = Connection::from_json_text(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, c);
  // Writing the record that was read back must give identical bytes, so writing is stable as well
  // as lossless.
  std::string again;
  back->write_json(again);
  EXPECT_EQ(again, out);
}

TEST(Connection, ReadingCases) {
  struct Case {
    std::string input;
    std::string outcome;
  };
  const std::string canonical = "{\"url\":\"u\",\"token\":\"t\",\"pid\":7}";
  // Object fields may come in any order and unknown ones are skipped, while an array is read by
  // position. Columns count from 1. A bad value is marked at its start:
  // `{"url":"u","token":"t","pid":` is 29 characters, so the value is at column 30. A duplicate is
  // marked at the second key, a missing field at the closing brace, and an early end one past the
  // last character, so 11 characters give column 12. The pid must fit in 32 bits: 4294967295 reads
  // and 4294967296 does not.
  const Case cases[] = {
      {"{\"pid\":7,\"token\":\"t\",\"url\":\"u\"}", canonical},
      {canonical + "\n", canonical},
      {"[\"u\",\"t\",7]", canonical},
      {"{\"url\":\"u\",\"extra\":[{\"a\":[1,2]},{}],\"token\":\"t\",\"pid\":7}", canonical},
      {"{\"url\":\"u\",\"token\":\"t\",\"pid\":4294967295}", "{\"url\":\"u\",\"token\":\"t\",\"pid\":4294967295}"},
      {"{\"url\":\"u\",\"token\":\"t\",\"pid\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"{\"url\":\"u\",\"token\":\"t\",\"pid\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"{\"url\":\"u\",\"token\":\"t\",\"pid\":1.5}",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 30"},
      {"{\"url\":\"u\",\"token\":\"t\",\"pid\":\"7\"}", "invalid type: string \"7\", expected u32 at line 1 column 30"},
      {"{\"url\":\"u\",\"token\":\"t\",\"token\":\"t\",\"pid\":7}", "duplicate field `token` at line 1 column 24"},
      {"{\"url\":\"u\",\"token\":\"t\"}", "missing field `pid` at line 1 column 23"},
      {"{\"url\":5,\"token\":\"t\",\"pid\":7}", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {"{\"url\":[],\"token\":\"t\",\"pid\":7}", "invalid type: sequence, expected a string at line 1 column 8"},
      {canonical + " {}", "trailing characters at line 1 column 33"},
      {"[\"u\",\"t\"]", "invalid length 2, expected struct Connection with 3 elements at line 1 column 9"},
      {"[\"u\",\"t\",7,8]", "trailing characters at line 1 column 12"},
      {"5", "invalid type: integer `5`, expected struct Connection at line 1 column 1"},
      {"null", "invalid type: null, expected struct Connection at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"url\":\"u\",", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.outcome) << "input: " << c.input;
}

}  // namespace
}  // namespace trelm
