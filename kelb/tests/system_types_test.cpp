/*
 * Pins the stored byte forms of the system trees' keys and records, the order of the page-list
 * keys and the rows of the system catalogue. Encodings are compared with literal bytes and then
 * decoded again, so a change of layout fails even if writer and reader change together. Malformed
 * input has to come back as a corruption error, in several cases with its exact text. The key
 * order is tested twice: against chosen pairs, and against the comparator used by the tree code.
 */
#include "kelb/types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kelb/tree_store/btree.hpp"

namespace kelb {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the encoded key into a vector, so that it can be compared with literals and kept in one
// list with keys of other lengths.
Bytes key(TransactionId id, uint64_t pagination) {
  auto a = TransactionIdWithPagination{id, pagination}.to_bytes();
  return Bytes(a.begin(), a.end());
}

TEST(TransactionIdWithPagination, GoldenBytesAndRoundTrip) {
  EXPECT_EQ(key(7, 1), (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(key(0x0102030405060708, 0xA0B0),
            (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xB0, 0xA0, 0, 0, 0, 0, 0, 0}));
  // Sets only the top bit of the id and uses a pagination of 65536, so a signed id or a 16-bit
  // pagination would not survive the trip.
  auto back = TransactionIdWithPagination::from_bytes(key(0x8000000000000000, 65536));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (TransactionIdWithPagination{0x8000000000000000, 65536}));
  for (size_t n : {0, 8, 15, 17}) {
    // Parentheses matter here: Bytes(n, 1) is n bytes of value 1, while braces would give a
    // two-byte vector.
    auto r = TransactionIdWithPagination::from_bytes(Bytes(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), StorageError::corrupted(fmt::format("Page list key of {} bytes, expected 16", n)));
  }
}

TEST(TransactionIdWithPagination, OrdersAsNumbersNotBytes) {
  struct Case {
    TransactionId a_id;
    uint64_t a_page;
    TransactionId b_id;
    uint64_t b_page;
    int expected;
  };
  const std::vector<Case> cases = {
      {1, 5, 2, 0, -1},
      {uint64_t{1} << 63, 0, 1, 0, 1},  // the top bit is not a sign
      {7, 256, 7, 1, 1},                // byte order would put 256 (00 01 ..) first
      {256, 0, 2, 0, 1},
      {7, 3, 7, 3, 0},
      {7, 0, 7, UINT64_MAX, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransactionIdWithPagination::compare(key(c.a_id, c.a_page), key(c.b_id, c.b_page)), c.expected)
        << c.a_id << "/" << c.a_page << " vs " << c.b_id << "/" << c.b_page;
    // The swapped pair must give the negated result, so a comparator that favours one side is
    // caught; equal keys give 0 both ways.
    EXPECT_EQ(TransactionIdWithPagination::compare(key(c.b_id, c.b_page), key(c.a_id, c.a_page)), -c.expected);
  }
}

// The page-list trees order their keys with the tree code's comparator: it must agree with the
// key type's order on every pair, keys of a damaged page (other lengths) included.
TEST(TransactionIdWithPagination, TreeOrderAgreesWithTheKeyOrder) {
  std::mt19937_64 rng(77);
  std::vector<Bytes> keys = {key(0, 0), key(1, 5), key(2, 0), key(uint64_t{1} << 63, 0), key(7, 256), key(7, 1),
                             key(UINT64_MAX, UINT64_MAX), Bytes{}, Bytes(15, 0xFF), Bytes(17, 0)};
  for (int i = 0; i < 150; ++i) {
    // Few distinct ids and paginations, so that equal halves occur often.
    uint64_t id = rng() % 4 == 0 ? rng() : rng() % 5;
    // Mixes small paginations up to 299 with full 64-bit ones, so that differences occur in low
    // and high bytes alike.
    uint64_t page = rng() % 4 == 0 ? rng() : rng() % 300;
    keys.push_back(key(id, page));
  }
  TransactionIdOrder tree_order;
  // Compares all 160 keys with each other and with themselves, 25,600 pairs, so both directions
  // and equality are covered.
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      auto t = tree_order(a, b);
      // The tree comparator returns an ordering, which is mapped to the -1, 0 and 1 that compare
      // uses.
      int expected = t < 0 ? -1 : (t > 0 ? 1 : 0);
      ASSERT_EQ(TransactionIdWithPagination::compare(a, b), expected)
          << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    }
  }
}

TEST(PageList, RecordSizesAndCapacity) {
  // A record is a 2-byte count followed by 8 bytes per page: 2 + 200 * 8 = 1602 and 2 + 400 * 8 =
  // 3202.
  EXPECT_EQ(PageList::SYSTEM_RECORD_SIZE, 1602u);
  EXPECT_EQ(PageList::DATA_RECORD_SIZE, 3202u);
  EXPECT_EQ(PageList::capacity(1602), 200u);
  EXPECT_EQ(PageList::capacity(3202), 400u);
  EXPECT_EQ(PageList::capacity(1609), 200u);  // a partial entry does not count
  // One byte cannot even hold the count, so the capacity is 0 and the subtraction of the count's
  // size must not wrap.
  EXPECT_EQ(PageList::capacity(1), 0u);
  // A two-byte count cannot express 70,000 pages, so the capacity stops at MAX_ENTRIES although
  // the bytes would hold more.
  EXPECT_EQ(PageList::capacity(PageList::record_size(70000)), PageList::MAX_ENTRIES);
  EXPECT_EQ(PageList::reserve(200).size(), 1602u);
}

