// Where a transaction's new pages go: each small run follows the small run handed out before it
// when that place is free; a new series starts in a free block of exactly its size (for single
// pages, once such holes are a large share of the free pages), else at the lowest free block of
// RUN_START_ORDER or larger, else in the smallest free block that holds it. Runs of
// LARGE_RUN_ORDER or more take the highest block of their size, else the top of the highest
// large block. A large transaction's branches fill free space from the top down, apart from its
// leaves, which take lone holes first, and below the middle of the file and its free end while
// half of it is free.
// The file grows no sooner than with first-fit placement, and lowest-first placement
// (compaction) is unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "kelb/tree_store/page_store/region_allocators.hpp"
#include "support/test_scale.hpp"
#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

constexpr uint32_t PAGE = 4096;

DatabaseLayout single_region(uint32_t pages) {
  return DatabaseLayout(RegionLayout{1u << 20, 0, PAGE}, 0, RegionLayout{pages, 0, PAGE});
}

uint32_t take(RegionAllocators& a, uint8_t order, bool lowest_first = false) {
  std::optional<RegionRun> run = a.allocate(order, lowest_first);
  EXPECT_TRUE(run.has_value());
  if (!run) return UINT32_MAX;
  EXPECT_EQ(run->region, 0u);
  return run->index;
}

TEST(RunPlacement, RunsFollowTheLastOneWhileLoneHolesLieLower) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(256));
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(take(a, 0), i);
  // Sixteen lone holes below page 32.
  for (uint32_t i = 0; i < 32; i += 2) a.free(PageNumber(0, i, 0));
  a.forget_last_run();
  // A new series starts at the lowest free block of 16 pages or more and stays there.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(take(a, 0), 64 + i);
  // A pair goes to the next place after the last run where it can start.
  EXPECT_EQ(take(a, 1), 74u / 2);
  EXPECT_EQ(take(a, 0), 76u);
  // A run of four stays out of the series: it takes the top of the highest large block.
  EXPECT_EQ(take(a, 2), 252u / 4);
  // Lowest-first placement still takes the lowest hole, and neither leaves the series elsewhere.
  EXPECT_EQ(take(a, 0, true), 0u);
  EXPECT_EQ(take(a, 0), 77u);
  EXPECT_EQ(a.count_allocated_pages(), 64u - 16u + 10u + 2u + 1u + 4u + 1u + 1u);
}

// Without a block of RUN_START_ORDER or more, a run takes the smallest free block that holds it:
// a small run does not cut up the block a larger run needs. (When lone pages cut up every block
// of eight, an import grew its file for nearly every run of eight pages, with a quarter of the
// file free in smaller holes.)
TEST(RunPlacement, WithoutALargeBlockTheSmallestRoomThatHoldsTheRunIsTakenAndTheFileGrowsOnlyWhenNothingIsFree) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(32));
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(take(a, 0), i);
  // Two lone holes, a fifth of the free pages, and a block of eight at 8.
  for (uint32_t page : {5u, 20u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) a.free(PageNumber(0, page, 0));
  a.forget_last_run();
  EXPECT_EQ(take(a, 0), 5u);
  EXPECT_EQ(take(a, 3), 8u / 8) << "the block of eight is still whole";
  EXPECT_EQ(take(a, 0), 20u);
  EXPECT_FALSE(a.allocate(0, false).has_value()) << "nothing is free: the file must grow";
  // Once only the block is left, single pages split it and follow each other through it.
  a.free(PageNumber(0, 1, 3));
  a.forget_last_run();
  for (uint32_t page = 8; page < 16; ++page) EXPECT_EQ(take(a, 0), page);
  // Two lone free pages that are not buddies hold no run of two.
  a.free(PageNumber(0, 9, 0));
  a.free(PageNumber(0, 10, 0));
  EXPECT_FALSE(a.allocate(1, false).has_value());
  EXPECT_EQ(take(a, 0), 9u);
}

// Holes that are a large share of the free pages are filled before a larger block is split: a
// page taken from the only free pair would leave the next run of two without room, and the file
// would grow with half of its free pages lying in lone holes.
TEST(RunPlacement, ManyLoneHolesAreFilledBeforeALargerBlockIsSplit) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(32));
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(take(a, 0), i);
  for (uint32_t page : {5u, 6u, 7u, 20u}) a.free(PageNumber(0, page, 0));
  a.forget_last_run();
  EXPECT_EQ(take(a, 0), 5u);
  EXPECT_EQ(take(a, 1), 6u / 2) << "the pair is still whole";
  EXPECT_EQ(take(a, 0), 20u);
  EXPECT_FALSE(a.allocate(0, false).has_value());
  // Without a run of two to spare, the series still continues right after the hole it took.
  for (uint32_t page : {5u, 6u, 7u, 20u}) a.free(PageNumber(0, page, 0));
  a.forget_last_run();
  for (uint32_t page : {5u, 6u, 7u, 20u}) EXPECT_EQ(take(a, 0), page);
}

