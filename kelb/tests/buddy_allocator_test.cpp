#include "kelb/tree_store/page_store/buddy_allocator.hpp"

#include <bit>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/malformed_bytes.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

// The free blocks of an allocator as (order, index) pairs, read straight from its free maps.
std::vector<std::pair<int, uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::vector<std::pair<int, uint32_t>> out;
  for (int k = 0; k <= a.max_order(); ++k) {
    const HierarchicalBitmap& map = a.free_map(static_cast<uint8_t>(k));
    for (uint32_t i = 0; i < map.len(); ++i) {
      if (!map.get(i)) out.emplace_back(k, i);
    }
  }
  return out;
}

using Blocks = std::vector<std::pair<int, uint32_t>>;

TEST(BuddyAllocator, NewElevenPageAllocatorStoredByteForByte) {
  BuddyAllocator a(11, 16);
  EXPECT_EQ(a.max_order(), 4);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 10}, {1, 4}, {3, 0}}));
  std::vector<uint8_t> expected = {4, 0, 0, 0, 11, 0, 0, 0};
  for (uint32_t end : {48u, 68u, 88u, 108u, 120u}) put_u32(expected, end);
  auto one_level = [&](uint32_t bits, uint64_t word, bool has_word) {
    put_u32(expected, 1);
    put_u32(expected, has_word ? 20 : 12);
    put_u32(expected, bits);
    if (has_word) put_u64(expected, word);
  };
  one_level(11, 0xFFFFFFFFFFFFFBFFull, true);
  one_level(5, 0xFFFFFFFFFFFFFFEFull, true);
  one_level(2, 0xFFFFFFFFFFFFFFFFull, true);
  one_level(1, 0xFFFFFFFFFFFFFFFEull, true);
  one_level(0, 0, false);
  std::vector<uint8_t> bytes = a.to_bytes();
  ASSERT_EQ(bytes.size(), 120u);
  EXPECT_EQ(bytes, expected);
  // The order-0 map exactly as written out: height 1, end 20, 11 bits, bit 10 clear.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 28, bytes.begin() + 48),
            (std::vector<uint8_t>{1, 0, 0, 0, 0x14, 0, 0, 0, 0x0B, 0, 0, 0, 0xFF, 0xFB, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 108, bytes.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0}));
  DecodeResult<BuddyAllocator> back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->to_bytes(), bytes);
}

TEST(BuddyAllocator, AllocationSplitsTheLowestBlock) {
  BuddyAllocator a(11, 16);
  EXPECT_EQ(a.count_free_pages(), 11u);
  EXPECT_EQ(a.trailing_free_pages(), 11u);
  EXPECT_EQ(a.alloc(2), 0u);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 10}, {1, 4}, {2, 1}}));
  EXPECT_EQ(a.alloc(4), std::nullopt);
  EXPECT_EQ(a.alloc(21), std::nullopt);
  EXPECT_EQ(a.count_free_pages(), 7u);
  EXPECT_EQ(a.count_allocated_pages(), 4u);
}

TEST(BuddyAllocator, LowestAllocationPrefersTheFrontOfTheRegion) {
  BuddyAllocator a(11, 16);
  ASSERT_EQ(a.alloc(2), 0u);
  ASSERT_EQ(a.alloc(1), 4u);  // pages 8-9: now page 10 at order 0 and [4, 8) at order 2 are free
  ASSERT_EQ(free_blocks(a), (Blocks{{0, 10}, {2, 1}}));
  BuddyAllocator plain = a;
  EXPECT_EQ(plain.alloc(0), 10u);
  EXPECT_EQ(a.alloc_lowest(0), 4u);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 5}, {0, 10}, {1, 3}}));
  // Freeing page 4 merges with 5, then with 6-7.
  EXPECT_EQ(a.free(4, 0), 2);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 10}, {2, 1}}));
}

