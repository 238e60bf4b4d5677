/*
 * Checks the JSON writer's exact output and that it survives a trip through the reader. The write
 * functions append to a string owned by the caller, so pieces can be built up in one buffer, while
 * write_json_value and format_float return a new string. Escaping is compared with fixed texts and
 * with the dump of nlohmann::json, and floats must come back as the same double.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

#include "util/json_reader.hpp"

namespace trelm::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatItMust) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"quote\"", "\"quote\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\x1f", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\b\f\n\r\x0b", "\"\\b\\f\\n\\r\\u000b\""},
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.input);
    EXPECT_EQ(out, c.written);
    // What is written reads back to the same text.
    auto back = read_json_string(out);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.input);
  }
}

TEST(JsonWriter, EveryAsciiByteAtEveryPlaceOfALongTextIsWrittenAsTheDumpWritesIt) {
  // Long texts are scanned eight bytes at a time: a byte to escape must be seen wherever it
  // falls in such a word, and next to another one or a character of several bytes.
  for (int byte = 0; byte < 0x80; ++byte) {
    // 24 places span three eight-byte words, so the byte falls on each offset within a word, at
    // the start, in the middle and near the end of the text.
    for (std::size_t at = 0; at < 24; ++at) {
      for (const std::string& neighbour : {std::string(), std::string("\""), std::string("\xc3\xa9")}) {
        std::string text(24, 'x');
        text[at] = static_cast<char>(byte);
        text.insert(at + 1, neighbour);
        std::string out;
        write_string(out, text);
        // The dump throws on malformed UTF-8 by default, which is why the tested bytes stay below
        // 0x80 and the only longer character is a complete one.
        ASSERT_EQ(out, nlohmann::json(text).dump()) << "byte " << byte << " at " << at;
      }
    }
  }
}

TEST(JsonWriter, NumbersAndPieces) {
  std::string out;
  write_u64(out, 0);
  out += ' ';
  write_u64(out, UINT64_MAX);
  out += ' ';
  write_optional_u64(out, std::nullopt);
  out += ' ';
  write_optional_string(out, std::string("x"));
  out += ' ';
  // Map entries come out in byte order, with B (0x42) ahead of a (0x61), whereas the list below
  // keeps the order it was given.
  write_string_map(out, {{"b", "2"}, {"B", "3"}, {"a", "1"}});
  out += ' ';
  write_string_list(out, {"z", "a"});
  EXPECT_EQ(out, "0 18446744073709551615 null \"x\" {\"B\":\"3\",\"a\":\"1\",\"b\":\"2\"} [\"z\",\"a\"]");
}

TEST(JsonWriter, GenericValuesAreCompactWithMembersInByteOrder) {
  nlohmann::json v = {{"b", 1}, {"a", {1.0, -2, nullptr, true, "s"}}, {"A", nlohmann::json::object()},
                      {"a.txt", 0.25}, {"a/b", nlohmann::json::array()}};
  // The name a.txt comes before a/b because the dot is 0x2e and the slash 0x2f.
  EXPECT_EQ(write_json_value(v),
            "{\"A\":{},\"a\":[1.0,-2,null,true,\"s\"],\"a.txt\":0.25,\"a/b\":[],\"b\":1}");
  auto back = read_json_value(write_json_value(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  // Comparing the values is not enough: nlohmann::json treats 1 and 1.0 as equal, so a lost
  // fraction would go unnoticed without this check.
  EXPECT_TRUE((*back)["a"][0].is_number_float());
}

TEST(JsonWriter, FloatsReadBackAsFloats) {
  // Whole values such as 1e20 must be written with a fraction or an exponent, or they would read
  // back as integers. 5e-324 is the smallest positive double, and the exact comparison requires
  // enough digits for each value.
  for (double d : {0.0, 1.0, -3.0, 1e20, 1e300, 0.1, 1.0 / 3.0, 5e-324, -2.5e-10}) {
    std::string text = format_float(d);
    auto back = read_json_value(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(back->is_number_float()) << text;
    EXPECT_EQ(back->get<double>(), d) << text;
  }
}

}  // namespace
}  // namespace trelm::json
