// Range iteration over trees built by insert on the in-memory page store: every combination
// of bounds against an ordered model, from the front, the back and both ends; empty and
// inverted ranges; the failure latch; and the range makers of the engine's and program's trees.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::str;
using testing::TreeBed;
using Model = std::map<std::string, std::string>;
using Kind = OwnedBound::Kind;

// Keys are one to six letters from a to e, so the empty key cannot occur, no key sorts after
// "eeeeee", and repeats are likely: a later put often replaces an earlier value.
std::string random_key(std::mt19937& rng) {
  std::string key(1 + rng() % 6, 'a');
  for (char& c : key) c = char('a' + rng() % 5);
  return key;
}

struct RandomTree {
  // Each put goes to the tree and to the model in the same step, so a repeated key is overwritten
  // in both and the model's size, not the insert count, is the number of entries. The view is
  // opened on the committed root with the bed's own store, so what a range yields can be compared
  // with the model directly.
  RandomTree(uint32_t page_size, uint32_t seed, int inserts) : bed(page_size) {
    std::mt19937 rng(seed);
    for (int i = 0; i < inserts; ++i) {
      std::string key = random_key(rng);
      std::string value(rng() % 30, char('A' + rng() % 26));
      bed.put(key, value);
      model[key] = value;
    }
    root = bed.commit();
    view.emplace(std::move(*Btree::open(root, TreeFormat{}, 0, bed.store)));
  }
  TreeBed bed;
  Model model;
  std::optional<BtreeHeader> root;
  std::optional<Btree> view;
};

OwnedBound bound(Kind kind, const std::string& key) {
  switch (kind) {
    case Kind::Included: return OwnedBound::included(b(key));
    case Kind::Excluded: return OwnedBound::excluded(b(key));
    case Kind::Unbounded: break;
  }
  return OwnedBound::unbounded();
}

// The model's entries within the bounds, in order, computed from the map's own bounds.
std::vector<std::pair<std::string, std::string>> expected(const Model& model, Kind sk,
                                                          const std::string& s, Kind ek,
                                                          const std::string& e) {
  // The start is the first entry inside the range and the end is the first entry after it. With
  // keys a, b and c, included a to included b gives first = a and last = c, so a and b come out;
  // excluded a to excluded b gives first = b and last = b, so nothing does.
  auto first = sk == Kind::Unbounded ? model.begin()
               : sk == Kind::Included ? model.lower_bound(s)
                                      : model.upper_bound(s);
  auto last = ek == Kind::Unbounded ? model.end()
              : ek == Kind::Included ? model.upper_bound(e)
                                     : model.lower_bound(e);
  std::vector<std::pair<std::string, std::string>> out;
  if (sk != Kind::Unbounded && ek != Kind::Unbounded && s > e) return out;
  for (auto it = first; it != last && it != model.end(); ++it) {
    // Equal excluded bounds on a present key put last before first: for b to b among a, b and c,
    // first is c and last is b. The key comparison stops the walk at once, where iterator
    // inequality alone would let c through.
    if (last != model.end() && it->first >= last->first) break;
    out.emplace_back(*it);
  }
  return out;
}

using Pair = std::pair<std::string, std::string>;

// An error is recorded as a test failure and then answered as none, so loops over this helper end
// on an error too, and tests that expect an error must look at the step itself. The returned
// strings are copies and stay valid when the step's guards are gone.
std::optional<Pair> pair_of(const Result<std::optional<PairGuard>>& step) {
  EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().to_string());
  if (!step || !*step) return std::nullopt;
  return Pair{str((*step)->key.value()), str((*step)->value.value())};
}

