/*
 * Checks the Base64 encoder and decoder against known pairs, a slow encoder written here for
 * comparison, random round trips and a list of texts the decoder must refuse. Random data comes
 * from fixed seeds, so a failure repeats on the next run.
 */
#include "util/base64.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

// Turns text into the unsigned byte vector that the decoder returns, so the two can be compared.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The bytes fb ff bf split into 62, 63, 62, 63 and so reach the last two symbols, + and /. The two
// zero bytes need an explicit length, as a plain literal would end at the first.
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

// The encoder against one written bit by bit, for every length up to a few groups, every byte
// value at each place of a group, and text already in the output, which it keeps.
TEST(Base64, EncodingMatchesABitByBitEncoder) {
  const auto reference = [](std::string_view bytes) {
    static constexpr char SYMBOLS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    const std::size_t bits = bytes.size() * 8;
    // Each step takes six bits, highest first, and bits past the end count as zero. For "f"
    // (01100110) the steps give 011001, which is 25 or Z, and 100000, which is 32 or g; two = then
    // fill the group.
    for (std::size_t at = 0; at < bits; at += 6) {
      unsigned symbol = 0;
      for (std::size_t bit = at; bit < at + 6; ++bit) {
        const bool set = bit < bits && ((static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1) != 0;
        symbol = (symbol << 1) | (set ? 1u : 0u);
      }
      out += SYMBOLS[symbol];
    }
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  std::mt19937_64 rng(20261225);
  std::vector<std::string> inputs;
  // Sizes from 0 to 40 cover each remainder modulo 3, and so each amount of padding.
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    inputs.push_back(bytes);
  }
  for (int value = 0; value < 256; ++value) {
    for (std::size_t place = 0; place < 3; ++place) {
      // The other two bytes stay fixed, so a mismatch points to the one value and place being
      // varied.
      std::string bytes(3, static_cast<char>(0x5A));
      bytes[place] = static_cast<char>(value);
      inputs.push_back(bytes);
    }
  }
  for (const std::string& bytes : inputs) {
    EXPECT_EQ(base64_encode(bytes), reference(bytes)) << bytes.size();
    // Six characters are not a multiple of four, so padding worked out from the length of the
    // whole output would be wrong here.
    std::string out = "before";
    append_base64(out, bytes);
    EXPECT_EQ(out, "before" + reference(bytes)) << bytes.size();
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 199.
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
  // Symbols are reported by byte value and offset. In "QR==" the R (82) stands for 17, or 010001,
  // but one byte uses only its top two bits, and the other four must be zero. In "Zm9=" the 9
  // stands for 61, or 111101, whose last two bits must be zero. A single symbol left over, as in
  // "QUJDR", holds six bits, too few for a byte, so the length itself is refused.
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