TEST(BuddyAllocator, HighestAllocationTakesTheTopOfTheBlockThatEndsHighest) {
  BuddyAllocator a(64, 64);
  // Free: [0, 32) at order 5, [32, 48) at order 4, page 48 alone; the rest in use.
  ASSERT_EQ(a.alloc_lowest(6), 0u);
  for (uint32_t p = 0; p < 49; ++p) a.free(p, 0);
  ASSERT_EQ(free_blocks(a), (Blocks{{0, 48}, {4, 2}, {5, 0}}));
  // A run of four from a block of 16 or more: the top of [32, 48), which ends highest; the
  // lower halves stay free.
  EXPECT_EQ(a.alloc_highest_in_block_of(2, 4), 44u / 4);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 48}, {2, 10}, {3, 4}, {5, 0}}));
  // Now [0, 32) is the only block of 16 or more.
  EXPECT_EQ(a.alloc_highest_in_block_of(0, 4), 31u);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 30}, {0, 48}, {1, 14}, {2, 6}, {2, 10}, {3, 2}, {3, 4}, {4, 0}}));
  // With the block order equal to the run's, the highest free run of the order is taken.
  EXPECT_EQ(a.alloc_highest_in_block_of(0, 0), 48u);
  EXPECT_EQ(a.alloc_highest_in_block_of(5, 5), std::nullopt);
  EXPECT_EQ(a.alloc_highest_in_block_of(7, 7), std::nullopt) << "beyond the largest order";
  EXPECT_EQ(a.count_free_pages(), 64u - 15u - 4u - 1u - 1u);
}

// Under a bound, the top of the free block of the block order or larger that ends highest, or
// where a block reaches past the bound (rounded down to the block order), the run ending there.
TEST(BuddyAllocator, HighestAllocationBelowABoundStaysUnderIt) {
  // Free: [0, 32) at order 5, [32, 48) at order 4, page 48 alone, [64, 128) at order 6.
  auto fresh = [] {
    BuddyAllocator a(128, 128);
    EXPECT_EQ(a.alloc_lowest(6), 0u);
    for (uint32_t p = 0; p < 49; ++p) a.free(p, 0);
    return a;
  };
  struct Case {
    const char* name;
    uint8_t order;
    uint8_t block_order;
    uint64_t end;
    std::optional<uint32_t> want;  // the run's index at its order
  };
  const Case cases[] = {
      {"no bound", 0, 4, 1000, 127u},
      {"the bound inside the block at 64", 0, 4, 100, 95u},
      {"the bound rounded down to the block order", 0, 4, 111, 95u},
      {"the bound at the block's start", 0, 4, 64, 47u},
      {"the bound inside [32, 48)", 0, 4, 47, 31u},
      {"a run of four under the bound", 2, 4, 100, 92u / 4},
      {"blocks of 32 or more under the bound", 0, 5, 63, 31u},
      {"no block starts below the bound", 0, 4, 15, std::nullopt},
      {"block order beyond the largest", 0, 8, 128, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuddyAllocator a = fresh();
    const uint32_t free_before = a.count_free_pages();
    std::optional<uint32_t> got = a.alloc_highest_below(c.order, c.block_order, c.end);
    ASSERT_EQ(got, c.want);
    if (got) {
      EXPECT_TRUE(a.is_allocated(*got, c.order));
      EXPECT_EQ(a.count_free_pages(), free_before - (1u << c.order));
    } else {
      EXPECT_EQ(a.count_free_pages(), free_before);
    }
  }
}

// The bounded search against a plain one over the free blocks, in regions whose length is not
// a power of two and in a region of one page: random pages freed, every bound from 0 to past the
// region's end, every run order and block order up to beyond the largest. Blocks of a higher
// order that cross the bound compete with lower ones that end higher, and the block order is
// also the run's.
TEST(BuddyAllocator, HighestAllocationBelowABoundMatchesAPlainSearch) {
  std::mt19937_64 rng(test::test_seed(31));
  for (uint32_t len : {1u, 11u, 100u}) {
    for (int round = 0; round < 12; ++round) {
      BuddyAllocator a(len, len);
      for (uint32_t p = 0; p < len; ++p) ASSERT_EQ(a.alloc_lowest(0), p);
      // From a few free pages to nearly all of them, so that blocks of every order appear.
      const uint64_t keep = rng() % 4;
      for (uint32_t p = 0; p < len; ++p) {
        if (rng() % 4 >= keep) a.free(p, 0);
      }
      const Blocks blocks = free_blocks(a);
      for (uint8_t block_order = 0; block_order <= a.max_order() + 1; ++block_order) {
        for (uint8_t order = 0; order <= block_order; ++order) {
          for (uint64_t end = 0; end <= uint64_t{len} + 7; ++end) {
            SCOPED_TRACE(fmt::format("{} pages, run order {}, block order {}, below {}", len, order,
                                     block_order, end));
            const uint64_t bound = std::min<uint64_t>(end, len) >> block_order << block_order;
            std::optional<uint64_t> top;
            for (const auto& [k, i] : blocks) {
              const uint64_t start = uint64_t{i} << k;
              if (k < block_order || start >= bound) continue;
              top = std::max(top.value_or(0), std::min<uint64_t>(start + (uint64_t{1} << k), bound));
            }
            std::optional<uint32_t> want;
            if (top) want = static_cast<uint32_t>((*top >> order) - 1);
            BuddyAllocator b = a;
            ASSERT_EQ(b.alloc_highest_below(order, block_order, end), want);
            if (want) {
              EXPECT_TRUE(b.is_allocated(*want, order));
              EXPECT_EQ(b.count_free_pages(), a.count_free_pages() - (1u << order));
            } else {
              EXPECT_EQ(b.count_free_pages(), a.count_free_pages());
            }
          }
        }
      }
    }
  }
  // Fixed cases beside the plain search, in a region of 100 pages: free [0, 64) at order 6,
  // [64, 96) at order 5 and [96, 100) at order 2.
  struct Case {
    const char* name;
    BuddyAllocator region;
    uint8_t order;
    uint8_t block_order;
    uint64_t end;
    std::optional<uint32_t> want;
  };
  Case cases[] = {
      {"one page, no bound", BuddyAllocator(1, 1), 0, 0, 0, std::nullopt},
      {"one page, the bound past it", BuddyAllocator(1, 1), 0, 0, 1, 0u},
      {"100 pages, no bound", BuddyAllocator(100, 100), 0, 0, 0, std::nullopt},
      {"100 pages, below 1", BuddyAllocator(100, 100), 0, 0, 1, 0u},
      {"100 pages, below the end", BuddyAllocator(100, 100), 0, 0, 100, 99u},
      {"100 pages, the bound past the end", BuddyAllocator(100, 100), 0, 2, 107, 99u},
      {"100 pages, block order of the run", BuddyAllocator(100, 100), 2, 2, 107, 96u / 4},
      {"a block of 32 crossing the bound of 70, one of 4 above it", BuddyAllocator(100, 100), 0, 2, 70, 67u},
      {"blocks of 64 or more under the bound of 70", BuddyAllocator(100, 100), 0, 6, 70, 63u},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.region.alloc_highest_below(c.order, c.block_order, c.end), c.want);
  }
}

