#include "kelb/tree_store/page_store/bitmap.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/malformed_bytes.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

std::vector<uint32_t> level_lengths(const HierarchicalBitmap& b) {
  std::vector<uint32_t> out;
  for (const BitmapLevel& l : b.levels()) out.push_back(l.len);
  return out;
}

// Checks every invariant of a bitmap from outside: tail bits are 1, parents summarise children,
// and the root fits one word.
void expect_consistent(const HierarchicalBitmap& b) {
  const auto& levels = b.levels();
  ASSERT_LE(levels.front().len, 64u);
  for (size_t l = 0; l < levels.size(); ++l) {
    const BitmapLevel& level = levels[l];
    ASSERT_GE(level.words.size(), level.used_words());
    for (uint64_t bit = level.len; bit < level.words.size() * 64; ++bit) {
      ASSERT_TRUE((level.words[bit / 64] >> (bit % 64)) & 1) << "level " << l << " bit " << bit;
    }
    if (l + 1 < levels.size()) {
      ASSERT_EQ(level.len, (levels[l + 1].len + 63) / 64);
      for (uint32_t j = 0; j < level.len; ++j) {
        ASSERT_EQ(level.get(j), levels[l + 1].words[j] == ~uint64_t{0}) << "level " << l << " bit " << j;
      }
    }
  }
}

