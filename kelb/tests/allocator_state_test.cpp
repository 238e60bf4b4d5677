#include "kelb/tree_store/page_store/allocator_state.hpp"

#include "kelb/tree_store/btree.hpp"

#include <random>

#include <gtest/gtest.h>

#include "support/allocator_state_standin.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

// Region allocators with the file growth of the page store, minus the file: enough for the
// stand-in table to allocate and free real runs while the state is being stored.
struct GrowingState {
  DatabaseLayout layout;
  RegionAllocators allocators;
  int growths = 0;

  explicit GrowingState(DatabaseLayout l) : layout(l), allocators(RegionAllocators::for_layout(l)) {}

  // A record takes one run of up to four pages (a tree would spread a larger value further).
  Result<PageNumber> allocate(uint64_t bytes) {
    // Orders above 2 are cut to 2, so a large record gets fewer pages than its bytes need. That is
    // enough here, since this struct keeps no page contents and only the change in the allocators
    // matters.
    uint8_t order = std::min<uint8_t>(order_for_bytes(bytes, layout.page_size()), 2);
    std::optional<RegionRun> run = allocators.allocate(order, false);
    if (!run) {
      // The growth is sized by the order that failed, so one growth must be enough for the second
      // try. The allocators have to be resized to the new layout before that try, and a region
      // added here makes sizes measured earlier out of date.
      layout = grown_layout(layout, order);
      allocators.resize(layout);
      ++growths;
      run = allocators.allocate(order, false);
    }
    KELB_ASSERT(run.has_value());
    return PageNumber(run->region, run->index, order);
  }
  void free(PageNumber p) { allocators.free(p); }

  // Both callbacks hold a pointer to this object, so it must outlive the table and stay at the
  // same address while the table is in use.
  test::AllocatorStateStandIn table() {
    return test::AllocatorStateStandIn([this](uint64_t b) { return allocate(b); },
                                       [this](PageNumber p) { free(p); });
  }
};

// The commit's loop: placeholders, then in place, until the state fits its records.
int save(test::AllocatorStateStandIn& table, GrowingState& s, uint64_t txn) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    // The sizes are measured afresh on each attempt, because the placeholders of the attempt
    // before may have grown the layout. Measuring once before the loop would repeat the same
    // misfit.
    AllocatorStateSizes sizes = measure_allocator_state(s.allocators);
    uint32_t n = write_allocator_state_placeholders(table, sizes, txn).value();
    // False means that the state no longer fits the n records, which is an ordinary answer and not
    // an error. The table is then emptied, so that the next attempt starts without records of the
    // wrong size.
    if (write_allocator_state_in_place(table, s.allocators, n).value()) return attempt;
    table.clear();
  }
  ADD_FAILURE() << "the allocator state never fitted its records";
  return 0;
}

// A trailing count of 0 means no trailing region at all, not an empty one. For example, (16, 1, 4)
// gives one full region of 16 pages and a trailing one of 4, while (16, 0, 7) gives a single
// region of 7.
DatabaseLayout small_pages(uint32_t full_pages, uint32_t full_regions, uint32_t trailing) {
  std::optional<RegionLayout> t;
  if (trailing) t = RegionLayout{trailing, 0, 64};
  return DatabaseLayout(RegionLayout{full_pages, 0, 64}, full_regions, t);
}

// An error of another kind yields its full text, so a comparison with the expected message fails
// and shows what came instead.
std::string corrupted_text(const StorageError& e) {
  const auto* c = e.get_if<StorageError::Corrupted>();
  return c ? c->message : e.to_string();
}

TEST(AllocatorStateKey, BytesAndOrder) {
  // The region number follows the tag with its lowest byte first: 256 is 0x00000100 and so gives
  // 0, 1, 0, 0.
  EXPECT_EQ(AllocatorStateKey::of_region(2).to_bytes(), (std::array<uint8_t, 5>{3, 2, 0, 0, 0}));
  EXPECT_EQ(AllocatorStateKey::of_region(256).to_bytes(), (std::array<uint8_t, 5>{3, 0, 1, 0, 0}));
  EXPECT_EQ(AllocatorStateKey::tracker().to_bytes(), (std::array<uint8_t, 5>{4, 0, 0, 0, 0}));
  EXPECT_EQ(AllocatorStateKey::transaction_id().to_bytes(), (std::array<uint8_t, 5>{5, 0, 0, 0, 0}));
  // Region 2 sorts before region 256 although its bytes sort after.
  std::vector<AllocatorStateKey> keys = {AllocatorStateKey::transaction_id(), AllocatorStateKey::of_region(256),
                                         AllocatorStateKey::tracker(), AllocatorStateKey::of_region(2)};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<AllocatorStateKey>{AllocatorStateKey::of_region(2), AllocatorStateKey::of_region(256),
                                                  AllocatorStateKey::tracker(), AllocatorStateKey::transaction_id()}));
  auto b2 = AllocatorStateKey::of_region(2).to_bytes();
  auto b256 = AllocatorStateKey::of_region(256).to_bytes();
  // These calls take the encoded keys, so the comparison has to decode the region number. Byte by
  // byte, the 2 against the 0 after the tag would put region 2 last.
  EXPECT_LT(compare_allocator_state_keys(b2, b256), 0);
  EXPECT_GT(compare_allocator_state_keys(b256, b2), 0);
  EXPECT_EQ(compare_allocator_state_keys(b2, b2), 0);
  EXPECT_EQ(AllocatorStateKey::from_bytes(b256).value(), AllocatorStateKey::of_region(256));
}