// Takes every page of a fresh region of `len` pages, then gives back each with a chance drawn
// for the region, and the last page too when `last_free`; `free_page` says which are free.
void free_at_random(BuddyAllocator& a, uint32_t len, std::mt19937_64& rng, bool last_free,
                    std::vector<bool>& free_page) {
  for (uint32_t p = 0; p < len; ++p) ASSERT_EQ(a.alloc_lowest(0), p);
  const uint64_t keep = rng() % 5;
  free_page.assign(len, false);
  for (uint32_t p = 0; p < len; ++p) {
    if (rng() % 5 >= keep || (last_free && p + 1 == len)) {
      a.free(p, 0);
      free_page[p] = true;
    }
  }
}

// The search for free pages side by side against a plain one over the free pages, in regions
// of one, 11, 100 and 300 pages from nearly full to nearly free: with room to look at every
// block it finds the lowest stretch of the length asked for, else the longest one, first in
// address order, if that has the least length asked for, and whatever it finds is free pages
// from where they start; a short budget that covers the blocks the full search looked at finds
// the same and spends as much, and one that does not is spent to the last block.
TEST(BuddyAllocator, FreeStretchSearchMatchesAPlainSearch) {
  std::mt19937_64 rng(test::test_seed(33));
  for (uint32_t len : {1u, 11u, 100u, 300u}) {
    for (int round = 0; round < 16; ++round) {
      BuddyAllocator a(len, 512);
      std::vector<bool> free_page;
      ASSERT_NO_FATAL_FAILURE(free_at_random(a, len, rng, false, free_page));
      // The maximal stretches of free pages, lowest first.
      std::vector<std::pair<uint32_t, uint32_t>> stretches;
      for (uint32_t p = 0; p < len;) {
        if (!free_page[p]) {
          ++p;
          continue;
        }
        uint32_t e = p;
        while (e < len && free_page[e]) ++e;
        stretches.emplace_back(p, e - p);
        p = e;
      }
      for (uint32_t pages = 1; pages <= 9; ++pages) {
        for (uint32_t at_least = 1; at_least <= pages; ++at_least) {
          SCOPED_TRACE(fmt::format("{} pages, round {}, {} asked for, at least {}", len, round, pages, at_least));
          std::optional<uint32_t> want;
          uint32_t want_length = 0;
          for (const auto& [start, length] : stretches) {
            if (length >= pages) {
              want = start;
              want_length = length;
              break;
            }
          }
          if (!want) {
            for (const auto& [start, length] : stretches) {
              if (length >= at_least && length > want_length) {
                want = start;
                want_length = length;
              }
            }
          }
          uint32_t budget = len + 1;
          uint32_t length = 0;
          std::optional<uint32_t> got = a.find_free_stretch(pages, at_least, budget, length);
          // Stretches too short to be sure to hold a free block of the order searched for may
          // be passed over: one of 2^(m+1) - 1 pages always holds one of order m.
          const uint32_t m = static_cast<uint32_t>(std::bit_width(pages + 1)) - 2;
          if (!want || want_length >= pages || want_length >= (2u << m) - 1) {
            ASSERT_EQ(got, want);
            if (got && want_length >= pages) {
              EXPECT_GE(length, pages);
            }
            if (got && want_length < pages) {
              EXPECT_EQ(length, want_length);
            }
          }
          // Whether or not the plain search's answer must be the same, what is found must be a
          // stretch of free pages at least as long as asked, starting where those pages start.
          if (got) {
            EXPECT_GE(length, at_least);
            ASSERT_LE(uint64_t{*got} + length, len);
            for (uint32_t p = *got; p < *got + length; ++p) ASSERT_TRUE(free_page[p]) << p;
            EXPECT_TRUE(*got == 0 || !free_page[*got - 1]) << "the stretch starts where it starts";
          }
          // A region of `len` pages has fewer free blocks than that: the full search never runs
          // out of budget.
          ASSERT_GT(budget, 0u);
          const uint32_t visited = len + 1 - budget;
          const std::optional<uint32_t> full_got = got;
          const uint32_t full_length = length;
          const uint32_t short_start = static_cast<uint32_t>(rng() % 4);
          uint32_t short_budget = short_start;
          got = a.find_free_stretch(pages, at_least, short_budget, length);
          if (visited <= short_start) {
            EXPECT_EQ(got, full_got);
            if (got) {
              EXPECT_EQ(length, full_length);
            }
            EXPECT_EQ(short_budget, short_start - visited);
          } else {
            EXPECT_EQ(short_budget, 0u) << "a search cut short spends all its budget";
          }
          if (got) {
            EXPECT_GE(length, at_least);
            for (uint32_t p = *got; p < *got + length; ++p) ASSERT_TRUE(free_page[p]) << p;
            EXPECT_TRUE(*got == 0 || !free_page[*got - 1]) << "the stretch starts where it starts";
          }
        }
      }
    }
  }
}

