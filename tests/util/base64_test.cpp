#include "util/base64.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, KnownEncodings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"}, {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes_of(plain)) << encoded;
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(rng() % 200);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::string text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data) << text;
  }
}

TEST(Base64, DecoderRefusesNonCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"QQ", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"QR", "Invalid last symbol 82, offset 1."},  // unused bits are checked before padding
      {"QUJD\nRA==", "Invalid symbol 10, offset 4."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"-_==", "Invalid symbol 45, offset 0."},
      {"\xc3\xa9", "Invalid symbol 195, offset 0."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding in the middle
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDR===", "Invalid input length: 8"},
      {"A", "Invalid input length: 1"},
  };
  for (const auto& [text, message] : cases) {
    auto result = base64_decode(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().to_string(), message) << text;
  }
}

}  // namespace
}  // namespace trelm
