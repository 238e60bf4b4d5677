// The positioned cursor over trees built by insert on the in-memory page store: seeks and
// steps against an ordered model, leaf boundaries, the depth limit and the failure latch.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_cursor.hpp"
#include "support/btree_fixture.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;
using Model = std::map<std::string, std::string>;

std::string random_key(std::mt19937& rng) {
  std::string key(1 + rng() % 8, 'a');
  for (char& c : key) c = char('a' + rng() % 6);
  return key;
}

// A committed tree of random entries, and the same entries in a map.
struct RandomTree {
  RandomTree(uint32_t page_size, uint32_t seed, int inserts) : bed(page_size) {
    std::mt19937 rng(seed);
    for (int i = 0; i < inserts; ++i) {
      std::string key = random_key(rng);
      std::string value(rng() % 40, char('A' + rng() % 26));
      bed.put(key, value);
      model[key] = value;
    }
    root = bed.commit();
  }
  BtreeCursor cursor() { return BtreeCursor(root->root, TreeFormat{}, bed.store, 0); }

  TreeBed bed;
  Model model;
  std::optional<BtreeHeader> root;
};

std::optional<std::string> key_of(const Result<std::optional<LeafEntry>>& step) {
  EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().to_string());
  if (!step || !*step) return std::nullopt;
  return str((*step)->key());
}

class CursorAtPageSize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CursorAtPageSize, SeeksLandWhereTheModelSays) {
  RandomTree t(GetParam(), 7 + GetParam(), 900);
  ASSERT_GT(t.bed.check(true).pages.size(), 3u);
  std::mt19937 rng(99);
  auto cursor = t.cursor();
  for (int probe = 0; probe < 400; ++probe) {
    // Half the probes are stored keys, half arbitrary (often absent) ones.
    std::string key = probe % 2 ? std::next(t.model.begin(), rng() % t.model.size())->first
                                : random_key(rng);
    for (bool after : {false, true}) {
      ASSERT_TRUE(cursor.seek(after ? SeekTarget::after(b(key)) : SeekTarget::before(b(key))));
      auto forward = after ? t.model.upper_bound(key) : t.model.lower_bound(key);
      // A forward step yields the first entry past the gap, with its value.
      auto step = cursor.next();
      ASSERT_TRUE(step.has_value());
      if (forward == t.model.end()) {
        EXPECT_FALSE(step->has_value()) << key;
      } else {
        ASSERT_TRUE(step->has_value()) << key;
        EXPECT_EQ(str((*step)->key()), forward->first);
        EXPECT_EQ(str((*step)->value()), forward->second);
        // Back over it again, then the entry before the gap.
        EXPECT_EQ(key_of(cursor.next_back()), forward->first);
      }
      auto back = cursor.next_back();
      if (forward == t.model.begin()) {
        EXPECT_EQ(key_of(back), std::nullopt) << key;
      } else {
        EXPECT_EQ(key_of(back), std::prev(forward)->first) << key;
      }
    }
  }
}

TEST_P(CursorAtPageSize, FullScansVisitEveryPageOnceAndEveryEntryInOrder) {
  RandomTree t(GetParam(), 3, 700);
  auto pages = t.bed.check(true).pages.size();
  auto cursor = t.cursor();
  t.bed.store->reset_counters();
  ASSERT_TRUE(cursor.seek(SeekTarget::start()));
  std::vector<std::string> forward;
  while (auto key = key_of(cursor.next())) forward.push_back(*key);
  EXPECT_EQ(t.bed.store->fetches(), pages);
  // At the end: no entry, the cursor stays, and a backward step yields the last entry.
  EXPECT_EQ(key_of(cursor.next()), std::nullopt);
  EXPECT_EQ(key_of(cursor.next_back()), t.model.rbegin()->first);

  std::vector<std::string> expected;
  for (auto& [k, v] : t.model) expected.push_back(k);
  EXPECT_EQ(forward, expected);

  ASSERT_TRUE(cursor.seek(SeekTarget::end()));
  EXPECT_EQ(cursor.entry(), cursor.entry_count());
  std::vector<std::string> backward;
  while (auto key = key_of(cursor.next_back())) backward.push_back(*key);
  EXPECT_EQ(backward, std::vector<std::string>(expected.rbegin(), expected.rend()));
  EXPECT_EQ(key_of(cursor.next_back()), std::nullopt);
  EXPECT_EQ(key_of(cursor.next()), expected.front());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CursorAtPageSize, ::testing::Values(512u, 4096u));

