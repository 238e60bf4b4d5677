/*
 * Checks the hasher against known digests and against the b3sum tool, feeding it the same bytes in
 * one call, in random pieces and one at a time. pattern() rebuilds a table row's input from its
 * length alone, and hash_in_pieces() cuts input up with the caller's generator. The one-shot,
 * streamed and b3sum tests run the four listed implementations over the same input, so a
 * divergence in one of them shows under its name. b3sum_of() supplies the expected digest for
 * random data, which has no table row.
 */
#include "util/blake3.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

// Digests of inputs whose byte i is i % 251, as printed by the b3sum tool.
struct Vector {
  size_t len;
  const char* hex;
};
// Many lengths sit on or next to a 64-byte block or 1024-byte chunk boundary, such as 1023, 1024
// and 1025, because that is where buffering and tree joining change course. A new row needs only a
// length and a digest, since the input is derived from the length.
const Vector VECTORS[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {127, "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640d"},
    {128, "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45ef"},
    {129, "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

std::vector<uint8_t> pattern(size_t len) {
  std::vector<uint8_t> data(len);
  // 251 shares no factor with the block and chunk sizes, so neighbouring chunks differ: byte 0 is
  // 0 while byte 1024 is 1024 % 251 = 20. Chunks hashed in the wrong order would therefore change
  // the digest.
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i % 251);
  return data;
}

const Blake3Implementation IMPLEMENTATIONS[] = {Blake3Implementation::portable, Blake3Implementation::sse41,
                                                Blake3Implementation::avx2, Blake3Implementation::avx512};

const char* name_of(Blake3Implementation implementation) {
  switch (implementation) {
    case Blake3Implementation::portable: return "portable";
    case Blake3Implementation::sse41: return "sse41";
    case Blake3Implementation::avx2: return "avx2";
    case Blake3Implementation::avx512: return "avx512";
    default: return "automatic";
  }
}

// Feeds `data` in pieces of random sizes (some empty, some longer than many chunks).
Blake3Digest hash_in_pieces(Blake3Implementation implementation, const std::vector<uint8_t>& data,
                            std::mt19937_64& rng) {
  // Empty data never enters the loop, so the zero-length row checks finalize() on a hasher that
  // was given no update at all.
  Blake3 hasher(implementation);
  size_t pos = 0;
  while (pos < data.size()) {
    // About one draw in four allows up to 19999 bytes, the rest up to 1099, which mixes pieces
    // near one chunk with pieces spanning many.
    size_t limit = (rng() % 4 == 0) ? 20000 : 1100;
    // The clamp ends the last piece exactly at the end of the data: with 1025 bytes, pos 1000 and
    // a draw of 700, take is 25. A draw of 0 makes an empty update and leaves pos where it was.
    size_t take = std::min<size_t>(rng() % limit, data.size() - pos);
    hasher.update(std::span(data).subspan(pos, take));
    pos += take;
  }
  return hasher.finalize();
}

TEST(Blake3, PublishedVectorsOneShot) {
  for (const Vector& v : VECTORS) {
    std::vector<uint8_t> data = pattern(v.len);
    EXPECT_EQ(blake3_hex(data), v.hex) << "len " << v.len;
    for (Blake3Implementation impl : IMPLEMENTATIONS)
      EXPECT_EQ(Blake3(impl).update(data).finalize_hex(), v.hex) << name_of(impl) << " len " << v.len;
  }
}

TEST(Blake3, PublishedVectorsStreamedInRandomPieces) {
  // One generator serves the whole test, so the three rounds for a row continue its sequence and
  // get fresh cuts, while the fixed seed repeats them from run to run.
  std::mt19937_64 rng(7);
  for (const Vector& v : VECTORS) {
    std::vector<uint8_t> data = pattern(v.len);
    for (Blake3Implementation impl : IMPLEMENTATIONS)
      for (int round = 0; round < 3; ++round)
        EXPECT_EQ(to_hex(hash_in_pieces(impl, data, rng)), v.hex) << name_of(impl) << " len " << v.len;
  }
}

TEST(Blake3, ByteAtATimeAndContinuedAfterFinalize) {
  std::vector<uint8_t> data = pattern(3073);
  Blake3 hasher;
  std::string at_2049;
  for (size_t i = 0; i < data.size(); ++i) {
    hasher.update(std::span(data).subspan(i, 1));
    // The first 2049 bytes of this input equal pattern(2049), so the table's digest for that
    // length applies here. Going on with update() afterwards checks that finalizing leaves the
    // hasher's state usable.
    if (i + 1 == 2049) at_2049 = hasher.finalize_hex();
  }
  EXPECT_EQ(at_2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030");
  EXPECT_EQ(hasher.finalize_hex(), "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3");
  EXPECT_EQ(blake3_hex(std::string_view("")), VECTORS[0].hex);
  // This compares two entry points with each other, not with a known digest.
  EXPECT_EQ(to_hex(blake3_digest(std::string_view("abc"))), blake3_hex(std::string_view("abc")));
}

// The digest that the b3sum tool prints for `data`, or empty when the tool cannot be run.
std::string b3sum_of(const std::vector<uint8_t>& data, const std::string& dir) {
  std::string file = dir + "/input";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  FILE* pipe = ::popen(("b3sum --num-threads 1 --no-names '" + file + "'").c_str(), "r");
  if (!pipe) return "";
  char line[128] = {};
  std::string out = fgets(line, sizeof line, pipe) ? std::string(line) : "";
  // A non-zero exit status discards whatever was read, so the caller's check for 64 characters
  // reports the failed run.
  if (::pclose(pipe) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumOnRandomData) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  std::string dir = (std::filesystem::temp_directory_path() / "trelm-blake3-XXXXXX").string();
  // mkdtemp() replaces the trailing X characters in place, so dir must be a writable string and
  // names the new directory from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);

  std::mt19937_64 rng(20261217);
  // The fixed sizes are 2 MiB, 2 MiB plus a partial chunk of 1023 bytes, and nine chunks plus one
  // byte (9217).
  std::vector<size_t> sizes = {1 << 21, (1 << 21) + 1023, 9 * 1024 + 1};
  for (int i = 0; i < 25; ++i) sizes.push_back(rng() % (rng() % 2 ? 300000 : 5000));
  for (size_t size : sizes) {
    std::vector<uint8_t> data(size);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    std::string expected = b3sum_of(data, dir);
    ASSERT_EQ(expected.size(), 64u) << "b3sum failed for size " << size;
    EXPECT_EQ(blake3_hex(data), expected) << "size " << size;
    for (Blake3Implementation impl : IMPLEMENTATIONS)
      EXPECT_EQ(to_hex(hash_in_pieces(impl, data, rng)), expected) << name_of(impl) << " size " << size;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trelm