TEST(HierarchicalBitmap, HeightFollowsLengthAndCapacity) {
  struct Case {
    uint32_t len, capacity;
    std::vector<uint32_t> levels;
  };
  const Case cases[] = {
      {1000, 1u << 20, {1, 1, 16, 1000}},
      {65, 65, {2, 65}},
      {4097, 4097, {2, 65, 4097}},
      {0, 16, {0}},
      {64, 64, {64}},
      {0, 1u << 20, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    HierarchicalBitmap b(c.len, c.capacity);
    EXPECT_EQ(level_lengths(b), c.levels) << c.len << "/" << c.capacity;
    EXPECT_EQ(b.len(), c.len);
    EXPECT_FALSE(b.find_first_unset().has_value());
    expect_consistent(b);
  }
}

TEST(HierarchicalBitmap, StoredFormsOfSmallAndRegionIndexBitmaps) {
  EXPECT_EQ(HierarchicalBitmap(0, 16).to_bytes(),
            (std::vector<uint8_t>{1, 0, 0, 0, 0x0C, 0, 0, 0, 0, 0, 0, 0}));
  HierarchicalBitmap index(1000, 1u << 20);
  std::vector<uint8_t> bytes = index.to_bytes();
  ASSERT_EQ(bytes.size(), 188u);
  EXPECT_EQ(index.stored_size(), 188u);
  // Height 4, then the level end offsets: 1, 1 and 16 bits take one word each, 1000 bits 16.
  EXPECT_EQ(load_u32(bytes, 0), 4u);
  EXPECT_EQ(load_u32(bytes, 4), 32u);
  EXPECT_EQ(load_u32(bytes, 8), 44u);
  EXPECT_EQ(load_u32(bytes, 12), 56u);
  EXPECT_EQ(load_u32(bytes, 16), 188u);
  // The leaf's last word keeps its bits beyond 1000 set.
  EXPECT_EQ(load_u64(bytes, 180), ~uint64_t{0});
}

TEST(HierarchicalBitmap, FindFirstUnsetTracksSetAndClear) {
  HierarchicalBitmap b(1000, 1u << 20);
  b.clear(70);
  b.clear(5);
  EXPECT_EQ(b.find_first_unset(), 5u);
  b.set(5);
  EXPECT_EQ(b.find_first_unset(), 70u);
  b.set(70);
  EXPECT_EQ(b.find_first_unset(), std::nullopt);
  b.clear(999);
  EXPECT_EQ(b.find_first_unset(), 999u);
  expect_consistent(b);
}

TEST(HierarchicalBitmap, FindLastUnsetFindsTheHighestClearBit) {
  struct Case {
    const char* name;
    uint32_t len;
    std::vector<uint32_t> cleared;
    std::optional<uint32_t> last;
  };
  const Case cases[] = {
      {"all set", 1000, {}, std::nullopt},
      {"one word", 40, {3, 17}, 17u},
      {"last bit of the length", 1000, {5, 999}, 999u},
      {"across words and levels", 100000, {70, 64 * 64 + 1, 5}, 64u * 64 + 1},
      {"bit 0 only", 4097, {0}, 0u},
      {"no bits", 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    HierarchicalBitmap b(c.len, 1u << 20);
    for (uint32_t i : c.cleared) b.clear(i);
    EXPECT_EQ(b.find_last_unset(), c.last) << c.name;
  }
  // It follows set and clear, and the bits past the length (all 1) never count.
  HierarchicalBitmap b(130, 1u << 20);
  b.clear(129);
  b.clear(64);
  EXPECT_EQ(b.find_last_unset(), 129u);
  b.set(129);
  EXPECT_EQ(b.find_last_unset(), 64u);
  b.set(64);
  b.clear(3);
  b.resize(64);
  EXPECT_EQ(b.find_last_unset(), 3u);
  b.resize(130);
  EXPECT_EQ(b.find_last_unset(), 3u);
  expect_consistent(b);
}

// The capacities a bitmap of `len` bits is made with in the tests of the bounded search: its
// own length, which gives its natural height (the height of the small regions' free maps), and
// larger ones that pad it with summary levels, one height each.
std::vector<uint32_t> capacities_for(uint32_t len) {
  std::vector<uint32_t> out;
  std::vector<uint32_t> heights;
  for (uint32_t capacity : {len, 64u, 4096u, 1u << 18, 1u << 20}) {
    if (capacity < len) continue;
    const uint32_t height = HierarchicalBitmap(len, capacity).height();
    if (std::find(heights.begin(), heights.end(), height) != heights.end()) continue;
    heights.push_back(height);
    out.push_back(capacity);
  }
  return out;
}

// Flips three bits of `b` and of its model `clear`, some of them in a cluster around a random
// place, which it returns.
uint32_t flip_a_few(HierarchicalBitmap& b, std::vector<bool>& clear, std::mt19937_64& rng) {
  const auto len = static_cast<uint32_t>(clear.size());
  const uint32_t around = static_cast<uint32_t>(rng() % len);
  for (int i = 0; i < 3; ++i) {
    const uint64_t near = std::min<uint64_t>(len - 1, around + rng() % 70);
    const uint32_t at = static_cast<uint32_t>(rng() % 2 == 0 ? rng() % len : near);
    if (clear[at]) {
      b.set(at);
    } else {
      b.clear(at);
    }
    clear[at] = !clear[at];
  }
  return around;
}

// The highest clear bit below a bound, against a plain search, in bitmaps of one to four levels:
// the bound cuts words and summary words at every place, and clear bits sit just above it, so
// that a summary bit on the bound's path covers no clear bit below it.
TEST(HierarchicalBitmap, FindLastUnsetBelowFindsTheHighestClearBitUnderTheBound) {
  std::mt19937_64 rng(test::test_seed(29));
  for (uint32_t len : {1u, 40u, 63u, 64u, 65u, 4096u, 4097u, 300000u}) {
    for (uint32_t capacity : capacities_for(len)) {
      HierarchicalBitmap b(len, capacity);
      SCOPED_TRACE(fmt::format("{} bits, height {}", len, b.height()));
      std::vector<bool> clear(len, false);
      for (int round = 0; round < 40; ++round) {
        const uint32_t around = flip_a_few(b, clear, rng);
        std::vector<uint32_t> ends = {0, 1, len, len + 5, around, around + 1,
                                      static_cast<uint32_t>(rng() % (len + 1))};
        const uint32_t word_start = around / 64 * 64;
        for (uint32_t e = word_start; e < std::min<uint32_t>(len, word_start + 130); e += 7) {
          ends.push_back(e);
        }
        for (uint32_t end : ends) {
          std::optional<uint32_t> want;
          for (uint32_t i = std::min(end, len); i-- > 0;) {
            if (clear[i]) {
              want = i;
              break;
            }
          }
          ASSERT_EQ(b.find_last_unset_below(end), want) << "below " << end;
        }
      }
    }
  }
}

// The search from a start against a plain one, at every height a bitmap of each length can
// have: clear bits scattered and clustered, starts at, just past and between them, at word and
// summary edges, and past the length. A lone clear bit in a partial last word is found from
// every start up to it and from none after it.
TEST(HierarchicalBitmap, FindFirstUnsetFromFindsTheLowestClearBitAtOrAboveTheStart) {
  std::mt19937_64 rng(test::test_seed(37));
  for (uint32_t len : {1u, 40u, 63u, 64u, 65u, 4096u, 4097u, 300000u}) {
    for (uint32_t capacity : capacities_for(len)) {
      HierarchicalBitmap b(len, capacity);
      SCOPED_TRACE(fmt::format("{} bits, height {}", len, b.height()));
      std::vector<bool> clear(len, false);
      for (int round = 0; round < 40; ++round) {
        const uint32_t around = flip_a_few(b, clear, rng);
        std::vector<uint32_t> starts = {0, 1, len - 1, len, len + 5, around, around + 1,
                                        static_cast<uint32_t>(rng() % (len + 1))};
        const uint32_t word_start = around / 64 * 64;
        for (uint32_t s = word_start; s < std::min<uint32_t>(len, word_start + 130); s += 7) starts.push_back(s);
        for (uint32_t s : {63u, 64u, 4095u, 4096u, 262143u, 262144u}) starts.push_back(s);
        for (uint32_t start : starts) {
          std::optional<uint32_t> want;
          for (uint32_t i = start; i < len; ++i) {
            if (clear[i]) {
              want = i;
              break;
            }
          }
          ASSERT_EQ(b.find_first_unset_from(start), want) << "from " << start;
        }
      }
    }
  }
  for (uint32_t len : {40u, 100u, 4097u, 300000u}) {
    for (uint32_t capacity : capacities_for(len)) {
      HierarchicalBitmap b(len, capacity);
      b.clear(len - 1);
      for (uint32_t start : {0u, len / 2, (len - 1) / 64 * 64, len - 1}) {
        EXPECT_EQ(b.find_first_unset_from(start), len - 1) << len << " bits from " << start;
      }
      EXPECT_EQ(b.find_first_unset_from(len), std::nullopt) << len << " bits";
    }
  }
}

// A lone clear bit at the end of a level whose length is not a multiple of 64, so that it lies
// in a partial last word and so does its summary bit at every level above: found when it is the
// last bit below the bound, and not when the bound is at it, at every height.
TEST(HierarchicalBitmap, FindLastUnsetBelowFindsTheLastBitOfAPartialWord) {
  struct Case {
    const char* name;
    uint32_t len;
    std::vector<uint32_t> cleared;
    uint32_t end;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"the last of 40 bits", 40, {39}, 40, 39u},
      {"the bound at the last of 40 bits", 40, {39}, 39, std::nullopt},
      {"the last of 100 bits", 100, {99}, 100, 99u},
      {"the last of 100 bits, the bound past the length", 100, {99}, 107, 99u},
      {"the bound at the last of 100 bits", 100, {99}, 99, std::nullopt},
      {"inside the partial word of 100 bits", 100, {70, 99}, 71, 70u},
      {"the last of 4097 bits", 4097, {4096}, 4097, 4096u},
      {"the bound at the last of 4097 bits", 4097, {4096}, 4096, std::nullopt},
      {"the bit before the last of 4097", 4097, {4095, 4096}, 4096, 4095u},
      {"the last of 300000 bits", 300000, {299999}, 300000, 299999u},
      {"the bound at the last of 300000 bits", 300000, {299999}, 299999, std::nullopt},
      {"the last word's first bit, 300000 bits", 300000, {299968, 299999}, 299999, 299968u},
  };
  for (const Case& c : cases) {
    for (uint32_t capacity : capacities_for(c.len)) {
      HierarchicalBitmap b(c.len, capacity);
      for (uint32_t i : c.cleared) b.clear(i);
      EXPECT_EQ(b.find_last_unset_below(c.end), c.want) << c.name << ", height " << b.height();
    }
  }
}

TEST(HierarchicalBitmap, SummaryBitsFollowTheirWords) {
  HierarchicalBitmap b(4097, 4097);
  b.clear(130);  // word 2 of the leaf, word 0 of the middle level
  EXPECT_FALSE(b.levels()[1].get(2));
  EXPECT_FALSE(b.levels()[0].get(0));
  b.set(130);  // the last clear bit of its word: every ancestor becomes full again
  EXPECT_TRUE(b.levels()[1].get(2));
  EXPECT_TRUE(b.levels()[0].get(0));
  b.clear(4096);
  EXPECT_FALSE(b.levels()[1].get(64));
  EXPECT_FALSE(b.levels()[0].get(1));
  EXPECT_EQ(b.find_first_unset(), 4096u);
  expect_consistent(b);
}

TEST(HierarchicalBitmap, ResizeKeepsHeightAndSurplusWordsDoNotChangeTheFingerprint) {
  HierarchicalBitmap grown(10, 1u << 20);
  grown.clear(3);
  grown.resize(5000);
  EXPECT_EQ(grown.height(), 4u);
  EXPECT_EQ(grown.find_first_unset(), 3u);
  grown.clear(4999);
  grown.set(4999);
  grown.resize(10);
  expect_consistent(grown);
  EXPECT_GT(grown.levels().back().words.size(), 1u);  // words never shrink

  HierarchicalBitmap fresh(10, 1u << 20);
  fresh.clear(3);
  EXPECT_EQ(fresh.fingerprint(), grown.fingerprint());
  EXPECT_EQ(fresh.to_bytes(), grown.to_bytes());
  fresh.clear(4);
  EXPECT_NE(fresh.fingerprint(), grown.fingerprint());
  // An empty bitmap hashes to nothing at all.
  EXPECT_EQ(HierarchicalBitmap(0, 16).fingerprint(), Fingerprint{0});
}

TEST(HierarchicalBitmap, ShrinkingOverAClearBitIsAFault) {
  HierarchicalBitmap b(100, 100);
  b.clear(90);
  EXPECT_DEATH(b.resize(50), "shrinking a bitmap over clear bits");
}

TEST(HierarchicalBitmap, RoundTripsThroughItsStoredForm) {
  std::mt19937_64 rng(test::test_seed(17));
  for (uint32_t len : {0u, 1u, 63u, 64u, 65u, 1000u, 4097u, 70000u}) {
    HierarchicalBitmap b(len, 1u << 20);
    for (uint32_t i = 0; i < len / 3; ++i) b.clear(static_cast<uint32_t>(rng() % len));
    DecodeResult<HierarchicalBitmap> back = HierarchicalBitmap::from_bytes(b.to_bytes());
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->to_bytes(), b.to_bytes());
    EXPECT_EQ(back->find_first_unset(), b.find_first_unset());
    EXPECT_EQ(back->fingerprint(), b.fingerprint());
  }
}