// Steps `iter` by the pattern (true: front) until both ends give none; answers what the front
// and the back yielded, and checks that every end keeps answering none afterwards.
std::pair<std::vector<Pair>, std::vector<Pair>> drain(RangeIter& iter,
                                                      const std::function<bool(size_t)>& front) {
  std::vector<Pair> from_front, from_back;
  bool front_done = false, back_done = false;
  for (size_t step = 0; !(front_done && back_done); ++step) {
    bool use_front = front_done ? false : back_done ? true : front(step);
    auto got = pair_of(use_front ? iter.next() : iter.next_back());
    if (!got) {
      // One end running out ends the whole range.
      front_done = back_done = true;
      break;
    }
    (use_front ? from_front : from_back).push_back(*got);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pair_of(iter.next()), std::nullopt);
    EXPECT_EQ(pair_of(iter.next_back()), std::nullopt);
  }
  // Being used up shows in the cursor as well: the root is dropped and both slots read Exhausted,
  // whichever end ran out first.
  EXPECT_FALSE(iter.cursor().root().has_value());
  EXPECT_TRUE(iter.cursor().front().is(Slot::State::Exhausted));
  EXPECT_TRUE(iter.cursor().back().is(Slot::State::Exhausted));
  return {from_front, from_back};
}

bool previous_io(const Result<std::optional<PairGuard>>& r) {
  return !r.has_value() && r.error().is<StorageError::PreviousIo>();
}

class RangeAtPageSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RangeAtPageSize, EveryBoundCombinationFromEitherEndMatchesTheModel) {
  RandomTree t(GetParam(), 17 + GetParam(), 700);
  // An iterator crosses from leaf to leaf only in a tree of several pages, so the size is checked
  // before the comparison can mean anything.
  ASSERT_GT(t.bed.check(true).pages.size(), 3u);
  std::mt19937 rng(GetParam());
  // "" sorts before every key and "zz" after every key; "a" and "eeeeee" are the smallest and
  // greatest keys random_key can make. Five keys from the model and four random ones bring the
  // list to 13, with bounds on entries, in gaps and outside the tree.
  std::vector<std::string> probes = {"", "a", "eeeeee", "zz"};
  for (int i = 0; i < 5; ++i) probes.push_back(std::next(t.model.begin(), rng() % t.model.size())->first);
  for (int i = 0; i < 4; ++i) probes.push_back(random_key(rng));
  const Kind kinds[] = {Kind::Included, Kind::Excluded, Kind::Unbounded};
  size_t nonempty = 0;
  for (size_t si = 0; si < probes.size(); ++si) {
    for (size_t ei = 0; ei < probes.size(); ++ei) {
      const std::string& s = probes[si];
      const std::string& e = probes[ei];
      for (Kind sk : kinds) {
        for (Kind ek : kinds) {
          // Unbounded sides need only one key each.
          if ((sk == Kind::Unbounded && si) || (ek == Kind::Unbounded && ei)) continue;
          // Of the cases that get here, 4 * 169 = 676 have a key on both sides, 2 * 13 = 26 have
          // only an end key, 26 only a start key and 1 neither: 729 in all, each walked by four
          // patterns.
          auto want = expected(t.model, sk, s, ek, e);
          nonempty += !want.empty();
          std::string label = ::testing::PrintToString(std::make_tuple(int(sk), s, int(ek), e));
          std::vector<Pair> reversed(want.rbegin(), want.rend());
          // Forwards, backwards, strictly alternating, and a seeded random mix.
          std::mt19937 pattern(uint32_t(si * 131 + ei));
          // The fourth pattern draws from a generator captured by reference and takes the front
          // about two times in three. The generator is seeded from the probe pair, so a failing
          // case takes the same steps on the next run.
          std::function<bool(size_t)> patterns[] = {
              [](size_t) { return true; }, [](size_t) { return false; },
              [](size_t n) { return n % 2 == 0; }, [&](size_t) { return pattern() % 3 != 0; }};
          for (auto& p : patterns) {
            auto iter = range(*t.view, bound(sk, s), bound(ek, e));
            auto [front, back] = drain(iter, p);
            // The front yields a prefix in order, the back the rest in reverse: together each
            // entry exactly once.
            std::vector<Pair> joined = front;
            joined.insert(joined.end(), back.rbegin(), back.rend());
            ASSERT_EQ(joined, want) << label;
          }
        }
      }
    }
  }
  EXPECT_GT(nonempty, 50u);
}