// The pattern of commits of scattered changes: each commit takes new runs (one in five of two
// pages) and gives back most of the runs earlier commits took, all over the file. The file grows
// only once nearly all of it is in use: the holes the commits leave are used again, and the pairs
// stay whole for the runs of two. (With the holes left for when no larger block remains, single
// pages cut up every block that growth made and the file grew with a third of it free.)
TEST(RunPlacement, ScatteredCommitsGrowTheFileOnlyWhenItIsNearlyFull) {
  uint32_t pages = 1024;
  RegionAllocators a = RegionAllocators::for_layout(single_region(pages));
  std::mt19937_64 rng(test::test_seed(41));
  std::vector<std::pair<uint32_t, uint8_t>> live;
  uint64_t growths = 0;
  double worst_free_share = 0;
  for (int commit = 0; commit < 300; ++commit) {
    a.forget_last_run();
    for (int n = 0; n < 100; ++n) {
      const uint8_t order = rng() % 5 == 0 ? 1 : 0;
      std::optional<RegionRun> run = a.allocate(order, false);
      while (!run) {
        ++growths;
        worst_free_share = std::max(worst_free_share, double(a.count_free_pages()) / pages);
        pages += pages / 8;
        a.resize(single_region(pages));
        run = a.allocate(order, false);
      }
      live.emplace_back(run->index, order);
    }
    // The runs this commit replaced, anywhere among the earlier ones.
    for (int n = 0; n < 90 && live.size() > 100; ++n) {
      const size_t at = rng() % (live.size() - 100);
      a.free(PageNumber(0, live[at].first, live[at].second));
      live[at] = live[live.size() - 101];
      live.erase(live.end() - 101);
    }
  }
  ASSERT_GT(growths, 3u) << "the load must grow the file";
  EXPECT_LE(worst_free_share, 0.05);
  EXPECT_LE(double(pages) / double(a.count_allocated_pages()), 1.2);
}

// Single pages and runs of four taken together fill a free block from its two ends, so the pages
// the single ones leave when they are given back merge again. (Placed one after the other, each
// run of four sat between single pages; once those were given back, the block of 16 they came
// from held free pairs beside a run in use, and no larger run fitted there.)
TEST(RunPlacement, SinglePagesAndRunsOfFourFillABlockFromItsTwoEnds) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(64));
  for (uint32_t page = 0; page < 8; ++page) ASSERT_EQ(take(a, 0), page);
  EXPECT_EQ(take(a, 2), 60u / 4) << "the top of the highest large block";
  EXPECT_EQ(take(a, 0), 8u) << "the series of single pages goes on where it was";
  EXPECT_EQ(take(a, 2), 56u / 4) << "the highest block of four: the one the last run left";
  EXPECT_EQ(take(a, 0), 9u);
  for (uint32_t page = 0; page < 10; ++page) a.free(PageNumber(0, page, 0));
  // Everything below the two runs of four is whole again: blocks of 32, 16 and 8 pages.
  EXPECT_EQ(a.region(0).free_blocks(5), 1u);
  EXPECT_EQ(a.region(0).free_blocks(4), 1u);
  EXPECT_EQ(a.region(0).free_blocks(3), 1u);
  EXPECT_EQ(a.count_free_pages(), 56u);
}

// Commits of the shape an import of Git objects gives: each takes many single pages (branches
// and leaves of small pairs, most of which later commits replace) and some runs of four and eight
// (leaves of one large object, which mostly stay). Single pages kept apart from the larger runs
// leave holes that merge and are used again, so the file grows with little of it free. (With
// the larger runs placed among the single pages, a real import grew its file for runs of four
// and eight with 13% of it free in pairs and single pages; this load, with the same placement,
// grows with 11-14% free.)
TEST(RunPlacement, ImportLikeCommitsKeepSinglePagesApartFromLargeRuns) {
  double share_sum = 0;
  int share_count = 0;
  for (uint64_t seed = 0; seed < 6; ++seed) {
    uint32_t pages = 256;
    RegionAllocators a = RegionAllocators::for_layout(single_region(pages));
    std::mt19937_64 rng(test::test_seed(41) + seed);
    std::vector<std::pair<uint32_t, uint8_t>> small, large;
    auto give_back = [&](std::vector<std::pair<uint32_t, uint8_t>>& runs, size_t& older, int count) {
      for (int n = 0; n < count && older > 0; ++n) {
        const size_t at = rng() % older;
        a.free(PageNumber(0, runs[at].first, runs[at].second));
        runs[at] = runs[older - 1];
        runs[older - 1] = runs.back();
        runs.pop_back();
        --older;
      }
    };
    for (int commit = 0; commit < 100; ++commit) {
      a.forget_last_run();
      size_t older_small = small.size();
      size_t older_large = large.size();
      int new_small = 0;
      int new_large = 0;
      for (int n = 0; n < 200; ++n) {
        const uint64_t r = rng() % 100;
        const uint8_t order = r < 1 ? 3 : r < 9 ? 2 : 0;
        std::optional<RegionRun> run = a.allocate(order, false);
        while (!run) {
          if (pages >= 4096) {
            share_sum += double(a.count_free_pages()) / pages;
            ++share_count;
          }
          pages += pages >= 4096 ? pages / 8 : pages;
          a.resize(single_region(pages));
          run = a.allocate(order, false);
        }
        (order == 0 ? small : large).emplace_back(run->index, order);
        ++(order == 0 ? new_small : new_large);
      }
      // What this commit replaced: most of as many single pages as it took, a fifth as many
      // large runs, all from earlier commits.
      give_back(small, older_small, new_small * 4 / 5);
      give_back(large, older_large, new_large / 5);
    }
  }
  ASSERT_GT(share_count, 20) << "the loads must grow their files past 4096 pages";
  EXPECT_LE(share_sum / share_count, 0.10) << "mean share of the file free when it grows";
}

