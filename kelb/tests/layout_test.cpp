/*
 * Pins the arithmetic that turns page numbers into file offsets and file lengths into region
 * layouts. The first tests check how a PageNumber packs region, index and order into 64 bits and
 * resolves to a byte range; the later ones check a DatabaseLayout built directly, from a desired
 * size or from a file length. All the sizes share one shape: a leading page, then full regions of
 * header and data pages, then an optional trailing region.
 */
#include "kelb/tree_store/page_store/layout.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kelb {
namespace {

constexpr uint32_t PS = 4096;
constexpr uint32_t MAXP = 1u << 20;

TEST(PageNumberTest, PackingAndText) {
  PageNumber p(5, 17, 2);
  // The index sits in the low 20 bits, the region from bit 20 and the order from bit 59.
  EXPECT_EQ(p.to_packed(), (uint64_t{5} << 20) | 17 | (uint64_t{2} << 59));
  EXPECT_EQ(PageNumber::from_packed(p.to_packed()), p);
  EXPECT_EQ(p.to_string(), "r5.17/2");
  EXPECT_EQ(PageNumber(0, 17, 2).to_string(), "r0.17/2");
  uint8_t b[8];
  // Both 20-bit fields at their maximum fill exactly 40 bits, so five 0xFF bytes come first in
  // little-endian order and the order bits in the last byte stay zero.
  PageNumber(0xFFFFF, 0xFFFFF, 0).to_le_bytes(b);
  const uint8_t expected[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  EXPECT_EQ(0, memcmp(b, expected, 8));
  EXPECT_EQ(PageNumber::from_le_bytes(b), PageNumber(0xFFFFF, 0xFFFFF, 0));
}

TEST(PageNumberTest, UnpackingMasksIndexByOrder) {
  // Order 3 keeps only the low 17 bits of the index.
  uint64_t packed = (uint64_t{3} << 59) | (uint64_t{9} << 20) | 0xFFFFF;
  PageNumber p = PageNumber::from_packed(packed);
  EXPECT_EQ(p.page_order, 3);
  EXPECT_EQ(p.region, 9u);
  EXPECT_EQ(p.page_index, 0x1FFFFu);
  // Bits 40-58 are ignored; an order of 31 decodes without fault (and is refused where used).
  PageNumber q = PageNumber::from_packed(~uint64_t{0});
  // Each order takes one bit off the 20-bit index, so at order 31 no index bits are left and the
  // index reads as 0.
  EXPECT_EQ(q.page_order, 31);
  EXPECT_EQ(q.page_index, 0u);
  EXPECT_EQ(q.region, 0xFFFFFu);
}

TEST(PageNumberTest, AddressRange) {
  DatabaseLayout layout(RegionLayout{MAXP, 0, PS}, 3, std::nullopt);
  FileRange r = PageNumber(2, 3, 1).address_range(PS, layout.full_region_bytes(), layout.region_header_bytes());
  // The leading page, two regions of 2^20 pages (2^32 bytes each), then three pages of order 1,
  // each 4096 << 1 = 8192 bytes.
  EXPECT_EQ(r.offset, 4096 + 2 * (uint64_t{1} << 32) + 3 * 8192);
  EXPECT_EQ(r.length, 8192u);
  // With region header pages the data starts after them.
  FileRange h = PageNumber(1, 0, 0).address_range(PS, (2 + 10) * PS, 2 * PS);
  // The region stride already includes the header pages: 1 + 12 + 2 = 15 pages, offset 61440.
  EXPECT_EQ(h.offset, uint64_t{PS} + 12 * PS + 2 * PS);
}

TEST(PageNumberTest, HashSpreadsAndMatchesFormula) {
  PageNumber p(1, 2, 3);
  uint64_t expect = std::rotl(p.to_packed() * 0xf1357aea2e62a9c5ull, 26);
  EXPECT_EQ(PageNumberHash{}(p), static_cast<size_t>(expect));
  // The three differ only in order or only in region, so equality has to look at more than the
  // index.
  std::unordered_set<PageNumber> set{PageNumber(0, 1, 0), PageNumber(0, 1, 1), PageNumber(1, 1, 0)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(DatabaseLayoutTest, Calculate) {
  struct Case {
    uint64_t desired;
    uint32_t full;
    std::optional<uint32_t> trailing;
  };
  // Widened before multiplying: 2^20 * 4096 is 2^32, which would wrap to 0 in uint32_t.
  const uint64_t region = uint64_t{MAXP} * PS;
  std::vector<Case> cases = {
      {1, 0, 1},
      {PS, 0, 1},
      {PS + 1, 0, 2},
      {region, 0, MAXP},  // exactly one region still gives a trailing region
      {region + PS, 1, 1},
      {2 * region, 2, std::nullopt},
      {2 * region + 1, 2, 1},
  };
  for (const auto& c : cases) {
    auto l = DatabaseLayout::calculate(c.desired, MAXP, 0, PS);
    EXPECT_EQ(l.full_region_count(), c.full) << c.desired;
    EXPECT_EQ(l.trailing_region_layout().has_value(), c.trailing.has_value()) << c.desired;
    if (c.trailing) {
      EXPECT_EQ(l.trailing_data_pages(), *c.trailing) << c.desired;
    }
    // Sizes round up to whole pages: 4097 bytes need 2 pages, which hold 8192.
    EXPECT_GE(l.usable_pages() * PS, c.desired);
  }
}

TEST(DatabaseLayoutTest, LengthsAndOffsets) {
  DatabaseLayout l(RegionLayout{1024, 2, PS}, 2, RegionLayout{10, 2, PS});
  EXPECT_EQ(l.num_regions(), 3u);
  EXPECT_EQ(l.full_region_bytes(), uint64_t{1026} * PS);
  // 1 + 2 * 1026 + 12 = 2065 pages; the usable count below leaves out the leading page and two
  // header pages in each of three regions, giving 2058.
  EXPECT_EQ(l.len(), PS + 2 * uint64_t{1026} * PS + 12 * PS);
  EXPECT_EQ(l.region_base_address(2), PS + 2 * uint64_t{1026} * PS);
  EXPECT_EQ(l.region_layout(2).num_pages, 10u);
  EXPECT_EQ(l.region_layout(1).num_pages, 1024u);
  EXPECT_EQ(l.usable_pages(), 2058u);
}

TEST(DatabaseLayoutTest, FromFileLength) {
  struct Case {
    uint32_t header_pages;
    uint32_t max_pages;
    uint64_t file_len;
    std::string error;  // empty: valid
    uint32_t full = 0;
    uint32_t trailing = 0;
  };
  const uint64_t full_region = uint64_t{MAXP} * PS;
  // The shortest valid file is the leading page, one region's header pages and one data page: 2
  // pages without headers, 5 with three. The region limit is 2^20, and one byte past it counts as
  // a further region; that error takes precedence over the one for a partial page. An expected
  // trailing count of 0 means no trailing region.
  std::vector<Case> cases = {
      {0, MAXP, PS + 1024 * PS, "", 0, 1024},
      {0, MAXP, PS + 1024 * PS + 1, "File length does not correspond to a valid region layout: file_len=4198401"},
      {0, MAXP, PS + full_region, "", 1, 0},
      {0, MAXP, PS + full_region + PS, "", 1, 1},
      {0, MAXP, 2 * PS, "", 0, 1},
      {0, MAXP, 2 * PS - 1, "File truncated below the minimum layout: file_len=8191"},
      {3, 100, 5 * PS, "", 0, 1},
      {3, 100, 5 * PS - 1, "File truncated below the minimum layout: file_len=20479"},
      // A remainder that holds region header pages but no data page is no layout.
      {3, 100, PS + 103 * PS + 3 * PS, "File length does not correspond to a valid region layout: file_len=438272"},
      {0, MAXP, 0, "File truncated below the minimum layout: file_len=0"},
      {0, 1, PS + (uint64_t{1} << 20) * PS + 1,
       "File length requires more regions than are addressable: file_len=4294971393"},
      {0, 1, PS + (uint64_t{1} << 20) * PS, "", MAXP, 0},
      {0, MAXP, ~uint64_t{0}, "File length requires more regions than are addressable: file_len=18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = DatabaseLayout::from_file_length(PS, c.header_pages, c.max_pages, c.file_len);
    if (c.error.empty()) {
      // The message calls error() on the result, which is fine because gtest evaluates it only
      // when the assertion fails.
      ASSERT_TRUE(r.has_value()) << c.file_len << ": " << r.error().to_string();
      EXPECT_EQ(r->full_region_count(), c.full) << c.file_len;
      EXPECT_EQ(r->trailing_data_pages(), c.trailing) << c.file_len;
      // An accepted layout accounts for every byte of the file, with no slack at the end.
      EXPECT_EQ(r->len(), c.file_len);
    } else {
      ASSERT_FALSE(r.has_value()) << c.file_len;
      EXPECT_EQ(r.error(), StorageError::corrupted(c.error));
    }
  }
}

// A file whose last write was torn: its whole regions and whole pages, as far as they make a
// layout; a length that holds no layout is refused under its own name.
TEST(DatabaseLayoutTest, LargestWithinFileLength) {
  struct Case {
    uint32_t header_pages;
    uint32_t max_pages;
    uint64_t file_len;
    std::string error;  // empty: valid
    uint64_t layout_len = 0;
  };
  const uint64_t full_region = uint64_t{MAXP} * PS;
  // Lengths that from_file_length refuses for a partial page or a region without data are rounded
  // down here: 1025 pages less one byte of data keeps 1024 pages. Rounding never goes below the
  // minimum layout, and the error reports the length as given, 20479, not a rounded one.
  const std::vector<Case> cases = {
      {0, MAXP, PS + 1024 * PS, "", PS + 1024 * PS},
      {0, MAXP, PS + 1024 * PS + 1, "", PS + 1024 * PS},
      {0, MAXP, PS + 1025 * PS - 1, "", PS + 1024 * PS},
      {0, MAXP, PS + full_region + 17, "", PS + full_region},
      {0, MAXP, 2 * PS + 5, "", 2 * PS},
      // Region header pages without a data page after them are cut off whole.
      {3, 100, PS + 103 * PS + 3 * PS + 200, "", PS + 103 * PS},
      {3, 100, PS + 103 * PS + 4 * PS + 200, "", PS + 103 * PS + 4 * PS},
      {0, MAXP, 2 * PS - 1, "File truncated below the minimum layout: file_len=8191"},
      {3, 100, 5 * PS - 1, "File truncated below the minimum layout: file_len=20479"},
      {0, MAXP, ~uint64_t{0}, "File length requires more regions than are addressable: file_len=18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto r = DatabaseLayout::largest_within_file_length(PS, c.header_pages, c.max_pages, c.file_len);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.file_len << ": " << r.error().to_string();
      EXPECT_EQ(r->len(), c.layout_len) << c.file_len;
    } else {
      ASSERT_FALSE(r.has_value()) << c.file_len;
      EXPECT_EQ(r.error(), StorageError::corrupted(c.error));
    }
  }
}

TEST(DatabaseLayoutTest, FromFileLengthRoundTripsCalculatedLayouts) {
  // A region here holds 4096 data pages, 16 MiB, so the first four sizes fit in one region. The
  // last needs 2197266 pages: 536 full regions and a trailing one of 1810.
  for (uint64_t desired : {1ull, 4097ull, 1048576ull, 5000000ull, 9000000000ull}) {
    for (uint32_t hp : {0u, 1u, 4u}) {
      auto l = DatabaseLayout::calculate(desired, 4096, hp, PS);
      auto back = DatabaseLayout::from_file_length(PS, hp, 4096, l.len());
      ASSERT_TRUE(back.has_value()) << desired;
      // A layout whose last region is full reads back as full regions without a trailing one.
      EXPECT_EQ(back->len(), l.len());
      // Length and capacity are compared rather than region counts, since the same bytes may be
      // split differently between full and trailing regions.
      EXPECT_EQ(back->usable_pages(), l.usable_pages());
    }
  }
}

}  // namespace
}  // namespace kelb
