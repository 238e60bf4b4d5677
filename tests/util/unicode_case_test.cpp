#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

namespace trelm {
namespace {

TEST(UnicodeLower, FullRootMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Makefile.TXT", "makefile.txt"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},               // ÉTÉ
      {"\xc4\xb0", "i\xcc\x87"},                               // İ: i and a combining dot (not Turkish i)
      {"I", "i"},                                              // no Turkish tailoring in the root locale
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ: final sigma
      {"\xe2\x84\xaa", "k"},                                   // KELVIN SIGN
      {"\xe1\xba\x9e", "\xc3\x9f"},                            // capital sharp s
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                // DESERET CAPITAL LONG I (outside the BMP)
      {"A\xffZ", "a\xffz"},                                    // a broken byte is kept
      {"\xc3\x89\xe2\x82", "\xc3\xa9\xe2\x82"},                // cut sequence kept
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace trelm