TEST(PageList, GoldenRecord) {
  const std::vector<PageNumber> pages = {PageNumber(0, 5, 0), PageNumber(2, 1, 3)};
  // The third field goes in from bit 59, the first from bit 20 and the second in the low bits. The
  // result is 0x1800000000200001, stored as 01 00 20 00 00 00 00 18.
  const uint64_t second = (uint64_t{3} << 59) | (uint64_t{2} << 20) | 1;
  Bytes expected = {2, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(second >> (8 * i)));
  EXPECT_EQ(PageList::to_bytes(pages), expected);
  // An empty list is still two bytes long, since the count is always written.
  EXPECT_EQ(PageList::to_bytes({}), (Bytes{0, 0}));
}

TEST(PageList, ReservedRecordFillsToCapacityAndReadsOnlyItsCount) {
  Bytes record = PageList::reserve(PageList::SYSTEM_RECORD_ENTRIES);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(PageList::append(record, PageNumber(1, i, 0))) << i;
  EXPECT_FALSE(PageList::append(record, PageNumber(1, 999, 0)));  // full: nothing written
  // The refused append must not have raised the count: it still reads 200, low byte first.
  EXPECT_EQ(record[0], 200);
  EXPECT_EQ(record[1], 0);
  auto all = PageList::from_bytes(record);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front(), PageNumber(1, 0, 0));
  EXPECT_EQ(all->back(), PageNumber(1, 199, 0));

  // A record with room for 400 holding 3 pages; the rest is ignored, even when not zero.
  Bytes partly = PageList::reserve(PageList::DATA_RECORD_ENTRIES);
  for (uint32_t i = 0; i < 3; ++i) PageList::append(partly, PageNumber(0, 10 + i, 1));
  // The three pages end at byte 26, so this last byte of the 3202 lies in the unused room.
  partly.back() = 0x77;
  auto three = PageList::from_bytes(partly);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<PageNumber>{PageNumber(0, 10, 1), PageNumber(0, 11, 1), PageNumber(0, 12, 1)}));

  // A count above what the record holds is a damaged record.
  Bytes lying = {3, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // Three pages need 2 + 3 * 8 = 26 bytes and the record has 10, so decoding must fail and not
  // return the one page that fits.
  auto r = PageList::from_bytes(lying);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corrupted("Page list record of 10 bytes is too short for its 3 pages"));
  EXPECT_EQ(PageList::from_bytes(Bytes{9}).error(), StorageError::corrupted("Page list record of 1 bytes has no count"));
}

TEST(SavepointIdBytes, EightBytesLittleEndian) {
  auto b = savepoint_id_to_bytes(0x1122334455667788);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(savepoint_id_from_bytes(b), 0x1122334455667788u);
  // One byte too few and one too many are both refused; a longer input is not cut down to eight.
  EXPECT_EQ(savepoint_id_from_bytes(Bytes(7, 0)).error(), StorageError::corrupted("Savepoint id of 7 bytes, expected 8"));
  EXPECT_FALSE(savepoint_id_from_bytes(Bytes(9, 0)));
}

TEST(SystemTables, RowsOfTheSystemCatalogue) {
  struct Row {
    std::string_view name, key;
    std::optional<uint64_t> key_width;
    std::string_view value;
    std::optional<uint64_t> value_width;
  };
  const std::vector<Row> expected = {
      {"allocator_state", "kelb::AllocatorStateKey", 5, "&[u8]", std::nullopt},
      {"data_pages_allocated", "kelb::TransactionIdWithPagination", 16, "kelb::PageList", std::nullopt},
      {"data_pages_unreachable", "kelb::TransactionIdWithPagination", 16, "kelb::PageList", std::nullopt},
      {"system_pages_unreachable", "kelb::TransactionIdWithPagination", 16, "kelb::PageList", std::nullopt},
      {"persistent_savepoints", "kelb::SavepointId", 8, "kelb::SerializedSavepoint", std::nullopt},
      {"next_savepoint_id", "()", 0, "kelb::SavepointId", 8},
  };
  auto rows = system_table_schemas();
  // Sizes are compared first, so the loop can index both lists. The rows must also come in this
  // order.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].key_type, expected[i].key) << rows[i].name;
    // The "()" key has a fixed width of 0, which differs from no fixed width at all; comparing the
    // optionals keeps the two apart.
    EXPECT_EQ(rows[i].fixed_key_width, expected[i].key_width) << rows[i].name;
    EXPECT_EQ(rows[i].value_type, expected[i].value) << rows[i].name;
    EXPECT_EQ(rows[i].fixed_value_width, expected[i].value_width) << rows[i].name;
    EXPECT_EQ(system_table_schema(expected[i].name)->name, expected[i].name);
  }
  EXPECT_FALSE(system_table_schema("records_v1"));
}

}  // namespace
}  // namespace kelb