TEST_P(RangeAtPageSize, EndsMeetAtEveryGapIncludingLeafBoundaries) {
  RandomTree t(GetParam(), 5, 300);
  std::vector<Pair> all(t.model.begin(), t.model.end());
  // Step 0 goes to the back, steps 1 to split to the front and the rest to the back again. For
  // split = 3 the order is back, front, front, front, back and so on, which makes the ends meet
  // after each possible count of front entries; split = 0 is a plain backward walk.
  for (size_t split = 0; split <= all.size(); ++split) {
    auto iter = range(*t.view, OwnedBound::unbounded(), OwnedBound::unbounded());
    // The back end is positioned first, then the front runs up to it.
    auto [front, back] = drain(iter, [&](size_t n) { return n != 0 && n <= split; });
    std::vector<Pair> joined = front;
    joined.insert(joined.end(), back.rbegin(), back.rend());
    ASSERT_EQ(joined, all) << split;
    // The back end took the last entry first, so the front can take all but that one.
    ASSERT_EQ(front.size(), std::min(split, all.size() - 1)) << split;
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, RangeAtPageSize, ::testing::Values(512u, 4096u));

TEST(BtreeRange, EmptyAndInvertedRangesAreUsedUpAtCreationWithoutReadingPages) {
  RandomTree t(512, 2, 300);
  auto present = t.model.begin()->first;
  struct Case {
    OwnedBound start, end;
  };
  std::vector<Case> cases;
  // The cases are inverted bounds, then a present key whose own entry is shut out by the end, the
  // same key shut out by the start, and c excluded on both sides, where c need not be in the tree.
  cases.push_back({OwnedBound::included(b("d")), OwnedBound::included(b("c"))});
  cases.push_back({OwnedBound::included(b(present)), OwnedBound::excluded(b(present))});
  cases.push_back({OwnedBound::excluded(b(present)), OwnedBound::included(b(present))});
  cases.push_back({OwnedBound::excluded(b("c")), OwnedBound::excluded(b("c"))});
  for (auto& c : cases) {
    t.bed.store->reset_counters();
    auto iter = range(*t.view, std::move(c.start), std::move(c.end));
    EXPECT_FALSE(iter.cursor().root().has_value());
    EXPECT_EQ(iter.cursor().start().kind(), Kind::Unbounded);
    EXPECT_EQ(iter.cursor().end().kind(), Kind::Unbounded);
    EXPECT_EQ(pair_of(iter.next()), std::nullopt);
    EXPECT_EQ(pair_of(iter.next_back()), std::nullopt);
    EXPECT_EQ(t.bed.store->fetches(), 0u);
  }
  // Start equal to end, both included: just that entry.
  auto one = range(*t.view, OwnedBound::included(b(present)), OwnedBound::included(b(present)));
  EXPECT_EQ(pair_of(one.next()), (Pair{present, t.model.begin()->second}));
  EXPECT_EQ(pair_of(one.next()), std::nullopt);
  // Excluded neighbours with nothing between them: not empty at creation, nothing to yield.
  auto second = std::next(t.model.begin())->first;
  // The two keys differ, so comparing the bounds cannot show that the range is empty. The root
  // therefore stays, creation still reads nothing, and the first step has to find out.
  t.bed.store->reset_counters();
  auto between = range(*t.view, OwnedBound::excluded(b(present)), OwnedBound::excluded(b(second)));
  EXPECT_TRUE(between.cursor().root().has_value());
  EXPECT_EQ(t.bed.store->fetches(), 0u);
  EXPECT_EQ(pair_of(between.next_back()), std::nullopt);
  EXPECT_EQ(pair_of(between.next()), std::nullopt);
}

TEST(BtreeRange, TreeWithoutRootYieldsNothing) {
  TreeBed bed(4096);
  auto view = bed.tree->view();
  ASSERT_TRUE(view.has_value());
  auto iter = range(*view, OwnedBound::included(b("a")), OwnedBound::unbounded());
  auto full = RangeIter::new_full(std::nullopt, TreeFormat{}, bed.store, 0);
  for (auto* it : {&iter, &full}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(pair_of(it->next()), std::nullopt);
      EXPECT_EQ(pair_of(it->next_back()), std::nullopt);
    }
  }
}