// Places `leaves` runs of one page and then `pairs` pairs of a leaf and a branch in a new series;
// gives the pages of the branches and of the leaves of the pairs.
struct Placed {
  std::vector<uint32_t> leaves;
  std::vector<uint32_t> branches;
};

Placed place_series(RegionAllocators& a, uint32_t leaves, uint32_t pairs) {
  Placed out;
  a.forget_last_run();
  for (uint32_t i = 0; i < leaves; ++i) {
    std::optional<RegionRun> run = a.allocate(0, false, false);
    EXPECT_TRUE(run.has_value());
  }
  for (uint32_t i = 0; i < 2 * pairs; ++i) {
    const bool branch = i % 2 == 1;
    std::optional<RegionRun> run = a.allocate(0, false, branch);
    EXPECT_TRUE(run.has_value());
    if (!run) break;
    (branch ? out.branches : out.leaves).push_back(run->index);
  }
  return out;
}

std::vector<uint32_t> pages_down(uint32_t top, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(top - i);
  return out;
}

// Once a transaction has placed BRANCHES_APART_AFTER small runs, its branches fill the highest
// large block from the top down, side by side, while its other small runs that cannot follow the
// last one take lone holes first, whatever share of the free pages the holes are. With less than
// half of the file free, that block is the free space at the file's end. A small transaction
// keeps its branches in its one series.
TEST(RunPlacement, ALargeTransactionsBranchesFillALargeBlockFromTheTopWhileItsLeavesFillLoneHoles) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(256));
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(take(a, 0), i);
  // A block of sixteen at 64, and eight lone holes below page 16: too few for the hole rule of
  // a small series. 80 pages free in all, 56 of them at the end.
  for (uint32_t i = 64; i < 80; ++i) a.free(PageNumber(0, i, 0));
  for (uint32_t i = 0; i < 16; i += 2) a.free(PageNumber(0, i, 0));
  // A small transaction, given back again, so that the next one follows a small one.
  a.forget_last_run();
  a.free(PageNumber(0, take(a, 0), 0));
  a.forget_last_run();
  // A small transaction: its branch follows its leaf.
  EXPECT_EQ(take(a, 0), 64u);
  EXPECT_EQ(a.allocate(0, false, true)->index, 65u);
  for (uint32_t i = 64; i < 66; ++i) a.free(PageNumber(0, i, 0));
  a.forget_last_run();
  for (uint32_t i = 0; i < BRANCHES_APART_AFTER; ++i) {
    const bool branch = i % 4 == 3;
    std::optional<RegionRun> run = a.allocate(0, false, branch);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->index, 64 + i) << "the first runs lie in one series, branches among them";
  }
  std::vector<uint32_t> leaves, branches;
  for (uint32_t i = 0; i < 24; ++i) {
    const bool branch = i % 2 == 1;
    std::optional<RegionRun> run = a.allocate(0, false, branch);
    ASSERT_TRUE(run.has_value());
    (branch ? branches : leaves).push_back(run->index);
  }
  // The lone holes come first; then, the series ending at a page in use, the lowest block of
  // sixteen (200 to 207 is a block of eight).
  std::vector<uint32_t> want_leaves;
  for (uint32_t page : {0u, 2u, 4u, 6u, 8u, 10u, 12u, 14u, 208u, 209u, 210u, 211u}) want_leaves.push_back(page);
  ASSERT_EQ(branches, pages_down(255, 12));
  ASSERT_EQ(leaves, want_leaves);
  // A branch given straight back is where the next one goes.
  a.free(PageNumber(0, 244, 0));
  EXPECT_EQ(a.allocate(0, false, true)->index, 244u);
  EXPECT_EQ(a.allocate(0, false, true)->index, 243u);
}

