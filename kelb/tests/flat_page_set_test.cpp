#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>

#include "kelb/tree_store/page_store/page_allocator.hpp"

namespace kelb {
namespace {

// Random inserts and erases against an ordered set as the model: every answer and the final
// contents agree. Dense, clustered page numbers make long probe runs, so erasing moves entries
// back across the end of the array as well.
TEST(FlatPageSetTest, AgreesWithAModelUnderRandomChanges) {
  const uint64_t scale = std::getenv("KELB_TEST_SCALE") ? std::strtoull(std::getenv("KELB_TEST_SCALE"), nullptr, 10) : 1;
  for (uint64_t seed = 1; seed <= 4 * scale; ++seed) {
    std::mt19937_64 rng(seed);
    FlatPageSet set;
    std::set<PageNumber> model;
    const uint32_t spread = seed % 2 == 0 ? 64 : 4096;
    for (int step = 0; step < 20000; ++step) {
      PageNumber p(static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % spread),
                   static_cast<uint8_t>(rng() % 3));
      switch (rng() % 4) {
        case 0:
        case 1:
          ASSERT_EQ(set.insert(p), model.insert(p).second) << "seed " << seed << " step " << step;
          break;
        case 2:
          ASSERT_EQ(set.erase(p), model.erase(p) == 1) << "seed " << seed << " step " << step;
          break;
        default:
          ASSERT_EQ(set.contains(p), model.contains(p)) << "seed " << seed << " step " << step;
      }
      ASSERT_EQ(set.size(), model.size());
    }
    std::set<PageNumber> seen;
    set.for_each([&](PageNumber p) { EXPECT_TRUE(seen.insert(p).second); });
    EXPECT_EQ(seen, model);
    for (PageNumber p : model) EXPECT_TRUE(set.contains(p));
    set.clear();
    EXPECT_TRUE(set.empty());
    for (PageNumber p : model) EXPECT_FALSE(set.contains(p));
  }
}

// Page numbers that differ only in bits the packed form drops (as a damaged file can give) are
// different members, and a number that could mark a free slot is never found.
TEST(FlatPageSetTest, KeepsNumbersApartThatPackAlike) {
  FlatPageSet set;
  const PageNumber valid(1, 5, 0);
  const PageNumber wide_index(1, 5 | (1u << 20), 0);
  const PageNumber wide_region(1 | (1u << 20), 5, 0);
  ASSERT_EQ(valid.to_packed(), wide_index.to_packed());
  ASSERT_EQ(valid.to_packed(), wide_region.to_packed());
  EXPECT_TRUE(set.insert(valid));
  EXPECT_FALSE(set.contains(wide_index));
  EXPECT_FALSE(set.contains(wide_region));
  EXPECT_FALSE(set.erase(wide_index));
  EXPECT_TRUE(set.insert(wide_index));
  EXPECT_TRUE(set.erase(valid));
  EXPECT_TRUE(set.contains(wide_index));
  EXPECT_FALSE(set.contains(PageNumber(0, 0, 0xFF)));
  EXPECT_FALSE(set.erase(PageNumber(0, 0, 0xFF)));
}

}  // namespace
}  // namespace kelb