TEST(BtreeRange, ForwardScanPositionsOnlyTheFrontAndStopsAtTheEndBound) {
  RandomTree t(512, 9, 300);
  auto end = std::next(t.model.begin(), 100);
  auto iter = range(*t.view, OwnedBound::unbounded(), OwnedBound::included(b(end->first)));
  std::vector<Pair> got;
  for (int i = 0; i < 101; ++i) {
    got.push_back(*pair_of(iter.next()));
    if (i < 100) {
      // Until the range is used up the back end is never positioned.
      EXPECT_TRUE(iter.cursor().back().is(Slot::State::Uninitialized));
    }
  }
  EXPECT_EQ(got.back().first, end->first);
  // The step past the bound uses up the whole range, so the back slot reads Exhausted although the
  // back was not stepped once.
  EXPECT_EQ(pair_of(iter.next()), std::nullopt);
  EXPECT_TRUE(iter.cursor().back().is(Slot::State::Exhausted));
}

// An injected fetch failure at every fetch a double-ended iteration makes, in turn.
TEST(BtreeRange, FetchErrorIsReportedOnceThenPreviousIoForEver) {
  RandomTree t(512, 12, 250);
  std::vector<Pair> all(t.model.begin(), t.model.end());
  std::function<bool(size_t)> patterns[] = {[](size_t) { return true; }, [](size_t) { return false; },
                                            [](size_t n) { return n % 3 != 1; }};
  for (auto& pattern : patterns) {
    // How many fetches a clean run makes.
    t.bed.store->reset_counters();
    {
      auto iter = range(*t.view, OwnedBound::included(b("a")), OwnedBound::excluded(b("e")));
      drain(iter, pattern);
    }
    uint64_t fetches = t.bed.store->fetches();
    ASSERT_GT(fetches, 4u);
    for (uint64_t nth = 1; nth <= fetches; ++nth) {
      // The counters are reset before the failure is armed, so nth counts from the creation of
      // this iterator.
      t.bed.store->reset_counters();
      t.bed.store->fail_fetch_at(nth);
      auto iter = range(*t.view, OwnedBound::included(b("a")), OwnedBound::excluded(b("e")));
      std::vector<Pair> front, back;
      std::optional<StorageError> error;
      for (size_t step = 0; !error; ++step) {
        // The steps are taken here rather than by drain, because pair_of would report the expected
        // error as a test failure.
        bool use_front = pattern(step);
        auto got = use_front ? iter.next() : iter.next_back();
        if (!got) {
          error = got.error();
          break;
        }
        // A none before the error would mean that the run ended with the nth fetch still to come,
        // and there would be no pair to read below.
        ASSERT_TRUE(got->has_value()) << "range ended before fetch " << nth;
        (use_front ? front : back).push_back(Pair{str((**got).key.value()), str((**got).value.value())});
      }
      EXPECT_TRUE(error->is<StorageError::Io>()) << error->to_string();
      EXPECT_TRUE(iter.failed());
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(previous_io(iter.next()));
        EXPECT_TRUE(previous_io(iter.next_back()));
      }
      // What came before the failure was right.
      std::vector<Pair> want(t.model.lower_bound("a"), t.model.lower_bound("e"));
      // The size check comes first because std::equal takes its length from front and back and
      // could otherwise read past want.
      ASSERT_LE(front.size() + back.size(), want.size());
      EXPECT_TRUE(std::equal(front.begin(), front.end(), want.begin()));
      EXPECT_TRUE(std::equal(back.begin(), back.end(), want.rbegin()));
    }
  }
}