// Two leaves {a, b} and {c, d} under one branch with separator "b".
struct TwoLeaves {
  TwoLeaves() : store(std::make_shared<MemoryPageStore>(4096)) {
    auto leaf = [&](const char* k1, const char* k2) {
      LeafPageBuilder builder(*store, 2, TreeWidths{});
      builder.push(b(k1), b("v"));
      builder.push(b(k2), b("v"));
      return std::move(*std::move(builder).build()).number();
    };
    left = leaf("a", "b");
    right = leaf("c", "d");
    BranchPageBuilder branch(*store, 1, std::nullopt);
    branch.push_child(left, DEFERRED_CHECKSUM);
    branch.push_key(b("b"));
    branch.push_child(right, DEFERRED_CHECKSUM);
    root = std::move(*std::move(branch).build()).number();
  }
  BtreeCursor at(SeekTarget target) {
    BtreeCursor cursor(root, TreeFormat{}, store, 0);
    EXPECT_TRUE(cursor.seek(target));
    return cursor;
  }
  std::shared_ptr<MemoryPageStore> store;
  PageNumber left, right, root;
};

TEST(BtreeCursor, OneGapHasTwoFormsThatNextLeafJoins) {
  TwoLeaves t;
  // After the last key of the left leaf: its end, not the start of the right leaf.
  auto end_of_left = t.at(SeekTarget::after(b("b")));
  EXPECT_EQ(end_of_left.leaf_page(), t.left);
  EXPECT_EQ(end_of_left.entry(), 2u);
  auto start_of_right = t.at(SeekTarget::before(b("c")));
  EXPECT_EQ(start_of_right.leaf_page(), t.right);
  EXPECT_EQ(start_of_right.entry(), 0u);
  EXPECT_EQ(end_of_left.compare(start_of_right), std::strong_ordering::less);
  EXPECT_EQ(start_of_right.compare(end_of_left), std::strong_ordering::greater);

  ASSERT_TRUE(end_of_left.next_leaf());
  EXPECT_EQ(end_of_left.leaf_page(), t.right);
  EXPECT_EQ(end_of_left.compare(start_of_right), std::strong_ordering::equal);
  EXPECT_EQ(key_of(end_of_left.next()), "c");

  // Before a key above every key: the end of the rightmost leaf.
  auto past = t.at(SeekTarget::before(b("zz")));
  EXPECT_EQ(key_of(past.next()), std::nullopt);
  EXPECT_EQ(key_of(past.next_back()), "d");

  // From the end of the left leaf a forward step crosses to the right one.
  auto crossing = t.at(SeekTarget::after(b("b")));
  EXPECT_EQ(key_of(crossing.next()), "c");
  auto before_b = t.at(SeekTarget::after(b("ab")));
  EXPECT_EQ(key_of(before_b.next_back()), "a");
  EXPECT_EQ(key_of(before_b.next()), "a");
}

TEST(BtreeCursor, NextLeafMovesOnlyFromTheVeryEndOfALeafWithASuccessor) {
  TwoLeaves t;
  struct Case {
    SeekTarget target;
    PageNumber leaf;
    uint64_t entry;
  } cases[] = {
      {SeekTarget::after(b("a")), t.left, 1},      // middle of a leaf
      {SeekTarget::start(), t.left, 0},            // start of the first leaf
      {SeekTarget::end(), t.right, 2},             // end of the last leaf
      {SeekTarget::before(b("c")), t.right, 0},    // already the second form
      {SeekTarget::after(b("b")), t.right, 0},     // the one case that moves
  };
  for (auto& c : cases) {
    auto cursor = t.at(c.target);
    ASSERT_TRUE(cursor.next_leaf());
    EXPECT_EQ(cursor.leaf_page(), c.leaf);
    EXPECT_EQ(cursor.entry(), c.entry);
  }
}