// A commit cuts the file once half of its last region is free at the end. While half of it or
// more is free, the branch series stays below its middle and below the free pages at its end,
// so that nothing it places keeps the file from being cut: the branches take the highest large
// block below both, else the highest lone hole below both, else follow the leaves.
TEST(RunPlacement, WithHalfTheFileFreeBranchesStayBelowItsMiddleAndItsFreeEnd) {
  struct Case {
    const char* name;
    uint32_t used;                  // pages 0 to used - 1 are taken first
    std::vector<uint32_t> freed;    // then these are given back
    std::vector<uint32_t> want_branches;
  };
  std::vector<uint32_t> holes_and_two_blocks, holes_only;
  for (uint32_t i = 0; i < 16; i += 2) holes_and_two_blocks.push_back(i);
  holes_only = holes_and_two_blocks;
  for (uint32_t i = 32; i < 48; ++i) holes_and_two_blocks.push_back(i);
  for (uint32_t i = 64; i < 80; ++i) holes_and_two_blocks.push_back(i);
  std::vector<uint32_t> holes_below_block = holes_only;
  for (uint32_t i = 96; i < 112; ++i) holes_below_block.push_back(i);
  const std::vector<Case> cases = {
      // The leaves' series takes the block at 32; the branches the top of the one at 64.
      {"a large block below the middle", 112, holes_and_two_blocks, pages_down(79, 6)},
      // The series takes the block at 96 and goes on into the free end at 112: no large block
      // lies below the free end, and the branches take the lone holes from the top.
      {"only lone holes below the free end", 112, holes_below_block, {14, 12, 10, 8, 6, 4}},
      // Three quarters of the file are free at its end: the series starts there, and with no
      // room below it the branches follow the leaves.
      {"nothing free below the free end", 64, {}, {81, 83, 85, 87, 89, 91}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators a = RegionAllocators::for_layout(single_region(256));
    for (uint32_t i = 0; i < c.used; ++i) ASSERT_EQ(take(a, 0), i);
    for (uint32_t page : c.freed) a.free(PageNumber(0, page, 0));
    ASSERT_GE(a.count_free_pages(), 128u);
    const Placed placed = place_series(a, BRANCHES_APART_AFTER, 6);
    EXPECT_EQ(placed.branches, c.want_branches);
    EXPECT_GE(a.region(0).trailing_free_pages(), 128u) << "the file can still be cut to its middle";
  }
}

// A run that the file has to grow for is asked for twice, and counts once towards the runs after
// which branches go apart.
TEST(RunPlacement, ARunTheFileGrowsForCountsOnceBeforeBranchesGoApart) {
  RegionAllocators a = RegionAllocators::for_layout(single_region(192));
  for (uint32_t i = 0; i + 1 < 192; ++i) ASSERT_EQ(take(a, 0), i);
  // A small transaction takes the last page, so that the next one follows a small one.
  a.forget_last_run();
  ASSERT_EQ(take(a, 0), 191u);
  a.forget_last_run();
  ASSERT_FALSE(a.allocate(0, false, false).has_value());
  a.resize(single_region(256));
  for (uint32_t i = 0; i + 1 < BRANCHES_APART_AFTER; ++i) ASSERT_EQ(a.allocate(0, false, false)->index, 192 + i);
  // Fifteen runs placed: the branch stays in the series. Counted twice, the run the file grew
  // for made this the sixteenth, and the branch went to the top.
  EXPECT_EQ(a.allocate(0, false, true)->index, 192 + BRANCHES_APART_AFTER - 1);
  // Sixteen placed: the next branch goes apart, to the top of the free end.
  EXPECT_EQ(a.allocate(0, false, true)->index, 255u);
}

// A branch series that cannot go on below its last branch takes the top of the lowest stretch of
// free pages side by side, of any alignment, that holds what the series is expected to place (as
// many branches as the series before it placed apart, sixteen with none), else the longest such
// stretch it looked at, and goes on downwards from there; only without a stretch of two pages does
// it take a large block or the highest lone hole. A transaction after one of BRANCHES_APART_AFTER
// runs or more places its branches apart from its first one. Commits of scattered changes keep
// about a quarter of the branches the commit before them wrote, which leaves the stretches the
// rest gave back too short for an aligned block of sixteen: the series went to the highest single
// pages, each a run of its own. The file of 256 pages was filled by a series of leaves and is full
// but for the pages named.
TEST(RunPlacement, BranchesTakeTheTopOfAFreeStretchOfAnyAlignment) {
  struct Case {
    const char* name;
    std::vector<uint32_t> freed;
    uint32_t previous_branches;  // branches the series before placed apart
    std::vector<uint32_t> want;  // where the branches go, in order
  };
  auto span = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t p = from; p < to; ++p) out.push_back(p);
    return out;
  };
  auto join = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<uint32_t> holes = {100, 102, 104, 106, 108, 110};
  const std::vector<uint32_t> short_stretches = join({span(5, 15), span(37, 44), span(70, 73), holes});
  const std::vector<Case> cases = {
      // Ten, seven and three pages side by side, none of them a block of sixteen: the longest,
      // then the lowest that holds the six left, then the lowest pair, then the lone holes.
      {"no large block", short_stretches, 0,
       join({pages_down(14, 10), pages_down(43, 7), pages_down(72, 3), {110, 108, 106}})},
      // The lowest stretch that holds the sixteen expected, below a block of 64.
      {"a stretch below a large block", join({span(20, 40), span(128, 192)}), 0, pages_down(39, 16)},
      // With 24 expected, the stretch of 20 is too short and the block holds them all.
      {"the series before placed 24", join({span(20, 40), span(128, 192)}), 24, pages_down(191, 16)},
      // Neither stretch holds the sixteen expected. The first search sees only the one of twelve,
      // around the block of eight at 40, and takes its top for want of a longer one; the second,
      // for the four left, finds the lower stretch of five. A series that skipped the longest
      // stretch would start in the lower one and leave the twelve for its last pages.
      {"the longest stretch is not the lowest", join({span(20, 25), span(40, 52)}), 0,
       join({pages_down(51, 12), pages_down(24, 5)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators a = RegionAllocators::for_layout(single_region(256));
    // A series of 256 leaves, and one of the branches the case names given back again: the free
    // maps are as the pages named leave them.
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(take(a, 0), i);
    for (uint32_t page : c.freed) a.free(PageNumber(0, page, 0));
    a.forget_last_run();
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < BRANCHES_APART_AFTER + c.previous_branches; ++i) {
      std::optional<RegionRun> run = a.allocate(0, false, i >= BRANCHES_APART_AFTER);
      ASSERT_TRUE(run.has_value());
      before.push_back(run->index);
    }
    for (uint32_t page : before) a.free(PageNumber(0, page, 0));
    a.forget_last_run();
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::optional<RegionRun> run = a.allocate(0, false, true);
      ASSERT_TRUE(run.has_value());
      got.push_back(run->index);
    }
    EXPECT_EQ(got, c.want);
  }
}