TEST(AllocatorStateKey, DecodesEveryTag) {
  using K = AllocatorStateKey;
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<K> expected;  // none: malformed
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0}, K::legacy()},
      {{1, 0, 0, 0, 0}, K::legacy()},
      {{2, 9, 9, 9, 9}, K::legacy()},
      {{3, 1, 0, 0, 0}, K::of_region(1)},
      {{3, 0xFF, 0xFF, 0xFF, 0xFF}, K::of_region(UINT32_MAX)},
      {{4, 7, 0, 0, 1}, K::tracker()},      // bytes 1-4 of tags 4 and 5 are not read
      {{5, 1, 2, 3, 4}, K::transaction_id()},
      {{3, 1, 0, 0}, std::nullopt},          // a region key must be five bytes
      {{3, 1, 0, 0, 0, 0}, std::nullopt},
      {{6, 0, 0, 0, 0}, std::nullopt},
      {{0xFF, 0, 0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // Each input goes through both decoders, which must agree: from_bytes answers a malformed key
    // with an empty optional, from_guard with an error that carries a message.
    auto key = K::from_bytes(c.bytes);
    auto guarded = K::from_guard(AccessGuard::owned(c.bytes));
    if (c.expected) {
      ASSERT_TRUE(key.has_value());
      // Kind and region are compared separately, so the ignored bytes of {4, 7, 0, 0, 1} must not
      // turn up in the region field.
      EXPECT_EQ(key->kind, c.expected->kind);
      EXPECT_EQ(key->region, c.expected->region);
      ASSERT_TRUE(guarded.has_value());
      EXPECT_EQ(guarded->kind, c.expected->kind);
      EXPECT_EQ(guarded->region, c.expected->region);
    } else {
      EXPECT_FALSE(key.has_value());
      ASSERT_FALSE(guarded.has_value());
      // A search with rfind from position 0 can only match at the start, so this checks the prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(corrupted_text(guarded.error()).rfind("Malformed allocator state key: ", 0), 0u)
          << corrupted_text(guarded.error());
    }
  }
  // The legacy key is written with tag 0 and nothing else.
  EXPECT_EQ(K::legacy().to_bytes(), (std::array<uint8_t, 5>{0, 0, 0, 0, 0}));
}

TEST(AllocatorStateKey, LegacyTagsCompareEqualAndSortFirst) {
  using K = AllocatorStateKey;
  const std::vector<uint8_t> legacy0 = {0, 0, 0, 0, 0}, legacy2 = {2, 5, 0, 0, 0}, region0 = {3, 0, 0, 0, 0};
  EXPECT_EQ(K::compare(legacy0, legacy2), 0);
  // Region 0 is the lowest region key, so a legacy key that sorts before it sorts before every
  // region. The 5 in the legacy key's second byte must not count.
  EXPECT_EQ(K::compare(legacy2, region0), -1);
  EXPECT_EQ(K::compare(region0, legacy0), 1);
  // Tracker and transaction keys compare by tag only.
  EXPECT_EQ(K::compare(std::vector<uint8_t>{4, 1, 0, 0, 0}, std::vector<uint8_t>{4, 0, 0, 0, 0}), 0);
  EXPECT_EQ(K::compare(std::vector<uint8_t>{4, 0xFF, 0xFF, 0xFF, 0xFF}, std::vector<uint8_t>{5, 0, 0, 0, 0}), -1);
  EXPECT_EQ(K::legacy(), K::legacy());
  // These two checks sit at the ends of the region range: the kind decides first, and even the
  // largest region number stays below the tracker.
  EXPECT_LT(K::legacy(), K::of_region(0));
  EXPECT_LT(K::of_region(UINT32_MAX), K::tracker());
}

