#include "util/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xc3", false},                     // cut short
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\x80", false},                     // lone continuation
      {"ok\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, FirstInvalidByteOffset) {
  const std::size_t npos = std::string_view::npos;
  EXPECT_EQ(first_invalid_utf8(""), npos);
  EXPECT_EQ(first_invalid_utf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), npos);
  EXPECT_EQ(first_invalid_utf8("\xff"), 0u);
  EXPECT_EQ(first_invalid_utf8("ab\xc3\xa9\xc3"), 4u);          // cut short after a valid pair
  EXPECT_EQ(first_invalid_utf8("a\xe2\x82\xac\xed\xa0\x80z"), 4u);  // surrogate after a euro sign
  EXPECT_EQ(first_invalid_utf8("ok\xc0\xaf"), 2u);              // overlong
}

TEST(Utf8, ABrokenSequenceAnywhereInALongAsciiTextIsFoundWhereItStarts) {
  // ASCII is skipped eight bytes at a time: whatever word a broken sequence starts in (or
  // straddles), its first byte is the answer, and a valid one there leaves the text valid.
  struct Case {
    std::string sequence;
    bool valid;
  };
  const Case cases[] = {{"\xff", false},         {"\x80", false},         {"\xc3", false},
                        {"\xed\xa0\x80", false}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true}};
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.insert(at, c.sequence);
      EXPECT_EQ(first_invalid_utf8(text), c.valid ? std::string_view::npos : at) << at;
      EXPECT_EQ(is_valid_utf8(text), c.valid) << at;
    }
  }
}

TEST(Utf8, LowerCasesAsciiAndUnicodeLetters) {
  EXPECT_EQ(utf8_to_lower("SHELL Developer__X"), "shell developer__x");
  EXPECT_EQ(utf8_to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");      // ÉTÉ
  EXPECT_EQ(utf8_to_lower("\xce\xa3"), "\xcf\x83");                        // Σ -> σ
  EXPECT_EQ(utf8_to_lower("\xc4\xb0"), "i\xcc\x87");                       // İ -> i + dot above
}

}  // namespace
// Each maximal invalid subsequence (the longest start of a well-formed sequence, at least one
// byte) becomes one replacement character; valid text passes unchanged.
TEST(ReplaceInvalidUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/home/a/temporary/x/tree", "/home/a/temporary/x/tree"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82" "b", "a" + r + "b"},   // cut short: one replacement
      {"\xE2\x82", r},                    // cut short at the end
      {"\xC0\xAF", r + r},                // overlong lead bytes are never a start
      {"\xE0\x80\x80", r + r + r},        // overlong three-byte form: each byte
      {"\xED\xA0\x80x", r + r + r + "x"},  // a surrogate: the lead alone is the longest start
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98" "!", r + "!"},
      {"x\x80\x80", "x" + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(replace_invalid_utf8(in), out) << in;
}

}  // namespace trelm