// While half of the last region or more is free, the stretch search leaves that region out: the
// branches keep below its middle and its free end by the rules of the blocks and holes there.
// Region 0 is full but for a stretch of ten pages, too short for the sixteen expected, and
// region 1 is in use below page 100 and free above it: the branches take the top of region 0's
// stretch and leave region 1's free end as it was, so that the file can still be cut there.
TEST(RunPlacement, TheStretchSearchLeavesOutALastRegionHalfFree) {
  RegionAllocators a =
      RegionAllocators::for_layout(DatabaseLayout(RegionLayout{256, 0, PAGE}, 1, RegionLayout{256, 0, PAGE}));
  ASSERT_EQ(a.region_count(), 2u);
  for (uint32_t i = 0; i < 256 + 100; ++i) {
    std::optional<RegionRun> run = a.allocate(0, true);
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->region, i < 256 ? 0u : 1u);
    ASSERT_EQ(run->index, i % 256);
  }
  for (uint32_t page = 100; page < 110; ++page) a.free(PageNumber(0, page, 0));
  ASSERT_EQ(a.region(1).trailing_free_pages(), 156u);
  // A transaction of BRANCHES_APART_AFTER small runs, given back again, so that the branches of
  // the next one go apart from its first.
  a.forget_last_run();
  std::vector<RegionRun> before;
  for (uint64_t i = 0; i < BRANCHES_APART_AFTER; ++i) {
    std::optional<RegionRun> run = a.allocate(0, false);
    ASSERT_TRUE(run.has_value());
    before.push_back(*run);
  }
  for (const RegionRun& run : before) a.free(PageNumber(run.region, run.index, 0));
  a.forget_last_run();
  ASSERT_EQ(a.region(1).trailing_free_pages(), 156u);
  std::vector<std::pair<uint32_t, uint32_t>> got, want;
  for (uint32_t page : pages_down(109, 10)) want.emplace_back(0, page);
  for (size_t i = 0; i < want.size(); ++i) {
    std::optional<RegionRun> run = a.allocate(0, false, true);
    ASSERT_TRUE(run.has_value());
    got.emplace_back(run->region, run->index);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(a.region(1).trailing_free_pages(), 156u) << "region 1 can still be cut to its middle";
}

// After a small transaction, a branch stays in the one series of the transaction's runs; after
// one of BRANCHES_APART_AFTER runs or more, its first branch already goes apart, to the top of
// the free end.
TEST(RunPlacement, BranchesGoApartFromTheFirstAfterALargeTransaction) {
  for (const uint64_t previous : {uint64_t{3}, BRANCHES_APART_AFTER - 1, BRANCHES_APART_AFTER}) {
    SCOPED_TRACE(previous);
    RegionAllocators a = RegionAllocators::for_layout(single_region(256));
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(take(a, 0), i);
    a.forget_last_run();
    for (uint32_t i = 0; i < previous; ++i) ASSERT_EQ(take(a, 0), 128 + i);
    for (uint32_t i = 0; i < previous; ++i) a.free(PageNumber(0, 128 + i, 0));
    a.forget_last_run();
    EXPECT_EQ(take(a, 0), 128u);
    const uint32_t want = previous >= BRANCHES_APART_AFTER ? 255u : 129u;
    EXPECT_EQ(a.allocate(0, false, true)->index, want);
  }
}

// Pages of commits of scattered changes, each writing 45 leaves at random keys (a leaf stays for
// many commits; the commit replaces 40 of the earlier ones, anywhere) and 45 branches above them
// (it replaces as many, nearly all written by the last few commits). Gives the mean number of runs
// of adjacent pages a commit writes, the most of the file that was free when it grew, and the
// file's pages over those in use at the end.
struct ScatteredLoad {
  double runs_per_commit = 0;
  double worst_free_share = 0;
  double pages_over_used = 0;
};