// The tree of "allocator_state" orders its keys with the tree code's own comparator: it must
// agree with the key type's order on every pair, damaged keys included.
TEST(AllocatorStateKey, TreeOrderAgreesWithTheKeyOrder) {
  std::vector<std::vector<uint8_t>> keys = {
      {}, {0}, {0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 1, 2, 3, 4}, {3, 0, 0, 0, 0}, {3, 2, 0, 0, 0},
      {3, 0, 1, 0, 0}, {3, 0xFF, 0xFF, 0xFF, 0xFF}, {3, 1}, {3, 1, 0, 0, 0, 0}, {4, 0, 0, 0, 0},
      {4, 1, 0, 0, 0}, {5, 0, 0, 0, 0}, {5}, {6, 0, 0, 0, 0}, {0xFF}, {9, 9, 9}};
  // The seed is fixed, so a failing pair comes up again on the next run.
  std::mt19937_64 rng(1234);
  for (int i = 0; i < 200; ++i) {
    // About a third of the keys get a random length from 0 to 6, the others the regular five
    // bytes. About a third of the bytes are drawn from 0 to 7, so that known tags and equal bytes
    // turn up often enough to reach the deeper comparisons.
    std::vector<uint8_t> k(rng() % 3 == 0 ? rng() % 7 : 5);
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() % 8 : rng());
    keys.push_back(std::move(k));
  }
  AllocatorStateKeyOrder tree_order;
  // The 18 listed keys and 200 random ones give 218 * 218 = 47,524 pairs, so each pair is compared
  // both ways round and each key with itself.
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      auto t = tree_order(a, b);
      // Only the sign of the tree's answer counts; it is brought to -1, 0 or 1, the values that
      // compare returns.
      int expected = t < 0 ? -1 : (t > 0 ? 1 : 0);
      ASSERT_EQ(AllocatorStateKey::compare(a, b), expected)
          << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    }
  }
}

TEST(AllocatorState, ValidOnlyForTheLatestCommit) {
  GrowingState s(small_pages(16, 1, 4));
  auto table = s.table();
  EXPECT_FALSE(allocator_state_is_valid(table, 7).value());  // no record at all
  save(table, s, 6);
  EXPECT_FALSE(allocator_state_is_valid(table, 7).value());  // the previous commit's state
  save(table, s, 7);
  EXPECT_TRUE(allocator_state_is_valid(table, 7).value());
  // The extra byte leaves the eight bytes of the record as they were, so only a check of the
  // length can notice it.
  table.value_of(AllocatorStateKey::transaction_id())->push_back(0);
  auto r = allocator_state_is_valid(table, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(corrupted_text(r.error()), "allocator state transaction record has 9 bytes");
}

TEST(AllocatorState, SavedStateIsTheStateAfterSavingIt) {
  std::mt19937_64 rng(test::test_seed(5));
  uint64_t rounds = 40 * test::test_scale();
  int regrown = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    // Tiny regions and pages, so that writing the records moves the state, even across regions.
    GrowingState s(small_pages(16, 0, 1 + static_cast<uint32_t>(rng() % 16)));
    auto table = s.table();
    std::vector<PageNumber> live;
    // Up to 59 steps, about a third of them frees once something is live, leave holes between the
    // runs. The records then land in varied places, and the stored state is not just a filled
    // prefix.
    for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i) {
      if (!live.empty() && rng() % 3 == 0) {
        size_t at = rng() % live.size();
        s.free(live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        live.push_back(s.allocate(64u << (rng() % 3)).value());
      }
    }
    int attempts = save(table, s, 100 + round);
    if (attempts > 1) ++regrown;
    ASSERT_TRUE(table.faults().empty()) << table.faults().front();
    ASSERT_TRUE(allocator_state_is_valid(table, 100 + round).value());
    Result<StoredAllocatorState> stored = read_allocator_state(table);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The layout is read after the save, because the save itself may have grown it; the one the
    // round began with could describe fewer pages than the stored state.
    Result<RegionAllocators> loaded =
        RegionAllocators::from_stored(std::move(stored->regions), std::move(stored->index), s.layout);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The live allocators already count the pages taken by the table, so equal hashes show that
    // the stored state includes the cost of storing it.
    ASSERT_EQ(loaded->hash(), s.allocators.hash()) << "round " << round;
    ASSERT_EQ(loaded->count_allocated_pages(), s.allocators.count_allocated_pages());
    // The table's own pages are allocated in the loaded state: none of them can be handed out again.
    for (PageNumber p : table.pages()) ASSERT_TRUE(loaded->is_allocated(p)) << p.to_string();
  }
  // Growth of the file while the records were written sent some saves round the loop again.
  EXPECT_GT(regrown, 0);
}

