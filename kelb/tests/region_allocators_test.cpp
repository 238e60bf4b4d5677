#include "kelb/tree_store/page_store/region_allocators.hpp"

#include <gtest/gtest.h>

#include "support/malformed_bytes.hpp"

namespace kelb {
namespace {

constexpr uint32_t PAGE = 4096;

DatabaseLayout layout_of(uint32_t full_pages, uint32_t full_regions, uint32_t trailing_pages) {
  RegionLayout full{full_pages, 0, PAGE};
  std::optional<RegionLayout> trailing;
  if (trailing_pages > 0) trailing = RegionLayout{trailing_pages, 0, PAGE};
  return DatabaseLayout(full, full_regions, trailing);
}

std::string corrupted_text(const Status& s) {
  if (s.has_value()) return "<ok>";
  const auto* c = s.error().get_if<StorageError::Corrupted>();
  return c ? c->message : s.error().to_string();
}

TEST(RegionAllocators, GrowthFollowsTheSizeOfTheFileAndTheRun) {
  struct Case {
    const char* name;
    DatabaseLayout current;
    uint8_t order;
    DatabaseLayout expected;
    uint64_t step_limit = UINT64_MAX;
  };
  const Case cases[] = {
      // A single trailing region doubles, or grows by twice the run when that is more:
      // max(2 * 4096 * 1024, 4096 * 1024 + 2 * 2048 * 4096) bytes = 5120 pages.
      {"single region, large run", layout_of(1u << 20, 0, 1024), 11, layout_of(1u << 20, 0, 5120)},
      {"single region, small run", layout_of(1u << 20, 0, 1024), 0, layout_of(1u << 20, 0, 2048)},
      {"single region past a full one", layout_of(1024, 0, 700), 0, layout_of(1024, 1, 376)},
      // From 16 MiB on (4096 pages of 4096 bytes) it grows by an eighth, or twice the run.
      {"large single region, small run", layout_of(1u << 20, 0, 8192), 0, layout_of(1u << 20, 0, 9216)},
      {"large single region, large run", layout_of(1u << 20, 0, 8192), 11, layout_of(1u << 20, 0, 12288)},
      {"just below the doubling limit", layout_of(1u << 20, 0, 4095), 0, layout_of(1u << 20, 0, 8190)},
      {"at the doubling limit", layout_of(1u << 20, 0, 4096), 0, layout_of(1u << 20, 0, 4608)},
      {"an eighth past a full one", layout_of(8192, 0, 8000), 0, layout_of(8192, 1, 808)},
      // One full region and a trailing region lacking 924 pages: a run of 256 pages is less
      // than half of that, so the trailing region is filled; 512 pages is not, so one more.
      {"fill the trailing region", layout_of(1024, 1, 100), 8, layout_of(1024, 2, 0)},
      {"one region beyond", layout_of(1024, 1, 100), 9, layout_of(1024, 3, 0)},
      {"full regions only", layout_of(1024, 2, 0), 0, layout_of(1024, 3, 0)},
      // A single region grows by no more than the step limit (256 KiB: 64 pages here) unless the
      // rule gives less or twice the run is more; full regions do not heed it.
      {"limited eighth", layout_of(1u << 20, 0, 8192), 0, layout_of(1u << 20, 0, 8256), 256 << 10},
      {"limited doubling", layout_of(1u << 20, 0, 1024), 0, layout_of(1u << 20, 0, 1088), 256 << 10},
      {"limit above the eighth", layout_of(1u << 20, 0, 8192), 0, layout_of(1u << 20, 0, 9216), 64 << 20},
      {"limit below twice the run", layout_of(1u << 20, 0, 8192), 7, layout_of(1u << 20, 0, 8448), 256 << 10},
      {"limit past a full one", layout_of(1024, 0, 1000), 0, layout_of(1024, 1, 40), 256 << 10},
      {"limit and full regions", layout_of(1024, 2, 0), 0, layout_of(1024, 3, 0), 256 << 10},
  };
  for (const Case& c : cases) {
    DatabaseLayout got = grown_layout(c.current, c.order, c.step_limit);
    EXPECT_EQ(got.full_region_count(), c.expected.full_region_count()) << c.name;
    EXPECT_EQ(got.trailing_data_pages(), c.expected.trailing_data_pages()) << c.name;
  }
}

TEST(RegionAllocators, OrderForBytes) {
  EXPECT_EQ(order_for_bytes(0, PAGE), 0);
  EXPECT_EQ(order_for_bytes(1, PAGE), 0);
  EXPECT_EQ(order_for_bytes(PAGE, PAGE), 0);
  EXPECT_EQ(order_for_bytes(PAGE + 1, PAGE), 1);
  EXPECT_EQ(order_for_bytes(3 * PAGE, PAGE), 2);
  EXPECT_EQ(order_for_bytes(uint64_t{PAGE} << 20, PAGE), 20);
}

TEST(RegionAllocators, EmptyStateOfANewFile) {
  RegionAllocators a = RegionAllocators::for_layout(layout_of(1u << 20, 0, 257));
  ASSERT_EQ(a.region_count(), 1u);
  EXPECT_EQ(a.region(0).len(), 257u);
  EXPECT_EQ(a.region(0).max_order(), 20);
  EXPECT_EQ(a.index().width(), 1000u);
  EXPECT_EQ(a.index().orders(), 21u);
  // Region 0 is a candidate at every order up to its allocator's largest; no other region is.
  for (uint8_t k = 0; k <= 20; ++k) EXPECT_EQ(a.index().find_candidate(k), 0u) << int(k);
  // The stored index of 1000 regions and 21 orders, which sizes a new file.
  EXPECT_EQ(RegionOrderIndex(1000, 21).to_bytes().size(), 4036u);
  EXPECT_EQ(a.count_free_pages(), 257u);
  EXPECT_EQ(a.count_allocated_pages(), 0u);
}

TEST(RegionAllocators, RegionsWithoutRoomAreSkippedOnlyForThatOrderAndLarger) {
  // Lowest-first placement: it asks the regions in order, as every placement does once the
  // runs of a transaction no longer fit after one another.
  RegionAllocators a = RegionAllocators::for_layout(layout_of(16, 2, 0));
  std::optional<RegionRun> first = a.allocate(0, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->region, 0u);
  std::optional<RegionRun> big = a.allocate(3, true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->region, 0u);
  EXPECT_EQ(big->index, 1u);  // pages 8-15
  // Region 0 has pages 1-7 left: no run of 8, so the next one comes from region 1 ...
  std::optional<RegionRun> next = a.allocate(3, true);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->region, 1u);
  EXPECT_TRUE(a.index().tracker(3).get(0));
  EXPECT_TRUE(a.index().tracker(20).get(0));
  EXPECT_FALSE(a.index().tracker(2).get(0));
  // ... while smaller runs are still taken from region 0.
  std::optional<RegionRun> small = a.allocate(2, true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->region, 0u);
  EXPECT_EQ(small->index, 1u);  // pages 4-7
  // Freeing the big run makes region 0 a candidate for order 3 again.
  a.free(PageNumber(0, 1, 3));
  EXPECT_FALSE(a.index().tracker(3).get(0));
  EXPECT_EQ(a.allocate(3, true)->region, 0u);
}

TEST(RegionAllocators, LowestFirstTakesTheLowestRunOfTheLowestRegion) {
  RegionAllocators a = RegionAllocators::for_layout(layout_of(16, 1, 0));
  ASSERT_EQ(a.allocate(2, true)->index, 0u);  // pages 0-3
  ASSERT_EQ(a.allocate(1, true)->index, 2u);  // pages 4-5
  a.free(PageNumber(0, 0, 2));
  EXPECT_EQ(a.allocate(0, false)->index, 6u);  // split from the free pair 6-7
  EXPECT_EQ(a.allocate(0, true)->index, 0u);
}

TEST(RegionAllocators, MarkPageAllocatedMessages) {
  RegionAllocators a = RegionAllocators::for_layout(layout_of(16, 1, 10));
  EXPECT_EQ(corrupted_text(a.mark_page_allocated(PageNumber(0, 5, 1))), "<ok>");
  struct Case {
    PageNumber page;
    const char* message;
  };
  const Case cases[] = {
      {PageNumber(0, 2, 2), "Page r0.2/2 overlaps a page that is already allocated"},
      {PageNumber(0, 5, 1), "Page r0.5/1 overlaps a page that is already allocated"},
      {PageNumber(3, 0, 0), "Page r3.0/0 is in region 3, but the database has 2 region(s)"},
      {PageNumber(1, 5, 1), "Page r1.5/1 extends past the end of its region, which has 10 pages"},
      {PageNumber(0, 0, 21), "Page r0.0/21 has order greater than the maximum of 20"},
      {PageNumber(0, 0, 5), "Page r0.0/5 extends past the end of its region, which has 16 pages"},
  };
  Fingerprint before = a.hash();
  for (const Case& c : cases) {
    EXPECT_EQ(corrupted_text(a.mark_page_allocated(c.page)), c.message);
    EXPECT_EQ(a.hash(), before) << "a refused page changed the state";
  }
  EXPECT_EQ(a.count_allocated_pages(), 2u);
  EXPECT_EQ(corrupted_text(a.mark_page_allocated(PageNumber(1, 4, 1))), "<ok>");
  EXPECT_EQ(a.count_allocated_pages(), 4u);
}

TEST(RegionAllocators, ResizeFollowsGrowthAndShrink) {
  DatabaseLayout small = layout_of(16, 0, 5);
  DatabaseLayout big = layout_of(16, 2, 3);
  RegionAllocators a = RegionAllocators::for_layout(small);
  ASSERT_EQ(a.allocate(0, true)->index, 0u);
  a.resize(big);
  ASSERT_EQ(a.region_count(), 3u);
  EXPECT_EQ(a.region(0).len(), 16u);
  EXPECT_EQ(a.region(2).len(), 3u);
  EXPECT_EQ(a.count_free_pages(), 16u + 16u + 3u - 1u);
  for (uint32_t r = 0; r < 3; ++r) EXPECT_FALSE(a.index().tracker(0).get(r)) << r;
  EXPECT_FALSE(a.index().tracker(4).get(1));
  EXPECT_TRUE(a.index().tracker(4).get(2));  // three pages hold no run of 16
  ASSERT_TRUE(a.can_shrink_to(small));
  a.resize(small);
  ASSERT_EQ(a.region_count(), 1u);
  for (uint8_t k = 0; k <= 20; ++k) EXPECT_TRUE(a.index().tracker(k).get(1));
  RegionAllocators expected = RegionAllocators::for_layout(small);
  expected.mark_page_allocated(PageNumber(0, 0, 0)).value();
  EXPECT_EQ(a.hash(), expected.hash());
  EXPECT_EQ(a.region(0).to_bytes(), expected.region(0).to_bytes());
  // A page in use in the part that would be cut off forbids the shrink.
  a.resize(big);
  ASSERT_TRUE(a.mark_page_allocated(PageNumber(1, 3, 0)).has_value());
  EXPECT_FALSE(a.can_shrink_to(small));
  EXPECT_FALSE(a.can_shrink_to(layout_of(16, 1, 2)));
  EXPECT_TRUE(a.can_shrink_to(layout_of(16, 1, 4)));
}

TEST(RegionAllocators, FreeingARunThatIsNotAllocatedStopsTheProcess) {
  RegionAllocators a = RegionAllocators::for_layout(layout_of(16, 2, 0));
  EXPECT_FALSE(a.is_allocated(PageNumber(0, 0, 0)));
  EXPECT_DEATH(a.free(PageNumber(0, 0, 0)), "freeing a run that is not allocated");
  EXPECT_DEATH(a.free(PageNumber(5, 0, 0)), "freeing a page outside the regions");
}

TEST(RegionAllocators, StoredAllocatorsAreCheckedAgainstTheLayout) {
  DatabaseLayout layout = layout_of(16, 1, 8);
  RegionAllocators source = RegionAllocators::for_layout(layout);
  ASSERT_TRUE(source.mark_page_allocated(PageNumber(0, 3, 0)).has_value());
  ASSERT_TRUE(source.mark_page_allocated(PageNumber(1, 1, 1)).has_value());
  auto stored = [&](const RegionAllocators& s) {
    std::vector<BuddyAllocator> out;
    for (uint32_t r = 0; r < s.region_count(); ++r) out.push_back(*BuddyAllocator::from_bytes(s.region(r).to_bytes()));
    return out;
  };
  auto index = [&] { return *RegionOrderIndex::from_bytes(source.index().to_bytes()); };

  Result<RegionAllocators> back = RegionAllocators::from_stored(stored(source), index(), layout);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->hash(), source.hash());
  EXPECT_EQ(back->count_allocated_pages(), 3u);