TEST(BtreeCursor, CompareOrdersPositionsAcrossTheTree) {
  RandomTree t(512, 21, 400);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.model) keys.push_back(k);
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    size_t x = rng() % keys.size(), y = rng() % keys.size();
    auto cx = t.cursor(), cy = t.cursor();
    ASSERT_TRUE(cx.seek(SeekTarget::before(b(keys[x]))));
    ASSERT_TRUE(cy.seek(SeekTarget::before(b(keys[y]))));
    // Bring both to the form a range compares in: never at the end of a leaf with a successor.
    ASSERT_TRUE(cx.next_leaf());
    ASSERT_TRUE(cy.next_leaf());
    EXPECT_EQ(cx.compare(cy), x <=> y) << keys[x] << " " << keys[y];
    EXPECT_EQ(cx.depth(), cy.depth());
  }
}

TEST(BtreeCursor, EmptyRootLeafGivesNothingAndStays) {
  auto store = std::make_shared<MemoryPageStore>(4096);
  // The builders never write an empty leaf; an empty tree's root leaf is a type byte and a
  // zero count.
  auto page = store->allocate(4096);
  ASSERT_TRUE(page.has_value());
  page->bytes()[0] = LEAF_PAGE;
  PageNumber root = page->number();
  page->release();
  BtreeCursor cursor(root, TreeFormat{}, store, 0);
  // Unpositioned: steps answer nothing and change nothing.
  EXPECT_EQ(key_of(cursor.next()), std::nullopt);
  EXPECT_FALSE(cursor.positioned());
  for (auto target : {SeekTarget::start(), SeekTarget::end(), SeekTarget::before(b("x"))}) {
    ASSERT_TRUE(cursor.seek(target));
    EXPECT_EQ(cursor.entry(), 0u);
    EXPECT_EQ(cursor.entry_count(), 0u);
    EXPECT_EQ(key_of(cursor.next()), std::nullopt);
    EXPECT_EQ(key_of(cursor.next_back()), std::nullopt);
    EXPECT_EQ(cursor.entry(), 0u);
  }
}

// `branches` single-key branch pages above one leaf, each naming the page below as both
// children.
PageNumber chain(MemoryPageStore& store, int branches) {
  LeafPageBuilder leaf(store, 1, TreeWidths{});
  leaf.push(b("k"), b("deep"));
  PageNumber below = std::move(*std::move(leaf).build()).number();
  for (int i = 0; i < branches; ++i) {
    BranchPageBuilder branch(store, 1, std::nullopt);
    branch.push_child(below, DEFERRED_CHECKSUM);
    branch.push_key(b("m"));
    branch.push_child(below, DEFERRED_CHECKSUM);
    below = std::move(*std::move(branch).build()).number();
  }
  return below;
}

bool previous_io(const auto& result) {
  return !result.has_value() && result.error().template is<StorageError::PreviousIo>();
}