// Where a free stretch ends, against a plain walk over the free pages, from every free page as
// the start, in regions of lengths that are not powers of two (their last blocks are small) and
// one that is, from nearly full to nearly free. Every length must show stretches of one and two
// pages and one that ends at the region's last page, so that a walk stopping short of the end
// of the region is caught.
TEST(BuddyAllocator, EndOfFreeStretchMatchesAPlainWalk) {
  std::mt19937_64 rng(test::test_seed(35));
  for (uint32_t len : {37u, 255u, 256u, 257u}) {
    SCOPED_TRACE(fmt::format("{} pages", len));
    bool saw_one = false, saw_two = false, saw_last = false;
    for (int round = 0; round < 24; ++round) {
      BuddyAllocator a(len, 512);
      std::vector<bool> free_page;
      // Every other round the last page is free, so that a stretch reaches the region's end.
      ASSERT_NO_FATAL_FAILURE(free_at_random(a, len, rng, round % 2 == 0, free_page));
      for (uint32_t p = 0; p < len; ++p) {
        if (!free_page[p]) continue;
        uint32_t want = p;
        while (want < len && free_page[want]) ++want;
        uint32_t from = p;
        while (from > 0 && free_page[from - 1]) --from;
        saw_one |= want - from == 1;
        saw_two |= want - from == 2;
        saw_last |= want == len;
        ASSERT_EQ(a.end_of_free_stretch(p), want) << "from page " << p << ", round " << round;
      }
    }
    EXPECT_TRUE(saw_one && saw_two && saw_last) << saw_one << saw_two << saw_last;
  }
}