  // The file grew after the state was stored: the new pages are free.
  Result<RegionAllocators> grown = RegionAllocators::from_stored(stored(source), index(), layout_of(16, 2, 0));
  ASSERT_TRUE(grown.has_value()) << grown.error();
  EXPECT_EQ(grown->count_free_pages(), 32u - 3u);
  // The file shrank: fine while the cut pages are free, refused when one is in use.
  ASSERT_TRUE(RegionAllocators::from_stored(stored(source), index(), layout_of(16, 1, 4)).has_value());
  auto text = [](const Result<RegionAllocators>& r) {
    return r.has_value() ? std::string("<ok>") : r.error().get_if<StorageError::Corrupted>()->message;
  };
  EXPECT_EQ(text(RegionAllocators::from_stored(stored(source), index(), layout_of(16, 1, 2))),
            "allocator state has pages in use beyond the end of the file");
  EXPECT_EQ(text(RegionAllocators::from_stored(stored(source), index(), layout_of(32, 1, 8))),
            "allocator of region 0 has order 4, expected 5");
  EXPECT_EQ(text(RegionAllocators::from_stored({}, index(), layout)), "allocator state holds no regions");
  std::vector<BuddyAllocator> short_first = stored(source);
  short_first[0].resize(12);
  EXPECT_EQ(text(RegionAllocators::from_stored(std::move(short_first), index(), layout)),
            "allocator of region 0 manages 12 pages of a 16-page region");
  // An index that offers a region the state does not have would send allocations nowhere.
  RegionAllocators wide = RegionAllocators::for_layout(layout_of(16, 3, 0));
  EXPECT_EQ(text(RegionAllocators::from_stored(stored(source), *RegionOrderIndex::from_bytes(wide.index().to_bytes()),
                                               layout)),
            "region index of order 0 names a region that does not exist");
}