ScatteredLoad run_scattered_commits(bool mark_branches, uint64_t seed) {
  uint32_t pages = 1024;
  RegionAllocators a = RegionAllocators::for_layout(single_region(pages));
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> leaves, branches;
  ScatteredLoad out;
  uint64_t runs = 0;
  int counted = 0;
  constexpr int COMMITS = 400;
  for (int commit = 0; commit < COMMITS; ++commit) {
    a.forget_last_run();
    const size_t older_leaves = leaves.size();
    const size_t older_branches = branches.size();
    std::vector<uint32_t> written;
    for (int n = 0; n < 90; ++n) {
      // A descent per leaf, each copying a branch too.
      const bool branch = n % 2 == 1;
      std::optional<RegionRun> run = a.allocate(0, false, mark_branches && branch);
      while (!run) {
        out.worst_free_share = std::max(out.worst_free_share, double(a.count_free_pages()) / pages);
        pages += pages / 8;
        a.resize(single_region(pages));
        run = a.allocate(0, false, mark_branches && branch);
      }
      (branch ? branches : leaves).push_back(run->index);
      written.push_back(run->index);
    }
    // The leaves this commit replaced, from anywhere among the earlier ones (a few more are kept
    // each time: the tree grows), and as many branches as it wrote, mostly the newest ones.
    for (int n = 0; n < 40 && older_leaves > 0 && leaves.size() > 45; ++n) {
      const size_t at = rng() % (leaves.size() - 45);
      a.free(PageNumber(0, leaves[at], 0));
      leaves.erase(leaves.begin() + static_cast<long>(at));
    }
    for (int n = 0; n < 45 && older_branches > 0 && branches.size() > 60; ++n) {
      const size_t older = branches.size() - 45;
      const size_t at = older - 1 - std::min<size_t>(rng() % 90, older - 1);
      a.free(PageNumber(0, branches[at], 0));
      branches.erase(branches.begin() + static_cast<long>(at));
    }
    if (commit >= COMMITS / 2) {
      std::sort(written.begin(), written.end());
      runs += 1;
      for (size_t i = 1; i < written.size(); ++i) runs += written[i] != written[i - 1] + 1;
      ++counted;
    }
  }
  out.runs_per_commit = double(runs) / counted;
  out.pages_over_used = double(pages) / double(a.count_allocated_pages());
  return out;
}

// Branches kept apart are written side by side: the commits write in fewer runs than with every
// page in one series, while the lone holes their leaves leave are used again, so that the file
// grows no sooner and ends no larger than with one series.
TEST(RunPlacement, BranchesKeptApartWriteInFewerRunsAndTheFileStaysAsSmall) {
  for (uint64_t seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE(seed);
    const ScatteredLoad apart = run_scattered_commits(true, test::test_seed(43) + seed);
    const ScatteredLoad together = run_scattered_commits(false, test::test_seed(43) + seed);
    EXPECT_LE(apart.runs_per_commit, 0.8 * together.runs_per_commit);
    EXPECT_LE(apart.worst_free_share, 0.05);
    EXPECT_LE(apart.pages_over_used, 1.2);
    EXPECT_LE(apart.pages_over_used, together.pages_over_used * 1.05);
    RecordProperty("runs_apart_" + std::to_string(seed), std::to_string(apart.runs_per_commit));
    RecordProperty("runs_together_" + std::to_string(seed), std::to_string(together.runs_per_commit));
  }
}