TEST(HierarchicalBitmap, MalformedStoredFormsAreRefused) {
  HierarchicalBitmap two_levels(65, 65);
  two_levels.clear(64);
  const std::vector<uint8_t> good = two_levels.to_bytes();
  // 4 height, 8 end offsets, level 0 at 12 (len 2, one word), level 1 at 24 (len 65, two words).
  ASSERT_EQ(good.size(), 44u);
  ASSERT_TRUE(HierarchicalBitmap::from_bytes(good).has_value());
  auto with = [&](auto change) { return testing::altered(good, change); };
  const testing::MalformedCase cases[] = {
      {"empty", {}, "shorter than its header"},
      {"height 0", with([](auto& b) { store_u32(b, 0, 0); }), "height 0"},
      {"height 7", with([](auto& b) { store_u32(b, 0, 7); }), "height 7"},
      {"table cut", std::vector<uint8_t>(good.begin(), good.begin() + 8), "level table"},
      {"end beyond record", with([](auto& b) { store_u32(b, 8, 45); }), "invalid end offset"},
      {"end before start", with([](auto& b) { store_u32(b, 4, 13); }), "invalid end offset"},
      {"partial word", with([](auto& b) { store_u32(b, 4, 23); }), "partial word"},
      {"too few words", with([](auto& b) { store_u32(b, 24, 200); }), "words for 200 bits"},
      {"clear tail bit", with([](auto& b) { b[24 + 4 + 8 + 1] = 0; }), "beyond its length"},
      {"trailing bytes", with([](auto& b) { b.push_back(0); }), "trailing bytes"},
      {"parent disagrees", with([](auto& b) { b[16] = 0xFF; }), "disagrees with its child"},
      {"wrong parent length", with([](auto& b) { store_u32(b, 12, 1); b[16] = 0xFF; }),
       "has 1 bits for a child of 65"},
  };
  testing::expect_all_refused(cases, HierarchicalBitmap::from_bytes);
  // A root above one word cannot be searched: refused even when levels are otherwise sound.
  std::vector<uint8_t> one_level = {1, 0, 0, 0};
  put_u32(one_level, 4 + 4 + 4 + 16);
  put_u32(one_level, 65);
  put_u64(one_level, ~uint64_t{0});
  put_u64(one_level, ~uint64_t{0});
  DecodeResult<HierarchicalBitmap> r = HierarchicalBitmap::from_bytes(one_level);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("more than 64 bits"), std::string::npos) << r.error();
}

TEST(HierarchicalBitmap, RandomDamageNeverYieldsABrokenBitmap) {
  std::mt19937_64 rng(test::test_seed(99));
  HierarchicalBitmap source(5000, 1u << 20);
  for (int i = 0; i < 300; ++i) source.clear(static_cast<uint32_t>(rng() % 5000));
  const std::vector<uint8_t> good = source.to_bytes();
  uint64_t rounds = 3000 * test::test_scale();
  uint64_t accepted = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    std::vector<uint8_t> b = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: b[rng() % std::min<size_t>(b.size(), 24)] = static_cast<uint8_t>(rng()); break;
        default: b.resize(rng() % (b.size() + 1)); break;
      }
      if (b.empty()) break;
    }
    DecodeResult<HierarchicalBitmap> r = HierarchicalBitmap::from_bytes(b);
    if (r.has_value()) {
      ++accepted;
      expect_consistent(*r);
      if (std::optional<uint32_t> f = r->find_first_unset()) {
        EXPECT_FALSE(r->get(*f));
      }
    }
  }
  // Flipping a clear leaf bit to set (and its summaries) is still a valid bitmap; most damage is not.
  EXPECT_LT(accepted, rounds);
}

}  // namespace
}  // namespace kelb