// Above 45 free blocks of four pages, each alone between pages in use, lies one of sixteen.
// The search spends one unit of budget on each stretch it looks at: 32 of them reach only the
// short stretches, so it finds the lowest of those when four pages will do and nothing when
// eight are needed, while a budget of one more than the pages reaches the long stretch and has
// 46 spent; with no budget it looks at nothing.
TEST(BuddyAllocator, FreeStretchSearchStopsWhenItsBudgetIsSpent) {
  constexpr uint32_t LEN = 400;
  constexpr uint32_t SHORT_STRETCHES = 45;
  constexpr uint32_t LONG_START = 368;
  BuddyAllocator a(LEN, LEN);
  for (uint32_t p = 0; p < LEN; ++p) ASSERT_EQ(a.alloc_lowest(0), p);
  for (uint32_t i = 0; i < SHORT_STRETCHES; ++i) {
    for (uint32_t p = 8 * i; p < 8 * i + 4; ++p) a.free(p, 0);
  }
  for (uint32_t p = LONG_START; p < LONG_START + 16; ++p) a.free(p, 0);
  ASSERT_EQ(a.free_blocks(2), SHORT_STRETCHES);
  ASSERT_EQ(a.free_blocks(4), 1u);

  struct Case {
    const char* name;
    uint32_t budget;
    uint32_t at_least;
    std::optional<uint32_t> want;
    uint32_t want_length;
    uint32_t want_budget_left;
  };
  const Case cases[] = {
      {"a budget of 32 takes the lowest short stretch", 32, 2, 0u, 4, 0},
      {"a budget of 32 finds no stretch long enough", 32, 8, std::nullopt, 0, 0},
      {"a budget of 45 still misses the long stretch", SHORT_STRETCHES, 8, std::nullopt, 0, 0},
      {"a budget of 46 reaches the long stretch", SHORT_STRETCHES + 1, 8, LONG_START, 16, 0},
      {"a budget of one more than the pages finds the long stretch", LEN + 1, 2, LONG_START, 16,
       LEN + 1 - (SHORT_STRETCHES + 1)},
      {"no budget looks at nothing", 0, 2, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t budget = c.budget;
    uint32_t length = 99;
    EXPECT_EQ(a.find_free_stretch(8, c.at_least, budget, length), c.want);
    EXPECT_EQ(budget, c.want_budget_left);
    EXPECT_EQ(length, c.want_length);
  }
}

TEST(BuddyAllocator, RecordAllocSplitsAroundARunAndRefusesTakenPages) {
  BuddyAllocator a(11, 16);
  EXPECT_TRUE(a.record_alloc_inner(3, 0));
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 2}, {0, 10}, {1, 0}, {1, 4}, {2, 1}}));
  std::vector<uint8_t> before = a.to_bytes();
  struct Case {
    uint32_t index;
    uint8_t order;
  };
  for (Case c : {Case{3, 0}, Case{1, 1}, Case{0, 2}, Case{0, 3}, Case{11, 0}, Case{0, 5}, Case{3, 2}}) {
    EXPECT_FALSE(a.record_alloc_inner(c.index, c.order)) << c.index << "/" << int(c.order);
    EXPECT_EQ(a.to_bytes(), before);
  }
}

TEST(BuddyAllocator, GrowingAndShrinkingBackRestoresTheBlocks) {
  BuddyAllocator a(11, 16);
  a.resize(16);
  EXPECT_EQ(free_blocks(a), (Blocks{{4, 0}}));
  a.resize(11);
  EXPECT_EQ(a.to_bytes(), BuddyAllocator(11, 16).to_bytes());
  // Growth merges new pages with free pages below the old end.
  BuddyAllocator b(5, 16);
  ASSERT_EQ(b.alloc(0), 4u);
  b.resize(12);
  EXPECT_EQ(free_blocks(b), (Blocks{{0, 5}, {1, 3}, {2, 0}, {2, 2}}));
}

TEST(BuddyAllocator, TrailingFreePages) {
  BuddyAllocator a(16, 16);
  a.record_alloc(15, 0);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
  BuddyAllocator b(16, 16);
  b.record_alloc(11, 0);
  EXPECT_EQ(b.trailing_free_pages(), 4u);
  b.record_alloc(0, 0);
  EXPECT_EQ(b.trailing_free_pages(), 4u);
}