// Damaged pages: every step answers an entry, none or an error, never reads outside a page
// (the sanitizers watch), and an error is followed by PreviousIo only.
TEST(BtreeRange, DamagedPagesGiveErrorsNotCrashes) {
  RandomTree t(256, 31, 160);
  auto tree_pages = t.bed.check(true).pages;
  std::vector<PageNumber> pages(tree_pages.begin(), tree_pages.end());
  std::mt19937 rng(77);
  int errors = 0;
  for (int round = 0; round < 600; ++round) {
    PageNumber victim = pages[rng() % pages.size()];
    // The span writes through to the stored page, so the bytes are saved here and put back at the
    // end of the round. Each round then damages one page of an otherwise whole tree.
    auto bytes = t.bed.store->raw(victim);
    std::vector<uint8_t> saved(bytes.begin(), bytes.end());
    // The damage stays within the first 96 bytes, where the page type, the entry count and the
    // start of the page's tables lie, so it tends to upset the structure rather than plain
    // contents.
    for (int n = 0; n < 3; ++n) bytes[rng() % std::min<size_t>(bytes.size(), 96)] = uint8_t(rng());
    auto iter = range(*t.view, OwnedBound::included(b(random_key(rng))), OwnedBound::unbounded());
    bool failed = false;
    // The limit of 400 steps ends a round in which damage keeps the iterator yielding. After a
    // failure the remaining steps go on and check the latch.
    for (int step = 0; step < 400; ++step) {
      auto got = rng() % 2 ? iter.next() : iter.next_back();
      if (failed) {
        ASSERT_TRUE(previous_io(got));
      } else if (!got) {
        failed = true;
        ++errors;
      } else if (!*got) {
        break;
      } else {
        (void)str((**got).key.value());
        (void)str((**got).value.value());
      }
    }
    std::copy(saved.begin(), saved.end(), bytes.begin());
  }
  EXPECT_GT(errors, 50);
}

TEST(BtreeRange, GuardsOutliveTheIteratorAndShareTheLeaf) {
  RandomTree t(512, 6, 200);
  // The guard is kept outside the block, so the iterator and its cursor are destroyed before the
  // guard is read.
  std::optional<PairGuard> kept;
  {
    auto iter = range(*t.view, OwnedBound::unbounded(), OwnedBound::unbounded());
    auto step = iter.next_back();
    ASSERT_TRUE(step && *step);
    kept = std::move(*step);
  }
  EXPECT_EQ(kept->key.backing(), AccessGuard::Backing::ReadOnlyPage);
  EXPECT_EQ(str(kept->key.value()), t.model.rbegin()->first);
  EXPECT_EQ(str(kept->value.value()), t.model.rbegin()->second);
}

// ---- range makers ----

std::array<uint8_t, 16> page_list_key(uint64_t transaction, uint64_t page) {
  std::array<uint8_t, 16> key{};
  store_u64(key.data(), transaction);
  store_u64(key.data() + 8, page);
  return key;
}

TEST(BtreeRange, HalfOpenRangeOfATreeBeingWrittenFindsATransactionsLastRecord) {
  TreeBed bed(512, TreeFormat{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination});
  // Page numbers above 255 so that byte order and numeric order differ.
  for (uint64_t txn = 1; txn <= 5; ++txn) {
    for (uint64_t page = 0; page < 300 + txn; page += 7) {
      auto key = page_list_key(txn, page);
      bed.put(str(key), std::string(txn, 'x'));
    }
  }
  for (uint64_t txn = 1; txn <= 5; ++txn) {
    // The end is the smallest possible key of the next transaction and is itself excluded, so one
    // step from the back finds the last record without knowing its page number.
    auto start = page_list_key(txn, 0), end = page_list_key(txn + 1, 0);
    auto iter = range(*bed.tree, Bytes(start), Bytes(end));
    ASSERT_TRUE(iter.has_value());
    auto last = iter->next_back();
    ASSERT_TRUE(last && *last);
    auto key = (**last).key.value();
    EXPECT_EQ(load_u64(key.data()), txn);
    // This is the greatest multiple of 7 below 300 + txn: for txn = 1, 300 / 7 * 7 = 294, and for
    // txn = 5, 304 / 7 * 7 = 301.
    EXPECT_EQ(load_u64(key.data() + 8), (300 + txn - 1) / 7 * 7);

    auto forward = range(*bed.tree, Bytes(start), Bytes(end));
    uint64_t expected_page = 0, count = 0;
    while (true) {
      auto step = forward->next();
      ASSERT_TRUE(step.has_value());
      if (!*step) break;
      auto k = (**step).key.value();
      ASSERT_EQ(load_u64(k.data()), txn);
      ASSERT_EQ(load_u64(k.data() + 8), expected_page);
      expected_page += 7;
      ++count;
    }
    EXPECT_EQ(count, (300 + txn - 1) / 7 + 1);
  }
  auto all = iter(*bed.tree);
  ASSERT_TRUE(all.has_value());
  uint64_t n = 0;
  while (auto step = all->next()) {
    if (!*step) break;
    ++n;
  }
  EXPECT_EQ(n, bed.tree->root()->length);
}

