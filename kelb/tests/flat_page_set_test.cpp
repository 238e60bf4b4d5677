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

// A moved set answers as its source did and the source is empty and takes pages again, for a
// move into a new set and over a set that held others (the uncommitted set's shards are swapped
// out this way); prefetches of every state among the moves change no answer.
TEST(FlatPageSetTest, MovesLeaveTheSourceEmptyAndUsable) {
  std::set<PageNumber> model;
  FlatPageSet source;
  for (uint32_t i = 0; i < 300; ++i) {
    const PageNumber p(i % 2, i * 7, static_cast<uint8_t>(i % 3));
    source.prefetch(p);
    source.insert(p);
    model.insert(p);
  }
  FlatPageSet moved(std::move(source));
  FlatPageSet over;
  for (uint32_t i = 0; i < 40; ++i) over.insert(PageNumber(5, i, 0));
  for (FlatPageSet* set : {&source, &moved, &over}) {
    for (uint32_t i = 0; i < 300; ++i) set->prefetch(PageNumber(i % 2, i * 7, static_cast<uint8_t>(i % 3)));
  }
  EXPECT_TRUE(source.empty());
  for (PageNumber p : model) {
    EXPECT_TRUE(moved.contains(p));
    EXPECT_FALSE(source.contains(p));
  }
  EXPECT_EQ(moved.size(), model.size());

  over = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(over.size(), model.size());
  EXPECT_FALSE(over.contains(PageNumber(5, 3, 0)));
  for (PageNumber p : model) EXPECT_TRUE(over.contains(p));

  // A set moved into itself keeps its pages, answers for them, and takes and gives up others.
  // Through a reference, as a swap of a set with itself reaches it.
  FlatPageSet& same = over;
  over = std::move(same);
  EXPECT_EQ(over.size(), model.size());
  for (PageNumber p : model) {
    over.prefetch(p);
    EXPECT_TRUE(over.contains(p));
  }
  EXPECT_TRUE(over.insert(PageNumber(7, 1, 0)));
  EXPECT_TRUE(over.erase(*model.begin()));
  EXPECT_FALSE(over.contains(*model.begin()));
  EXPECT_EQ(over.size(), model.size());

  // Both emptied sets grow their tables again from nothing.
  for (FlatPageSet* set : {&source, &moved}) {
    for (uint32_t i = 0; i < 100; ++i) {
      set->prefetch(PageNumber(9, i, 0));
      EXPECT_TRUE(set->insert(PageNumber(9, i, 0)));
    }
    EXPECT_EQ(set->size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_TRUE(set->contains(PageNumber(9, i, 0)));
    EXPECT_FALSE(set->contains(PageNumber(0, 7, 1)));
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