TEST(BuddyAllocator, FreeingARunThatIsNotAllocatedIsCaught) {
  BuddyAllocator a(16, 16);
  ASSERT_EQ(a.alloc(0), 0u);
  EXPECT_FALSE(a.is_allocated(1, 0));   // free block of its own
  EXPECT_FALSE(a.is_allocated(4, 0));   // inside a larger free block
  EXPECT_FALSE(a.is_allocated(0, 1));   // half of it is free
  EXPECT_FALSE(a.is_allocated(16, 0));  // outside the allocator
  EXPECT_TRUE(a.is_allocated(0, 0));
  EXPECT_DEATH(a.free(1, 0), "freeing a run that is not allocated");
  EXPECT_DEATH(a.free(0, 1), "freeing a run that is not allocated");
  a.free(0, 0);
  EXPECT_DEATH(a.free(0, 0), "freeing a run that is not allocated");
}

TEST(BuddyAllocator, MalformedStoredFormsAreRefused) {
  BuddyAllocator source(11, 16);
  const std::vector<uint8_t> good = source.to_bytes();
  auto with = [&](auto change) { return testing::altered(good, change); };
  const testing::MalformedCase cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 7), "shorter than 8 bytes"},
      {"order 21", with([](auto& b) { b[0] = 21; }), "order 21 exceeds 20"},
      {"no pages", with([](auto& b) { store_u32(b, 4, 0); }), "no pages"},
      {"table cut", std::vector<uint8_t>(good.begin(), good.begin() + 20), "order table"},
      {"end before start", with([](auto& b) { store_u32(b, 8, 10); }), "invalid end offset"},
      {"end beyond", with([](auto& b) { store_u32(b, 24, 121); }), "invalid end offset"},
      {"trailing", with([](auto& b) { b.push_back(0); }), "trailing bytes"},
      {"length mismatch", with([](auto& b) { store_u32(b, 4, 12); }), "bits for 12 pages"},
      // Page 0 free at order 0 while [0, 8) is free at order 3: one page handed out twice.
      {"overlap", with([](auto& b) { b[40] = 0xFE; }), "lies inside free block 0 of order 3"},
      {"bitmap damage", with([](auto& b) { store_u32(b, 28, 0); }), "free map of order 0: bitmap height 0"},
  };
  testing::expect_all_refused(cases, BuddyAllocator::from_bytes);
  // Two free buddies side by side must have been merged.
  BuddyAllocator split(16, 16);
  ASSERT_TRUE(split.record_alloc_inner(0, 0));  // leaves 1 | 2-3 | 4-7 | 8-15 free
  std::vector<uint8_t> b = split.to_bytes();
  // Clear bit 0 of order 0 (page 0) without merging it with free page 1.
  size_t order0_leaf_word = 8 + 4 * 5 + 4 + 4 + 4;
  b[order0_leaf_word] &= 0xFE;
  DecodeResult<BuddyAllocator> r = BuddyAllocator::from_bytes(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("were not merged"), std::string::npos) << r.error();
}

// A naive model: one flag per page and the list of handed-out runs.
struct Model {
  uint32_t len;
  std::vector<bool> used;
  std::map<uint32_t, uint8_t> runs;  // first page -> order

  bool run_free(uint64_t first, uint8_t order) const {
    if (first + (uint64_t{1} << order) > len) return false;
    for (uint64_t p = first; p < first + (uint64_t{1} << order); ++p) {
      if (used[p]) return false;
    }
    return true;
  }
  std::optional<uint32_t> highest_free_run(uint8_t order) const {
    for (uint64_t first = len >> order << order; first >= (uint64_t{1} << order);) {
      first -= uint64_t{1} << order;
      if (run_free(first, order)) return static_cast<uint32_t>(first);
    }
    return std::nullopt;
  }
  std::optional<uint32_t> lowest_free_run(uint8_t order) const {
    for (uint64_t first = 0; first + (uint64_t{1} << order) <= len; first += uint64_t{1} << order) {
      if (run_free(first, order)) return static_cast<uint32_t>(first);
    }
    return std::nullopt;
  }
  void take(uint32_t first, uint8_t order) {
    for (uint64_t p = first; p < first + (uint64_t{1} << order); ++p) used[p] = true;
    runs[first] = order;
  }
  void give_back(uint32_t first) {
    uint8_t order = runs.at(first);
    for (uint64_t p = first; p < first + (uint64_t{1} << order); ++p) used[p] = false;
    runs.erase(first);
  }
  uint32_t free_count() const {
    uint32_t n = 0;
    for (uint32_t p = 0; p < len; ++p) n += used[p] ? 0 : 1;
    return n;
  }
  uint32_t trailing_free() const {
    uint32_t n = 0;
    for (uint32_t p = len; p-- > 0 && !used[p];) ++n;
    return n;
  }
  uint32_t end_of_use() const {
    if (runs.empty()) return 0;
    auto last = std::prev(runs.end());
    return last->first + (uint32_t{1} << last->second);
  }
};