TEST(BtreeRange, AllocatorStateRangeReadsRegionRecordsOnly) {
  TreeBed bed(512, TreeFormat{TreeWidths{5, std::nullopt}, KeyOrder::AllocatorStateKey});
  auto put = [&](AllocatorStateKey key, std::string value) {
    auto bytes = key.to_bytes();
    bed.put(str(bytes), value);
  };
  // Two records of other kinds share the tree, so a final count of exactly 300 shows that the
  // range left them out. In the loop below, 37 and 300 have no common factor, so i * 37 % 300
  // reaches each region once: 0, 37, 74 and on to 296, then 33.
  put(AllocatorStateKey::transaction_id(), "t");
  put(AllocatorStateKey::tracker(), "i");
  // Regions 0..299 in scrambled order; 256 and up differ from byte order in their first byte.
  for (uint32_t i = 0; i < 300; ++i) put(AllocatorStateKey::of_region((i * 37) % 300), std::to_string((i * 37) % 300));
  auto root = bed.commit();
  auto view = Btree::open(root, bed.format, 0, bed.store);
  auto iter = allocator_state_range(*view, AllocatorStateKey::of_region(0),
                                    AllocatorStateKey::of_region(0xFFFFFFFF));
  uint32_t next = 0;
  while (true) {
    auto step = iter.next();
    ASSERT_TRUE(step.has_value());
    if (!*step) break;
    auto key = AllocatorStateKey::from_bytes((**step).key.value());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->kind, AllocatorStateKey::Kind::Region);
    EXPECT_EQ(key->region, next);
    EXPECT_EQ(str((**step).value.value()), std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, 300u);
}

TEST(BtreeRange, TableRangesHoldTheTransactionGuardAndStartFromAKey) {
  auto guard = std::make_shared<int>(0);
  TreeBed bed(512);
  // The bed's first tree is replaced before any put by one that carries the guard, so the guard's
  // use count can show who holds the transaction.
  bed.tree.emplace(std::nullopt, TreeFormat{}, bed.store, bed.txn, guard);
  Model model;
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    auto key = random_key(rng);
    bed.put(key, "v" + key);
    model[key] = "v" + key;
  }
  // Taken after the inserts, the base includes what the tree itself holds, which leaves the ranges
  // as the difference.
  long base = guard.use_count();
  // "zzz" lies after every key: its range yields nothing but still holds the guard while it
  // exists.
  for (std::string from : {"", "b", "cc", "zzz"}) {
    auto table = table_range_from(*bed.tree, from);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(guard.use_count(), base + 1);
    std::vector<Pair> got;
    while (auto p = pair_of(table->next())) got.push_back(*p);
    EXPECT_EQ(got, std::vector<Pair>(model.lower_bound(from), model.end())) << from;
  }
  EXPECT_EQ(guard.use_count(), base);
  auto view = bed.tree->view();
  auto table = table_range(*view, OwnedBound::excluded(b("b")), OwnedBound::included(b("d")));
  EXPECT_EQ(guard.use_count(), base + 2);  // the view and the range
  std::vector<Pair> got;
  while (auto p = pair_of(table.next())) got.push_back(*p);
  EXPECT_EQ(got, std::vector<Pair>(model.upper_bound("b"), model.upper_bound("d")));
}

TEST(BtreeRange, TableRangeOfAnUnreadableRootFails) {
  TreeBed bed(512);
  bed.put("a", "1");
  bed.store->reset_counters();
  bed.store->fail_fetch_at(1);
  // Making the range already reads the root, so the failure comes out of this call and there is no
  // iterator that could report it later.
  auto table = table_range_from(*bed.tree, "");
  ASSERT_FALSE(table.has_value());
  EXPECT_TRUE(table.error().is<StorageError::Io>());
}

}  // namespace
}  // namespace kelb
