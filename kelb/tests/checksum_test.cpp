/*
 * Checks the project's 128-bit XXH3 against the reference library over seeded pseudo-random bytes,
 * and pins the empty-input hash and the 16-byte stored form to literal values. Inputs repeat
 * exactly from run to run, so a failing length can be reproduced.
 */
#include "kelb/tree_store/page_store/xxh3.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// An independent, purely scalar build of the reference hash, used as the oracle.
#define XXH_INLINE_ALL
// Both macros must be defined before the include, because the header reads them while it is being
// compiled.
#define XXH_VECTOR 0
#include <xxhash.h>

namespace kelb {
namespace {

Checksum oracle(const std::vector<uint8_t>& v, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(v.data(), v.size(), seed);
  // The cast widens high64 before the shift; shifting a 64-bit value by 64 would be undefined.
  return (static_cast<Checksum>(h.high64) << 64) | h.low64;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ChecksumTest, EmptyInputKnownValue) {
  Checksum c = xxh3_128(std::span<const uint8_t>());
  // A default span has a null data pointer as well as zero length.
  EXPECT_EQ(static_cast<uint64_t>(c >> 64), 0x99aa06d3014798d8ull);
  EXPECT_EQ(static_cast<uint64_t>(c), 0x6001c324468d497full);
}

TEST(ChecksumTest, EveryLengthClassMatchesScalarReference) {
  // Lengths sit on both sides of XXH3's switches at 16, 128 and 240 bytes, and of its 1024-byte
  // block.
  for (size_t n : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 4096}) {
    auto v = pattern(n);
    EXPECT_EQ(xxh3_128(v), oracle(v, 0)) << n;
    EXPECT_EQ(xxh3_detail::hash_baseline(v.data(), v.size(), 0), oracle(v, 0)) << n;
  }
  // A seed other than 0 takes the derived-secret path; nothing stores one but it must still agree.
  auto v = pattern(1500);
  EXPECT_EQ(xxh3_128(v, 42), oracle(v, 42));
  EXPECT_NE(xxh3_128(v, 42), xxh3_128(v, 0));
}

TEST(ChecksumTest, VectorAndScalarPathsAgree) {
  if (!xxh3_detail::vector_path_available()) GTEST_SKIP() << "processor without 256-bit vectors";
  // 241 is the shortest length XXH3 hashes in stripes; 65536 + 17 leaves 17 bytes after the last
  // full 64-byte stripe.
  for (size_t n : {241, 1024, 1025, 4096, 65536 + 17}) {
    auto v = pattern(n, static_cast<uint32_t>(n));
    EXPECT_EQ(xxh3_detail::hash_vector(v.data(), v.size(), 0), oracle(v, 0)) << n;
  }
}

TEST(ChecksumTest, SingleBitFlipChangesHash) {
  auto v = pattern(4096);
  Checksum before = xxh3_128(v);
  v[2049] ^= 0x10;
  EXPECT_NE(xxh3_128(v), before);
}

TEST(ChecksumTest, StoredFormIsLowHalfFirstLittleEndian) {
  Checksum c = (static_cast<Checksum>(0x0102030405060708ull) << 64) | 0x1112131415161718ull;
  uint8_t out[16];
  checksum_to_le_bytes(c, out);
  // The low half ends in 0x18, so that byte comes first; the high half starts at index 8 with
  // 0x08.
  const uint8_t expected[16] = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(expected, expected + 16));
  EXPECT_EQ(checksum_from_le_bytes(out), c);
}

}  // namespace
}  // namespace kelb
