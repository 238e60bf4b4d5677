#include "kelb/savepoint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kelb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes le(uint64_t v, int n = 8) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes golden_with_root() {
  Bytes b = {3};
  for (auto part : {le(9), le(0x0102030405), Bytes{1}, le((uint64_t{1} << 59) | (uint64_t{4} << 20) | 7),
                    le(0xCAFE), le(0xBEEF), le(12)}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(SerializedSavepoint, GoldenRecordWithRoot) {
  SerializedSavepoint s;
  s.savepoint_id = 9;
  s.transaction_id = 0x0102030405;
  s.root = BtreeHeader{PageNumber(4, 7, 1), (Checksum{0xBEEF} << 64) | 0xCAFE, 12};
  const auto bytes = s.to_bytes();
  ASSERT_EQ(bytes.size(), 50u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), golden_with_root());
  auto back = savepoint_from_bytes(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(SerializedSavepoint, AbsentRootIgnoresItsBytes) {
  Bytes b = golden_with_root();
  b[17] = 0;  // the root bytes behind it stay as they are
  auto back = savepoint_from_bytes(b);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->savepoint_id, 9u);
  EXPECT_EQ(back->transaction_id, 0x0102030405u);
  EXPECT_FALSE(back->root);
  SerializedSavepoint no_root{3, 1, 2, std::nullopt};
  auto written = no_root.to_bytes();
  EXPECT_TRUE(std::all_of(written.begin() + 17, written.end(), [](uint8_t x) { return x == 0; }));
}

TEST(SerializedSavepoint, MalformedRecords) {
  auto with = [](size_t at, uint8_t v) {
    Bytes b = golden_with_root();
    b[at] = v;
    return b;
  };
  Bytes short_one = golden_with_root();
  short_one.pop_back();
  Bytes long_one = golden_with_root();
  long_one.push_back(0);
  struct Case {
    Bytes bytes;
    std::string display;
  };
  const std::vector<Case> cases = {
      {short_one, "DB corrupted: Corrupted savepoint record"},
      {long_one, "DB corrupted: Corrupted savepoint record"},
      {{}, "DB corrupted: Corrupted savepoint record"},
      {with(0, 2), "DB corrupted: Unsupported savepoint version: 2"},
      {with(0, 255), "DB corrupted: Unsupported savepoint version: 255"},
      {with(17, 2), "DB corrupted: Corrupted savepoint record"},
      // The length is checked before the version.
      {Bytes(49, 2), "DB corrupted: Corrupted savepoint record"},
  };
  for (const auto& c : cases) {
    auto r = savepoint_from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.display;
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

}  // namespace
}  // namespace kelb