TEST(AllocatorState, InPlaceStepRefusesAStateThatNoLongerFits) {
  struct Case {
    const char* name;
    // The state is measured under the first layout and written under the second. Adding a trailing
    // region of 4 pages turns one region into two, while going from 60 to 200 pages keeps one
    // region and changes only the size of its record.
    DatabaseLayout before, after;
    bool fits;
  };
  const Case cases[] = {
      {"region added", small_pages(64, 1, 0), small_pages(64, 1, 4), false},
      {"stored form grew", small_pages(256, 0, 60), small_pages(256, 0, 200), false},
      {"stored form shrank", small_pages(256, 0, 200), small_pages(256, 0, 60), true},
      {"unchanged sizes", small_pages(64, 1, 4), small_pages(64, 1, 5), true},
  };
  for (const Case& c : cases) {
    // This state is separate from the allocators that serve the table, so writing the placeholders
    // cannot change it. The resize below is the only change between the two steps.
    RegionAllocators state = RegionAllocators::for_layout(c.before);
    GrowingState pages(small_pages(1024, 4, 0));  // the table's pages live elsewhere
    auto table = pages.table();
    uint32_t n = write_allocator_state_placeholders(table, measure_allocator_state(state), 1).value();
    state.resize(c.after);
    EXPECT_EQ(write_allocator_state_in_place(table, state, n).value(), c.fits) << c.name;
    EXPECT_TRUE(table.faults().empty()) << c.name;
  }
}

TEST(AllocatorState, MalformedTablesAreCorrupted) {
  // The layout starts with two regions, so region 0 can go missing while region 1 remains, and
  // region 1 has a record to damage.
  GrowingState s(small_pages(16, 1, 4));
  struct Case {
    const char* name;
    std::function<void(test::AllocatorStateStandIn&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"no index", [](auto& t) { t.erase(AllocatorStateKey::tracker()); },
       "allocator state has no region index record"},
      {"missing region", [](auto& t) { t.erase(AllocatorStateKey::of_region(0)); },
       "allocator state has no record for region 0"},
      {"unknown key", [](auto& t) { t.add_raw_entry({9, 0, 0, 0, 0}, {}); },
       "allocator state has a malformed record: unknown key 0900000000"},
      {"short region key", [](auto& t) { t.add_raw_entry({3, 0, 0, 0}, {}); },
       "allocator state has a malformed record: region key of 4 bytes"},
      {"short transaction", [](auto& t) { t.value_of(AllocatorStateKey::transaction_id())->resize(4); },
       "allocator state transaction record has 4 bytes"},
      {"damaged allocator", [](auto& t) { (*t.value_of(AllocatorStateKey::of_region(1)))[0] = 30; },
       "allocator state of region 1 is malformed: allocator order 30 exceeds 20"},
      {"damaged index", [](auto& t) { t.value_of(AllocatorStateKey::tracker())->pop_back(); },
       "allocator state region index is malformed: region index tracker 20 runs past the end of the record"},
  };
  for (const Case& c : cases) {
    auto table = s.table();
    save(table, s, 3);
    // The damage is done to a complete, freshly saved state, so the expected message belongs to
    // that one change.
    c.damage(table);
    Result<StoredAllocatorState> r = read_allocator_state(table);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(corrupted_text(r.error()), c.message) << c.name;
    table.clear();
  }
  // A record under a legacy key (an earlier format's) is not part of this state and is passed
  // over: the state reads as without it.
  {
    auto table = s.table();
    save(table, s, 3);
    // This read, taken before the legacy record is added, is the reference that the second read
    // must match byte for byte.
    auto plain = read_allocator_state(table);
    ASSERT_TRUE(plain.has_value());
    table.add_raw_entry({1, 0, 0, 0, 0}, {0xAA, 0xBB});
    auto with_legacy = read_allocator_state(table);
    ASSERT_TRUE(with_legacy.has_value()) << with_legacy.error();
    ASSERT_EQ(with_legacy->regions.size(), plain->regions.size());
    for (size_t r = 0; r < plain->regions.size(); ++r) {
      EXPECT_EQ(with_legacy->regions[r].to_bytes(), plain->regions[r].to_bytes());
    }
    EXPECT_EQ(with_legacy->index.to_bytes(), plain->index.to_bytes());
    table.clear();
  }
  // A read error of the table is passed on unchanged.
  auto table = s.table();
  save(table, s, 3);
  // Reads are made to fail only after the save, so the table holds a full state and the error can
  // come only from reading it.
  table.fail_reads(true);
  EXPECT_EQ(corrupted_text(read_allocator_state(table).error()), "injected read failure");
  EXPECT_EQ(corrupted_text(allocator_state_is_valid(table, 3).error()), "injected read failure");
}

}  // namespace
}  // namespace kelb