void run_against_model(uint32_t capacity, uint64_t seed, uint64_t steps) {
  std::mt19937_64 rng(seed);
  uint32_t len = 1 + static_cast<uint32_t>(rng() % capacity);
  BuddyAllocator a(len, capacity);
  Model m{len, std::vector<bool>(capacity, false), {}};
  const uint8_t max_order = a.max_order();
  for (uint64_t step = 0; step < steps; ++step) {
    uint64_t op = rng() % 100;
    // Small orders dominate, as with B-tree pages; large ones still appear.
    uint8_t order = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % (max_order + 2) : rng() % 3);
    if (op < 35) {
      std::optional<uint32_t> got = a.alloc(order);
      if (order > max_order) {
        ASSERT_FALSE(got.has_value());
      } else if (got) {
        uint64_t first = uint64_t{*got} << order;
        ASSERT_TRUE(m.run_free(first, order)) << "step " << step << ": overlap at " << first;
        m.take(static_cast<uint32_t>(first), order);
      } else {
        ASSERT_EQ(m.lowest_free_run(order), std::nullopt) << "step " << step << ": missed a free run";
      }
    } else if (op < 55) {
      const bool highest = op >= 48;
      std::optional<uint32_t> got = highest ? a.alloc_highest_in_block_of(order, order) : a.alloc_lowest(order);
      std::optional<uint32_t> want =
          order > max_order ? std::nullopt : highest ? m.highest_free_run(order) : m.lowest_free_run(order);
      ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step;
      if (got) {
        ASSERT_EQ(uint64_t{*got} << order, *want) << "step " << step;
        m.take(*want, order);
      }
    } else if (op < 90) {
      if (m.runs.empty()) continue;
      auto it = m.runs.begin();
      std::advance(it, rng() % m.runs.size());
      uint32_t first = it->first;
      uint8_t run_order = it->second;
      ASSERT_TRUE(a.is_allocated(first >> run_order, run_order));
      uint8_t merged = a.free(first >> run_order, run_order);
      ASSERT_GE(merged, run_order);
      m.give_back(first);
    } else {
      // Resize within what the region may hold, never cutting off a page in use.
      uint32_t low = std::max<uint32_t>(1, m.end_of_use());
      uint32_t new_len = low + static_cast<uint32_t>(rng() % (capacity - low + 1));
      a.resize(new_len);
      m.len = new_len;
    }
    ASSERT_EQ(a.len(), m.len);
    ASSERT_EQ(a.count_free_pages(), m.free_count()) << "step " << step;
    for (uint8_t k = 0; k <= max_order; ++k) {
      ASSERT_EQ(a.free_blocks(k), a.free_map(k).count_unset()) << "step " << step << ", order " << int(k);
    }
    ASSERT_EQ(a.trailing_free_pages(), m.trailing_free()) << "step " << step;
    if (step % 997 == 0) {
      DecodeResult<BuddyAllocator> back = BuddyAllocator::from_bytes(a.to_bytes());
      ASSERT_TRUE(back.has_value()) << back.error();
      ASSERT_EQ(back->to_bytes(), a.to_bytes());
      ASSERT_EQ(back->fingerprint(), a.fingerprint());
      ASSERT_EQ(back->count_free_pages(), a.count_free_pages());
    }
  }
}

TEST(BuddyAllocator, AgreesWithANaivePageModel) {
  uint64_t scale = test::test_scale();
  uint64_t seed = test::test_seed(2026);
  // 100,000 steps in all, over region sizes that exercise shallow and deep free maps.
  run_against_model(64, seed, 20000 * scale);
  run_against_model(1000, seed + 1, 40000 * scale);
  run_against_model(4096, seed + 2, 40000 * scale);
}

}  // namespace
}  // namespace kelb