TEST(BtreeCursor, AtMostOneHundredTwentyEightBranchPagesAboveALeaf) {
  auto store = std::make_shared<MemoryPageStore>(256);
  BtreeCursor ok(chain(*store, 128), TreeFormat{}, store, 0);
  ASSERT_TRUE(ok.seek(SeekTarget::end()));
  EXPECT_EQ(ok.depth(), 128u);
  EXPECT_EQ(key_of(ok.next_back()), "k");

  BtreeCursor deep(chain(*store, 129), TreeFormat{}, store, 0);
  for (auto target : {SeekTarget::start(), SeekTarget::before(b("k"))}) {
    auto sought = deep.seek(target);
    ASSERT_FALSE(sought.has_value());
    EXPECT_EQ(sought.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
    EXPECT_TRUE(deep.failed());
    EXPECT_TRUE(previous_io(deep.next()));
    EXPECT_TRUE(previous_io(deep.next_back()));
    EXPECT_TRUE(previous_io(deep.next_leaf()));
    EXPECT_TRUE(previous_io(deep.ensure_entry(Direction::Forward)));
  }
}

TEST(BtreeCursor, FetchErrorLatchesUntilTheNextSeek) {
  RandomTree t(512, 8, 300);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.model) keys.push_back(k);
  auto pages = t.bed.check(true).pages.size();
  // Every fetch of a full scan fails in turn.
  for (uint64_t nth = 1; nth <= pages; ++nth) {
    auto cursor = t.cursor();
    t.bed.store->reset_counters();
    t.bed.store->fail_fetch_at(nth);
    size_t yielded = 0;
    std::optional<StorageError> error;
    auto sought = cursor.seek(SeekTarget::start());
    if (!sought) error = sought.error();
    while (!error) {
      auto step = cursor.next();
      if (!step) {
        error = step.error();
        break;
      }
      ASSERT_TRUE(step->has_value()) << "scan ended without meeting fetch " << nth;
      ASSERT_EQ(str((*step)->key()), keys[yielded]);
      ++yielded;
    }
    ASSERT_TRUE(error->is<StorageError::Io>()) << error->to_string();
    EXPECT_TRUE(previous_io(cursor.next()));
    EXPECT_TRUE(previous_io(cursor.next_back()));
    EXPECT_TRUE(previous_io(cursor.next_leaf()));
    // A new seek clears the failure and the cursor works again.
    ASSERT_TRUE(cursor.seek(SeekTarget::before(b(keys[yielded == 0 ? 0 : yielded - 1]))));
    EXPECT_FALSE(cursor.failed());
    EXPECT_EQ(key_of(cursor.next()), keys[yielded == 0 ? 0 : yielded - 1]);
  }
}

TEST(BtreeCursor, PageOfUnknownTypeIsCorruption) {
  TwoLeaves t;
  t.store->raw(t.right)[0] = 7;
  auto cursor = t.at(SeekTarget::start());
  EXPECT_EQ(key_of(cursor.next()), "a");
  EXPECT_EQ(key_of(cursor.next()), "b");
  auto step = cursor.next();
  ASSERT_FALSE(step.has_value());
  EXPECT_TRUE(step.error().is<StorageError::Corrupted>()) << step.error().to_string();
  EXPECT_TRUE(previous_io(cursor.next()));
  BtreeCursor seeking(t.root, TreeFormat{}, t.store, 0);
  EXPECT_FALSE(seeking.seek(SeekTarget::end()).has_value());
}

TEST(BtreeCursor, EntriesKeepTheirPageAliveAfterCursorAndStoreAreGone) {
  auto t = std::make_unique<RandomTree>(512, 4, 200);
  auto first = *t->model.begin();
  std::optional<LeafEntry> kept;
  {
    auto cursor = t->cursor();
    ASSERT_TRUE(cursor.seek(SeekTarget::start()));
    auto step = cursor.next();
    ASSERT_TRUE(step && *step);
    kept = std::move(*step);
  }
  t.reset();
  // Only the entry holds the leaf's memory now (the sanitizer watches the reads).
  EXPECT_EQ(kept->page.memory().use_count(), 1);
  EXPECT_EQ(str(kept->key()), first.first);
  EXPECT_EQ(str(kept->value()), first.second);
}

TEST(BtreeCursor, OwnedLeafKeyCopiesOneSixteenByteKey) {
  auto store = std::make_shared<MemoryPageStore>(4096);
  LeafPageBuilder builder(*store, 3, TreeWidths{16, std::nullopt});
  std::string keys[3] = {std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c')};
  std::string values[3] = {"", "value one", "v2"};
  for (int i = 0; i < 3; ++i) builder.push(b(keys[i]), b(values[i]));
  auto page = std::move(*std::move(builder).build()).share();
  for (int i = 0; i < 3; ++i) {
    auto key = owned_leaf_key(page, i);
    EXPECT_EQ(std::string(key.begin(), key.end()), keys[i]);
  }
}

}  // namespace
}  // namespace kelb