TEST(RegionAllocators, MalformedRegionIndexIsRefused) {
  const std::vector<uint8_t> good = RegionOrderIndex(1000, 21).to_bytes();
  ASSERT_TRUE(RegionOrderIndex::from_bytes(good).has_value());
  auto with = [&](auto change) { return testing::altered(good, change); };
  const testing::MalformedCase cases[] = {
      {"short", {1, 0}, "shorter than 4 bytes"},
      {"tracker count", with([](auto& b) { store_u32(b, 0, 20); }), "20 order trackers, expected 21"},
      {"length table cut", std::vector<uint8_t>(good.begin(), good.begin() + 40), "length table"},
      {"length past end", with([](auto& b) { store_u32(b, 4 + 4 * 20, 189); }), "runs past the end"},
      {"trailing", with([](auto& b) { b.push_back(1); }), "trailing bytes"},
      {"damaged tracker", with([](auto& b) { store_u32(b, 88, 9); }), "region index tracker 0: bitmap height 9"},
  };
  testing::expect_all_refused(cases, RegionOrderIndex::from_bytes);
  // Trackers of unequal width or too shallow to reach 2^20 regions.
  std::vector<uint8_t> shallow = {21, 0, 0, 0};
  std::vector<uint8_t> body;
  for (int k = 0; k < 21; ++k) {
    HierarchicalBitmap t(10, 64);
    put_u32(shallow, static_cast<uint32_t>(t.stored_size()));
    t.append_to(body);
  }
  shallow.insert(shallow.end(), body.begin(), body.end());
  DecodeResult<RegionOrderIndex> r = RegionOrderIndex::from_bytes(shallow);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("cannot grow to 1048576 regions"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kelb