// A series expected to be small starts in the lowest stretch of free pages side by side that
// holds as many pages as the series before it placed, over lower lone holes; without one, in the
// lowest free block that holds them; a series under way that cannot follow takes the longest
// stretch of two pages or more it saw for what it has left. After a series of
// BRANCHES_APART_AFTER runs or more, a new one keeps to the rules of a large series. The file is
// full but for lone holes at 0 to 14 and the free pages named.
TEST(RunPlacement, ASmallSeriesStartsInTheLowestStretchThatHoldsTheSeriesBeforeIt) {
  struct Case {
    const char* name;
    std::vector<uint32_t> stretches;  // free pages besides the lone holes
    uint32_t previous;                // small runs the series before placed
    std::vector<uint32_t> want;       // where the runs of the series go, in order
  };
  std::vector<uint32_t> pair = {40, 41}, three = {61, 62, 63}, five = {81, 82, 83, 84, 85}, eight;
  for (uint32_t p = 104; p < 112; ++p) eight.push_back(p);
  auto join = [](std::vector<std::vector<uint32_t>> parts) {
    std::vector<uint32_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<uint32_t> all = join({pair, three, five, eight});
  const std::vector<Case> cases = {
      {"a series of two before it", all, 2, {40, 41}},
      {"a series of three before it", all, 3, {61, 62, 63}},
      {"a series of five before it", all, 5, {81, 82, 83, 84, 85}},
      {"a series of six before it: no stretch that long but the block", all, 6, {104, 105, 106, 107, 108, 109}},
      {"a series of nine before it: eight are looked for", all, 9, {104, 105, 106, 107, 108, 109, 110, 111, 0}},
      {"a large series before it: the lone holes first", all, BRANCHES_APART_AFTER, {0, 2, 4}},
      {"no stretch of four: the leaf alone, the rest in the three", join({pair, three}), 4, {0, 61, 62, 63}},
      {"only a pair: the leaf alone, two in the pair", pair, 4, {0, 40, 41, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators a = RegionAllocators::for_layout(single_region(128));
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(take(a, 0), i);
    for (uint32_t page = 0; page < 16; page += 2) a.free(PageNumber(0, page, 0));
    for (uint32_t page : c.stretches) a.free(PageNumber(0, page, 0));
    // The series before, given back again: the free maps are as they were.
    a.forget_last_run();
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < c.previous; ++i) before.push_back(take(a, 0));
    for (uint32_t page : before) a.free(PageNumber(0, page, 0));
    a.forget_last_run();
    std::vector<uint32_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(take(a, 0));
    EXPECT_EQ(got, c.want);
  }
}

// The search for a stretch goes on across regions, lowest first, until its budget of free blocks
// is spent. Three regions of 128 pages are full but for the free pages named; the series before
// placed four runs, so the new series looks for four pages side by side. A region that holds
// only lone holes or a pair has no such stretch and the search goes on to the next; 32 separate
// pairs in region 0 spend the whole budget there, and the series then keeps to the old rules
// (no lone hole, no large block: the lowest of the smallest blocks that hold a page, region 0's
// first pair), while 31 leave one block to look at, the stretch in region 1.
TEST(RunPlacement, TheStretchSearchGoesOnAcrossRegionsUntilItsBudgetIsSpent) {
  constexpr uint32_t REGION = 128;
  using Pages = std::vector<std::pair<uint32_t, uint32_t>>;  // (region, page)
  struct Case {
    const char* name;
    Pages free;
    Pages want;  // where the four runs of the series go, in order
  };
  auto pairs = [](uint32_t count) {
    Pages out;
    for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), {{0, 4 * i}, {0, 4 * i + 1}});
    return out;
  };
  auto with = [](Pages a, const Pages& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Two pairs side by side, not one block of four: a new series that finds no stretch takes a
  // block of four or more by the old rules, and none is left to take.
  const Pages stretch_in_1 = {{1, 42}, {1, 43}, {1, 44}, {1, 45}};
  const Pages in_1 = stretch_in_1;
  const std::vector<Case> cases = {
      {"region 0 only lone holes", with({{0, 0}, {0, 2}, {0, 4}, {0, 6}}, stretch_in_1), in_1},
      {"region 0 a pair", with({{0, 40}, {0, 41}}, stretch_in_1), in_1},
      {"region 0 a pair, region 1 lone holes, region 2 a stretch",
       {{0, 40}, {0, 41}, {1, 0}, {1, 2}, {1, 4}, {2, 42}, {2, 43}, {2, 44}, {2, 45}},
       {{2, 42}, {2, 43}, {2, 44}, {2, 45}}},
      {"31 pairs in region 0 leave budget for region 1", with(pairs(31), stretch_in_1), in_1},
      {"32 pairs in region 0 spend the budget", with(pairs(32), stretch_in_1), {{0, 0}, {0, 1}, {0, 4}, {0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionAllocators a = RegionAllocators::for_layout(
        DatabaseLayout(RegionLayout{REGION, 0, PAGE}, 2, RegionLayout{REGION, 0, PAGE}));
    uint32_t taken = 0;
    while (a.allocate(0, false)) ++taken;
    ASSERT_EQ(taken, 3 * REGION);
    for (const auto& [region, page] : c.free) a.free(PageNumber(region, page, 0));
    // The series before, given back again: the free maps are as they were.
    a.forget_last_run();
    std::vector<RegionRun> before;
    for (int i = 0; i < 4; ++i) {
      std::optional<RegionRun> run = a.allocate(0, false);
      ASSERT_TRUE(run);
      before.push_back(*run);
    }
    for (const RegionRun& run : before) a.free(PageNumber(run.region, run.index, 0));
    a.forget_last_run();
    Pages got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      std::optional<RegionRun> run = a.allocate(0, false);
      ASSERT_TRUE(run);
      got.emplace_back(run->region, run->index);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Commits of one key into a table of two levels under a catalogue of one leaf: each writes the
// leaf that takes the key (a split now and then writes two), the root branch and the
// catalogue's leaf, and gives back the pages of the commit before it that it replaced (the
// root, the catalogue's leaf and the leaf it changed, which any earlier commit may have
// written). Gives the mean runs of adjacent pages a commit writes and the file's pages over the
// most in use, over the second half of the commits, and how many pages the file grew by in it.
struct OneKeyLoad {
  double runs_per_commit = 0;
  double pages_over_used = 0;
  uint32_t late_growth = 0;
};

OneKeyLoad run_one_key_commits(uint64_t seed, int commits, bool splits) {
  uint32_t pages = 64;
  RegionAllocators a = RegionAllocators::for_layout(single_region(pages));
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> leaves;
  std::vector<uint32_t> replaced;  // the root and catalogue leaf of the last commit
  auto place = [&](bool branch) {
    std::optional<RegionRun> run = a.allocate(0, false, branch);
    while (!run) {
      pages += std::max<uint32_t>(pages / 8, 8);
      a.resize(single_region(pages));
      run = a.allocate(0, false, branch);
    }
    return run->index;
  };
  // The table loaded in one transaction.
  a.forget_last_run();
  for (int i = 0; i < 40; ++i) leaves.push_back(place(false));
  replaced = {place(true), place(false)};
  OneKeyLoad out;
  uint64_t runs = 0;
  uint64_t most_used = 0;
  uint32_t pages_at_half = 0;
  for (int commit = 0; commit < commits; ++commit) {
    a.forget_last_run();
    const size_t changed = rng() % leaves.size();
    std::vector<uint32_t> written = {place(false)};
    // One commit in eight splits its leaf, when the keys are new ones.
    if (splits && rng() % 8 == 0) written.push_back(place(false));
    const uint32_t root = place(true);
    const uint32_t catalogue = place(false);
    written.push_back(root);
    written.push_back(catalogue);
    // Given back once this commit is durable.
    a.free(PageNumber(0, leaves[changed], 0));
    for (uint32_t page : replaced) a.free(PageNumber(0, page, 0));
    leaves[changed] = written[0];
    if (written.size() == 4) leaves.push_back(written[1]);
    replaced = {root, catalogue};
    most_used = std::max<uint64_t>(most_used, a.count_allocated_pages() + written.size());
    if (commit == commits / 2) pages_at_half = pages;
    if (commit >= commits / 2) {
      std::sort(written.begin(), written.end());
      runs += 1;
      for (size_t i = 1; i < written.size(); ++i) runs += written[i] != written[i - 1] + 1;
    }
  }
  out.runs_per_commit = double(runs) / (commits - commits / 2);
  out.pages_over_used = double(pages) / double(most_used);
  out.late_growth = pages - pages_at_half;
  return out;
}

// Such commits put their pages side by side more often than not, and the file stays close to
// the pages in use: the stretches they take are the ones the commits before them gave back, and
// overwrites, which keep as many pages in use, stop growing their file. With each new series
// started in a lone hole, which is what such a file mostly holds, they wrote 2.0 runs a commit
// (overwrites) and 2.6 (new keys, in a file that stays nearly full as the table grows), against
// 1.5 and 2.2 now.
TEST(RunPlacement, OneKeyCommitsWriteTheirPagesSideBySideAndTheFileStaysSmall) {
  for (uint64_t seed = 0; seed < 3; ++seed) {
    for (bool splits : {false, true}) {
      SCOPED_TRACE(std::to_string(seed) + (splits ? ", new keys" : ", overwrites"));
      const OneKeyLoad load = run_one_key_commits(test::test_seed(47) + seed, 4000, splits);
      EXPECT_LE(load.runs_per_commit, splits ? 2.4 : 1.7);
      // Measured: 1.42 for the overwrites at each seed (the file's last growth step), 1.05 to
      // 1.12 for the new keys.
      EXPECT_LE(load.pages_over_used, splits ? 1.13 : 1.43);
      // Overwrites keep as many pages in use: their file stops growing.
      if (!splits) {
        EXPECT_EQ(load.late_growth, 0u) << "the file keeps growing";
      }
    }
  }
}

// Counts the calls that reach the storage: a vectored write of adjacent pages is one call.
class CallCounter final : public StorageBackend {
 public:
  CallCounter(std::unique_ptr<StorageBackend> inner, std::shared_ptr<std::atomic<uint64_t>> writes)
      : inner_(std::move(inner)), writes_(std::move(writes)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  IoResult<uint64_t> len() const override { return inner_->len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_->read(offset, out); }
  IoStatus set_len(uint64_t length) const override { return inner_->set_len(length); }
  IoStatus sync_data() const override { return inner_->sync_data(); }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    ++*writes_;
    return inner_->write(offset, data);
  }
  IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const override {
    ++*writes_;
    return inner_->write_vectored(offset, pieces);
  }
  IoStatus close() const override { return inner_->close(); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<std::atomic<uint64_t>> writes_;
};

std::string key_of(int i) { return "key" + std::to_string(100000 + i); }

void put(testing::TxnDb& db, int first, int count, size_t value_size, char fill) {
  auto txn = db.begin_write();
  {
    auto table = txn.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int i = first; i < first + count; ++i) {
      ASSERT_TRUE(table->insert(key_of(i), std::string(value_size, fill)).has_value());
    }
  }
  ASSERT_TRUE(txn.commit().has_value());
}

TEST(RunPlacement, AOneKeyCommitWritesItsTreePathInOneCall) {
  testing::TxnDb db;
  // Start over on an empty file whose write calls are counted.
  db.tracker.reset();
  db.tracked.reset();
  db.pm.reset();
  db.file = std::make_shared<testing::MemoryFile>();
  auto writes = std::make_shared<std::atomic<uint64_t>>(0);
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = PAGE;
  o.cache_size = 1 << 24;
  db.open(std::make_unique<CallCounter>(std::make_unique<testing::MemoryBackend>(db.file), writes), o);

  // Three levels in the table, under the catalogue: a path of four pages.
  put(db, 0, 6000, 400, 'a');
  // Taking the first keys out frees the leaves that hold them: room in the file.
  {
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("t");
      ASSERT_TRUE(table.has_value());
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(table->remove(key_of(i)).has_value());
    }
    ASSERT_TRUE(txn.commit().has_value());
  }
  for (int i = 0; i < 8; ++i) put(db, 2000 + (i * 613) % 4000, 1, 400, 'b');  // the file settles
  constexpr int COMMITS = 20;
  const uint64_t pages_before = db.file->counters.writes.load();
  const uint64_t calls_before = writes->load();
  for (int i = 0; i < COMMITS; ++i) put(db, 2000 + (i * 797 + 5) % 4000, 1, 400, 'c');
  const uint64_t pages = db.file->counters.writes.load() - pages_before;
  const uint64_t calls = writes->load() - calls_before;
  ASSERT_GE(pages, COMMITS * 5u) << "four path pages and the header per commit";
  // The path pages in one call and the header in another; first-fit placement scattered the
  // path over the holes its previous commits left, one call per page.
  EXPECT_LE(calls, COMMITS * 2u);
}

}  // namespace
}  // namespace kelb
