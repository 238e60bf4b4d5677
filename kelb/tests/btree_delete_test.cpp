// Removal from trees: the value handed back in each of its three forms, the size thresholds that
// decide merges, re-splits and collapses (on hand-built trees whose shape is known), randomized
// mixed inserts and removals against std::map with the structural checker and page accounting,
// storage failures at every fetch and allocation, and damaged pages.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "support/btree_fixture.hpp"
#include "support/tree_fault_sweep.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::CommittedTreeScenario;
using testing::key_of;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;
using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- hand-built trees ----

PageNumber make_leaf(MemoryPageStore& store, const Entries& entries) {
  LeafPageBuilder builder(store, entries.size(), TreeWidths{});
  for (auto& [k, v] : entries) builder.push(b(k), b(v));
  auto page = std::move(builder).build();
  EXPECT_TRUE(page.has_value());
  return page->number();
}

PageNumber make_branch(MemoryPageStore& store, const std::vector<PageNumber>& children,
                       const std::vector<std::string>& keys) {
  BranchPageBuilder builder(store, children.size(), std::nullopt);
  for (PageNumber c : children) builder.push_child(c, DEFERRED_CHECKSUM);
  for (auto& k : keys) builder.push_key(b(k));
  auto page = std::move(builder).build();
  EXPECT_TRUE(page.has_value());
  return page->number();
}

// The tree's shape: a leaf as (key,key,...), a branch as [child sep child ...].
std::string shape(MemoryPageStore& store, PageNumber number) {
  auto bytes = store.raw(number);
  if (bytes[0] == LEAF_PAGE) {
    auto view = *LeafPageView::make(bytes, TreeWidths{});
    std::string out = "(";
    for (uint32_t i = 0; i < view.num_pairs(); ++i) out += (i ? "," : "") + str(*view.key(i));
    return out + ")";
  }
  auto view = *BranchPageView::make(bytes, std::nullopt);
  std::string out = "[" + shape(store, *view.child_page(0));
  for (uint32_t i = 0; i < view.num_keys(); ++i) {
    out += " " + str(*view.key(i)) + " " + shape(store, *view.child_page(i + 1));
  }
  return out + "]";
}

std::string shape(TreeBed& bed) {
  return bed.tree->root() ? shape(*bed.store, bed.tree->root()->root) : "empty";
}

// Installs a hand-built tree and commits it, so that its pages are committed ones.
void install(TreeBed& bed, PageNumber root, uint64_t entries) {
  bed.tree->set_root(BtreeHeader{root, DEFERRED_CHECKSUM, entries});
  ASSERT_TRUE(bed.check().ok()) << bed.check().report();
  bed.commit();
}

// Pages still in the store are exactly the reachable ones plus those queued for the commit.
void expect_accounted(TreeBed& bed, const testing::CheckedTree& checked) {
  EXPECT_EQ(bed.store->page_count(), checked.pages.size() + bed.txn->freed_pages().size());
  EXPECT_TRUE(bed.store->bad_frees().empty());
}

std::optional<std::string> take(TreeBed& bed, std::string_view key,
                                AccessGuard::Backing* backing = nullptr) {
  auto r = bed.tree->remove(b(key));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (!r || !*r) return std::nullopt;
  if (backing) *backing = (*r)->backing();
  return str((*r)->value());
}

// ---- the removed value and the simple cases ----

// 40 entries of 53 bytes each: a leaf that stays above a third after one removal.
std::string value_of(int i) { return fmt::format("value-{:02}", i) + std::string(30, 'x'); }

void fill_forty(TreeBed& bed) {
  for (int i = 0; i < 40; ++i) bed.put(fmt::format("k{:02}", i), value_of(i));
}

TEST(BtreeDelete, EmptyTreeAndAbsentKeyChangeNothing) {
  TreeBed bed(4096);
  bed.store->reset_counters();
  EXPECT_EQ(take(bed, "a"), std::nullopt);
  EXPECT_EQ(bed.store->fetches(), 0u);
  EXPECT_FALSE(bed.tree->root().has_value());

  for (int i = 0; i < 300; ++i) bed.put(fmt::format("k{:04}", i), std::string(40, 'v'));
  auto committed = bed.commit();
  bed.store->reset_counters();
  for (std::string absent : {"a", "k0100x", "zz", ""}) {
    EXPECT_EQ(take(bed, absent), std::nullopt) << absent;
  }
  EXPECT_EQ(bed.tree->root(), committed);
  EXPECT_EQ(bed.store->allocations(), 0u);
  EXPECT_EQ(bed.store->writable_fetches(), 0u);
  EXPECT_TRUE(bed.txn->freed_pages().empty());
  EXPECT_FALSE(bed.txn->poisoned());
}

TEST(BtreeDelete, RemovingTheOnlyEntryEmptiesTheTree) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed);
    TreeBed bed(4096);
    bed.put("only", "value");
    if (committed) bed.commit();
    PageNumber leaf = bed.tree->root()->root;
    AccessGuard::Backing backing{};
    EXPECT_EQ(take(bed, "only", &backing), "value");
    EXPECT_FALSE(bed.tree->root().has_value());
    // A committed leaf waits for the commit; a leaf of this transaction goes back at once and
    // the guard keeps its memory.
    EXPECT_EQ(backing, committed ? AccessGuard::Backing::ReadOnlyPage
                                 : AccessGuard::Backing::SharedMemory);
    EXPECT_EQ(bed.store->exists(leaf), committed);
    EXPECT_EQ(bed.txn->freed_pages(), committed ? std::vector<PageNumber>{leaf}
                                                : std::vector<PageNumber>{});
    EXPECT_EQ(take(bed, "only"), std::nullopt);
  }
}

TEST(BtreeDelete, InPlaceRemovalTakesTheEntryOutAtOnceAndHandsBackACopy) {
  TreeBed bed(4096);
  fill_forty(bed);
  const auto root = bed.tree->root();
  bed.store->reset_counters();
  auto removed = bed.tree->remove(b("k07"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ((*removed)->backing(), AccessGuard::Backing::OwnedBytes);
  // The entry is gone before the guard is released, and nothing else changed.
  EXPECT_EQ(bed.get("k07"), std::nullopt);
  EXPECT_EQ(bed.tree->root()->root, root->root);
  EXPECT_EQ(bed.tree->root()->length, 39u);
  EXPECT_EQ(bed.store->allocations(), 0u);
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_EQ(checked.entries.size(), 39u);
  // Later inserts reuse the bytes the entry held; the handed-back copy is unaffected.
  bed.put("k07", "a new value of another length");
  EXPECT_EQ(str((*removed)->value()), value_of(7));
}

TEST(BtreeDelete, RemovalFromACommittedLeafRewritesItAndKeepsTheOldPage) {
  TreeBed bed(4096);
  fill_forty(bed);
  auto committed = bed.commit();
  auto hashes = bed.store->committed_hashes();
  AccessGuard::Backing backing{};
  EXPECT_EQ(take(bed, "k11", &backing), value_of(11));
  EXPECT_EQ(backing, AccessGuard::Backing::ReadOnlyPage);
  EXPECT_NE(bed.tree->root()->root, committed->root);
  EXPECT_EQ(bed.tree->root()->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(bed.txn->freed_pages(), std::vector<PageNumber>{committed->root});
  EXPECT_EQ(bed.store->committed_hashes(), hashes);
  // The rewritten leaf is this transaction's: the next removal edits it in place.
  EXPECT_EQ(take(bed, "k12", &backing), value_of(12));
  EXPECT_EQ(backing, AccessGuard::Backing::OwnedBytes);
  EXPECT_TRUE(bed.check().ok());
}

TEST(BtreeDelete, ALeafStillReadByAGuardIsCopiedInsteadOfEdited) {
  TreeBed bed(4096);
  fill_forty(bed);
  PageNumber leaf = bed.tree->root()->root;
  auto held = bed.tree->get(b("k20"));
  ASSERT_TRUE(held && *held);
  Bytes before = (**held).value();
  std::vector<uint8_t> snapshot(before.begin(), before.end());
  AccessGuard::Backing backing{};
  EXPECT_EQ(take(bed, "k19", &backing), value_of(19));
  EXPECT_EQ(backing, AccessGuard::Backing::SharedMemory);
  EXPECT_NE(bed.tree->root()->root, leaf);
  EXPECT_FALSE(bed.store->exists(leaf));
  Bytes after = (**held).value();
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end()), snapshot);
  EXPECT_EQ(bed.get("k19"), std::nullopt);
  EXPECT_TRUE(bed.check().ok());
}

// ---- thresholds, merges, re-splits and collapses on hand-built trees (4096-byte pages) ----

struct ShapeCase {
  std::string name;
  std::function<PageNumber(MemoryPageStore&)> build;
  uint64_t entries;
  std::string removed_key;
  std::string shape_after;
};

const std::string V1351(1351, 'v'), V1350(1350, 'v');

std::vector<ShapeCase> shape_cases() {
  auto two = [](Entries left, std::string sep, Entries right) {
    return [=](MemoryPageStore& s) {
      return make_branch(s, {make_leaf(s, left), make_leaf(s, right)}, {sep});
    };
  };
  // Three leaves of one small entry each, under the separators "b" and "c".
  auto three_small_leaves = [](MemoryPageStore& s) {
    return make_branch(s, {make_leaf(s, {{"a0", "x"}}), make_leaf(s, {{"b0", "x"}}), make_leaf(s, {{"c0", "x"}})},
                       {"b", "c"});
  };
  return {
      // Remaining entries of exactly a third (4 + 8 + 2 + 1351 = 1365 bytes) are not underfull.
      {"third_is_not_underfull", two({{"a0", "x"}, {"a1", V1351}}, "b", {{"b0", "y"}, {"b1", "y"}}),
       4, "a0", "[(a1) b (b0,b1)]"},
      // One byte less is underfull: merged with the right sibling, and the root collapses.
      {"below_a_third_merges", two({{"a0", "x"}, {"a1", V1350}}, "b", {{"b0", "y"}, {"b1", "y"}}),
       4, "a0", "(a1,b0,b1)"},
      // Any child but the first merges with the one before it.
      {"last_child_merges_left",
       [](MemoryPageStore& s) {
         return make_branch(s,
                            {make_leaf(s, {{"a0", V1351}}), make_leaf(s, {{"b0", V1351}}),
                             make_leaf(s, {{"c0", "x"}, {"c1", "y"}})},
                            {"b", "c"});
       },
       4, "c1", "[(a0) b (b0,c0)]"},
      {"first_child_merges_right",
       [](MemoryPageStore& s) {
         return make_branch(s,
                            {make_leaf(s, {{"a0", "x"}, {"a1", "y"}}), make_leaf(s, {{"b0", V1351}}),
                             make_leaf(s, {{"c0", V1351}})},
                            {"b", "c"});
       },
       4, "a1", "[(a0,b0) c (c0)]"},
      // A sibling whose single entry fills a whole page is never merged with.
      {"sibling_of_exactly_one_page_stays",
       two({{"a0", "x"}, {"a1", "y"}}, "b", {{"b0", std::string(4082, 's')}}), 3, "a0",
       "[(a1) b (b0)]"},
      // One byte less and it is merged; the merge needs two pages and is split again.
      {"sibling_below_one_page_merges_and_splits",
       two({{"a0", "x"}, {"a1", "y"}}, "b", {{"b0", std::string(4081, 's')}}), 3, "a0",
       "[(a1) b (b0)]"},
      {"sibling_merges_into_one_page",
       two({{"a0", "x"}, {"a1", "y"}}, "b", {{"b0", std::string(4000, 's')}}), 3, "a0",
       "(a1,b0)"},
      // Emptied children drop their separator (the last one for the last child); the root
      // branch left is underfull and is written as it is.
      {"emptied_last_child_drops_last_separator",
       three_small_leaves, 3, "c0", "[(a0) b (b0)]"},
      {"emptied_middle_child_drops_its_separator",
       three_small_leaves, 3, "b0", "[(a0) b (c0)]"},
      {"emptied_first_child_drops_first_separator",
       three_small_leaves, 3, "a0", "[(b0) c (c0)]"},
      // A collapsed inner branch merges with its sibling branch; the root loses a level.
      {"collapsed_inner_branch_merges",
       [](MemoryPageStore& s) {
         PageNumber left = make_branch(s, {make_leaf(s, {{"a0", "x"}}), make_leaf(s, {{"b0", "x"}})}, {"b"});
         PageNumber right = make_branch(
             s, {make_leaf(s, {{"m0", "x"}}), make_leaf(s, {{"n0", "x"}}), make_leaf(s, {{"o0", "x"}})},
             {"n", "o"});
         return make_branch(s, {left, right}, {"m"});
       },
       5, "a0", "[(b0) m (m0) n (n0) o (o0)]"},
      // An underfull inner branch (two children) merges with the one before it.
      {"underfull_inner_branch_merges_left",
       [](MemoryPageStore& s) {
         PageNumber left = make_branch(s, {make_leaf(s, {{"a0", "x"}}), make_leaf(s, {{"b0", "x"}})}, {"b"});
         PageNumber right = make_branch(
             s, {make_leaf(s, {{"m0", "x"}}), make_leaf(s, {{"n0", "x"}}), make_leaf(s, {{"o0", "x"}})},
             {"n", "o"});
         return make_branch(s, {left, right}, {"m"});
       },
       5, "o0", "[(a0) b (b0) m (m0) n (n0)]"},
  };
}

TEST(BtreeDelete, ThresholdsMergesAndCollapsesGiveTheExpectedShapes) {
  for (const auto& c : shape_cases()) {
    SCOPED_TRACE(c.name);
    TreeBed bed(4096);
    install(bed, c.build(*bed.store), c.entries);
    auto hashes = bed.store->committed_hashes();
    auto removed = take(bed, c.removed_key);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(shape(bed), c.shape_after);
    EXPECT_EQ(bed.get(c.removed_key), std::nullopt);
    auto checked = bed.check();
    ASSERT_TRUE(checked.ok()) << checked.report();
    EXPECT_EQ(checked.entries.size(), c.entries - 1);
    expect_accounted(bed, checked);
    EXPECT_EQ(bed.store->committed_hashes(), hashes);
    bed.commit();
    EXPECT_TRUE(bed.check(true).ok());
  }
}

TEST(BtreeDelete, OversizedSiblingStaysAndAMergedSiblingIsReleased) {
  for (size_t value : {4082u, 4081u}) {
    SCOPED_TRACE(value);
    TreeBed bed(4096);
    PageNumber right = make_leaf(*bed.store, {{"b0", std::string(value, 's')}});
    PageNumber left = make_leaf(*bed.store, {{"a0", "x"}, {"a1", "y"}});
    install(bed, make_branch(*bed.store, {left, right}, {"b"}), 3);
    ASSERT_TRUE(take(bed, "a0"));
    auto checked = bed.check();
    ASSERT_TRUE(checked.ok()) << checked.report();
    const bool kept = value == 4082;
    EXPECT_EQ(checked.pages.contains(right), kept);
    auto freed = bed.txn->freed_pages();
    EXPECT_EQ(std::find(freed.begin(), freed.end(), right) != freed.end(), !kept);
  }
}

TEST(BtreeDelete, MergedLeavesThatNeedTwoPagesAreSplitAgainWithEntriesMoved) {
  TreeBed bed(4096);
  Entries left, right;
  for (int i = 0; i < 3; ++i) left.emplace_back(fmt::format("a{}", i), std::string(300, 'l'));
  for (int i = 0; i < 10; ++i) right.emplace_back(fmt::format("b{}", i), std::string(380, 'r'));
  install(bed, make_branch(*bed.store, {make_leaf(*bed.store, left), make_leaf(*bed.store, right)}, {"b"}), 13);
  ASSERT_TRUE(take(bed, "a0"));
  // a1, a2 (612 bytes) fell under a third and were merged; together with the sibling they need
  // more than a page, so the two leaves were rebuilt with entries moved to the left.
  EXPECT_EQ(shape(bed), "[(a1,a2,b0,b1,b2,b3,b4) b4 (b5,b6,b7,b8,b9)]");
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  expect_accounted(bed, checked);
}

TEST(BtreeDelete, MergedBranchesThatNeedTwoPagesAreSplitAgain) {
  // 256-byte pages: a third is 85 bytes; a branch of k 20-byte keys needs 32 + 48k bytes.
  TreeBed bed(256);
  auto key = [](char c) { return std::string(20, c); };
  auto& s = *bed.store;
  PageNumber left = make_branch(s, {make_leaf(s, {{"a", "1"}}), make_leaf(s, {{key('b'), "1"}})}, {key('a')});
  std::vector<PageNumber> leaves;
  std::vector<std::string> keys;
  for (char c = 'd'; c <= 'h'; ++c) leaves.push_back(make_leaf(s, {{key(c), "1"}}));
  for (char c = 'd'; c < 'h'; ++c) keys.push_back(key(c));
  PageNumber right = make_branch(s, leaves, keys);
  install(bed, make_branch(s, {left, right}, {key('c')}), 7);
  ASSERT_TRUE(take(bed, "a"));
  // The left branch collapsed into (b...); merged with the right one it holds five keys
  // (32 + 5 * 48 = 272 bytes), more than a page, and is split again around its middle key.
  auto k = [&](char c) { return key(c); };
  EXPECT_EQ(shape(bed), fmt::format("[[({}) {} ({}) {} ({})] {} [({}) {} ({}) {} ({})]]", k('b'), k('c'),
                                    k('d'), k('d'), k('e'), k('e'), k('f'), k('f'), k('g'), k('g'),
                                    k('h')));
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  expect_accounted(bed, checked);
}

TEST(BtreeDelete, CollapsedRootKeepsTheCarriedChecksum) {
  TreeBed bed(4096);
  PageNumber left = make_leaf(*bed.store, {{"a0", "x"}});
  PageNumber right = make_leaf(*bed.store, {{"b0", "y"}, {"b1", "z"}});
  install(bed, make_branch(*bed.store, {left, right}, {"b"}), 3);
  auto branch = BranchPageView::make(bed.store->raw(bed.tree->root()->root), std::nullopt);
  const Checksum recorded = *branch->child_checksum(1);
  ASSERT_NE(recorded, DEFERRED_CHECKSUM);
  bed.store->reset_counters();
  ASSERT_TRUE(take(bed, "a0"));
  // The tree lost a level: the remaining leaf is the root, with the checksum its parent held.
  ASSERT_TRUE(bed.tree->root().has_value());
  EXPECT_EQ(bed.tree->root()->root, right);
  EXPECT_EQ(bed.tree->root()->checksum, recorded);
  EXPECT_EQ(bed.tree->root()->length, 2u);
  EXPECT_EQ(bed.store->allocations(), 0u);
  auto checked = bed.check(true);  // no placeholder anywhere: still a finalised tree
  ASSERT_TRUE(checked.ok()) << checked.report();
  expect_accounted(bed, checked);
}

TEST(BtreeDelete, UnderfullRootLeafIsRewrittenSmaller) {
  TreeBed bed(4096);
  install(bed, make_leaf(*bed.store, {{"a", std::string(1500, 'a')}, {"b", "1"}, {"c", "2"}}), 3);
  PageNumber old = bed.tree->root()->root;
  ASSERT_TRUE(take(bed, "a"));
  EXPECT_NE(bed.tree->root()->root, old);
  EXPECT_EQ(bed.tree->root()->checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(shape(bed), "(b,c)");
  // An uncommitted root leaf that falls under a third is rewritten too, not edited.
  bed.put("d", "3");
  bed.store->reset_counters();
  AccessGuard::Backing backing{};
  EXPECT_EQ(take(bed, "b", &backing), "1");
  EXPECT_EQ(backing, AccessGuard::Backing::SharedMemory);
  EXPECT_EQ(bed.store->allocations(), 1u);
  EXPECT_EQ(bed.store->writable_fetches(), 0u);
  EXPECT_EQ(shape(bed), "(c,d)");
}

TEST(BtreeDelete, RepeatedRemovalsFromALeafOfThisTransactionTouchOnlyThatLeaf) {
  TreeBed bed(1024);
  for (int i = 0; i < 200; ++i) bed.put(fmt::format("k{:03}", i), std::string(30, 'v'));
  bed.commit();
  ASSERT_TRUE(take(bed, "k100"));  // rewrites the path to the leaf
  const auto root = bed.tree->root();
  bed.store->reset_counters();
  ASSERT_TRUE(take(bed, "k101"));
  // The leaf lost the entry in place; the branches above already record it as rewritten.
  EXPECT_EQ(bed.store->allocations(), 0u);
  EXPECT_EQ(bed.store->writable_fetches(), 1u);
  EXPECT_EQ(bed.tree->root(), (BtreeHeader{root->root, DEFERRED_CHECKSUM, root->length - 1}));
  EXPECT_TRUE(bed.check().ok());
}

TEST(BtreeDelete, ALeafOfThisTransactionUnderAThirdIsFreedAndMerged) {
  TreeBed bed(4096);
  PageNumber left = make_leaf(*bed.store, {{"a0", "x"}, {"a1", V1351}});
  PageNumber right = make_leaf(*bed.store, {{"b0", "y"}, {"b1", "y"}});
  install(bed, make_branch(*bed.store, {left, right}, {"b"}), 4);
  ASSERT_TRUE(take(bed, "a0"));  // the left leaf is rewritten: now a page of this transaction
  PageNumber rewritten = *BranchPageView::make(bed.store->raw(bed.tree->root()->root), std::nullopt)->child_page(0);
  ASSERT_TRUE(bed.store->uncommitted(rewritten));
  bed.put("a05", "z");  // in place
  bed.store->reset_counters();
  AccessGuard::Backing backing{};
  EXPECT_EQ(take(bed, "a1", &backing), V1351);
  EXPECT_EQ(backing, AccessGuard::Backing::SharedMemory);
  EXPECT_EQ(bed.store->writable_fetches(), 0u);  // not edited
  EXPECT_EQ(shape(bed), "(a05,b0,b1)");
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  expect_accounted(bed, checked);
}

TEST(BtreeDelete, ABranchStillReadElsewhereIsCopiedInsteadOfEdited) {
  TreeBed bed(1024);
  for (int i = 0; i < 200; ++i) bed.put(fmt::format("k{:03}", i), std::string(30, 'v'));
  bed.commit();
  ASSERT_TRUE(take(bed, "k100"));  // the root branch is now a page of this transaction
  const PageNumber root = bed.tree->root()->root;
  ASSERT_TRUE(bed.store->uncommitted(root));
  auto held = bed.store->get_page(root, 0);
  ASSERT_TRUE(held.has_value());
  std::vector<uint8_t> before(held->bytes().begin(), held->bytes().end());
  // A removal from another (committed) leaf changes the child the root records.
  ASSERT_TRUE(take(bed, "k010"));
  EXPECT_NE(bed.tree->root()->root, root);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), held->bytes().begin()));
  EXPECT_EQ(bed.get("k010"), std::nullopt);
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  held = ReadOnlyPage();
  // Without another holder the same kind of change is made in place.
  const PageNumber copied = bed.tree->root()->root;
  ASSERT_TRUE(take(bed, "k190"));
  EXPECT_EQ(bed.tree->root()->root, copied);
}

TEST(BtreeDelete, DamagedTreesGiveCorruptedErrors) {
  struct Damage {
    std::string name;
    std::function<std::optional<BtreeHeader>(MemoryPageStore&)> build;
    std::string key;
    std::string error;
  };
  const std::vector<Damage> cases = {
      {"entry count of zero",
       [](MemoryPageStore& s) {
         return BtreeHeader{make_leaf(s, {{"a", "1"}, {"b", std::string(2000, 'b')}}), DEFERRED_CHECKSUM, 0};
       },
       "a", "records no entries"},
      {"entry count differing from a rewritten root leaf",
       [](MemoryPageStore& s) {
         return BtreeHeader{make_leaf(s, {{"a", "1"}, {"b", "2"}, {"c", "3"}}), DEFERRED_CHECKSUM, 7};
       },
       "a", "Tree records 6 entries, but its root leaf"},
      {"sibling that is the branch itself",
       [](MemoryPageStore& s) {
         PageNumber leaf = make_leaf(s, {{"a", "1"}, {"b", "2"}});
         PageNumber branch = make_branch(s, {leaf, leaf}, {"b"});
         // Point the second child at the branch itself.
         auto bytes = s.raw(branch);
         store_u64(bytes.data() + 24 + 16 + 8, branch.to_packed());
         return BtreeHeader{branch, DEFERRED_CHECKSUM, 2};
       },
       "a", "Cycle detected in Btree pages"},
      {"sibling of another kind",
       [](MemoryPageStore& s) {
         PageNumber inner = make_branch(s, {make_leaf(s, {{"c", "1"}}), make_leaf(s, {{"d", "1"}})}, {"c"});
         PageNumber branch = make_branch(s, {make_leaf(s, {{"a", "1"}, {"b", "1"}}), inner}, {"b"});
         return BtreeHeader{branch, DEFERRED_CHECKSUM, 4};
       },
       "a", "is not of the same kind as its sibling"},
      {"page of unknown type",
       [](MemoryPageStore& s) {
         PageNumber leaf = make_leaf(s, {{"a", "1"}});
         s.raw(leaf)[0] = 7;
         return BtreeHeader{leaf, DEFERRED_CHECKSUM, 1};
       },
       "a", "has unknown type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBed bed(4096);
    auto root = c.build(*bed.store);
    bed.tree->set_root(root);
    auto r = bed.tree->remove(b(c.key));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_EQ(bed.tree->root(), root);
    EXPECT_TRUE(bed.txn->poisoned());
  }
}

// ---- randomized mixed inserts and removals ----

struct MixedRun {
  uint32_t page_size;
  uint64_t seed;
};

void run_mixed(MixedRun run) {
  SCOPED_TRACE(fmt::format("page size {}, seed {}", run.page_size, run.seed));
  TreeBed bed(run.page_size);
  std::mt19937_64 rng(test::test_seed(run.seed));
  std::map<std::string, std::string> model;
  const int operations = int(1500 * test::test_scale());
  const int key_space = run.page_size == 256 ? 300 : 1200;
  // A common prefix keeps separators long, so that branches fill and the tree grows levels.
  const std::string prefix(run.page_size / 16, 'k');
  auto make_key = [&](uint64_t n) { return prefix + fmt::format("{:x}", n); };
  auto value_for = [&](int round) {
    switch (rng() % 8) {
      case 0: return std::string();
      case 1: return std::string(run.page_size + rng() % run.page_size, char('A' + round % 26));
      default: return std::string(rng() % (run.page_size / 6), char('a' + round % 26));
    }
  };
  std::map<PageNumber, uint64_t> committed = bed.store->committed_hashes();
  uint32_t max_height = 0, collapses = 0, last_height = 0;
  std::vector<std::pair<AccessGuard, std::string>> held;
  auto track_height = [&] {
    uint32_t height = 0;
    if (bed.tree->root()) {
      for (PageNumber p = bed.tree->root()->root;; ++height) {
        auto bytes = bed.store->raw(p);
        if (bytes[0] == LEAF_PAGE) break;
        p = *BranchPageView::make(bytes, std::nullopt)->child_page(0);
      }
      ++height;
    }
    if (height < last_height) ++collapses;
    last_height = height;
    max_height = std::max(max_height, height);
  };
  for (int round = 0; round < operations; ++round) {
    // Phases that grow and shrink the tree, so that merges and collapses happen at every level.
    const bool grow = (round / 300) % 2 == 0;
    std::string key = make_key(rng() % key_space);
    if (rng() % 5 == 0) key += std::string(rng() % 40, 'p');
    if (rng() % 100 < (grow ? 65 : 25)) {
      std::string value = value_for(round);
      bed.put(key, value);
      model[key] = value;
    } else {
      if (!model.empty() && rng() % 3 != 0) {
        auto it = model.lower_bound(key);
        if (it == model.end()) it = model.begin();
        key = it->first;
      }
      auto r = bed.tree->remove(b(key));
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      auto it = model.find(key);
      ASSERT_EQ(r->has_value(), it != model.end()) << key;
      if (it != model.end()) {
        ASSERT_EQ(str((*r)->value()), it->second);
        if (rng() % 4 == 0) held.emplace_back(std::move(**r), it->second);
        model.erase(it);
      }
    }
    // Sometimes a reader holds a value of the tree across the next operations.
    if (!model.empty() && rng() % 10 == 0) {
      auto it = model.lower_bound(make_key(rng() % key_space));
      if (it != model.end()) {
        auto g = bed.tree->get(b(it->first));
        ASSERT_TRUE(g && *g);
        held.emplace_back(std::move(**g), it->second);
      }
    }
    if (held.size() > 6) held.erase(held.begin(), held.begin() + 3);

    auto checked = bed.check();
    ASSERT_TRUE(checked.ok()) << "round " << round << "\n" << checked.report();
    ASSERT_EQ(checked.entries.size(), model.size());
    ASSERT_TRUE(std::equal(checked.entries.begin(), checked.entries.end(), model.begin(),
                           [](auto& a, auto& m) { return a.first == m.first && a.second == m.second; }))
        << "round " << round;
    ASSERT_EQ(bed.store->page_count(), checked.pages.size() + bed.txn->freed_pages().size())
        << "round " << round;
    for (auto& [guard, value] : held) ASSERT_EQ(str(guard.value()), value);

    track_height();

    if (round % 97 == 96) {
      // Pages of the last commit never changed during the transaction.
      auto now = bed.store->committed_hashes();
      for (auto& [page, hash] : committed) ASSERT_EQ(now.at(page), hash) << page.to_string();
      bed.commit();
      ASSERT_TRUE(bed.check(true).ok());
      ASSERT_EQ(bed.store->page_count(), bed.check(true).pages.size());
      committed = bed.store->committed_hashes();
    }
  }
  // Everything goes, in random order.
  std::vector<std::string> keys;
  for (auto& [k, v] : model) keys.push_back(k);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(take(bed, keys[i]), model[keys[i]]);
    track_height();
    if (i % 7 == 0 || i + 1 == keys.size()) {
      auto checked = bed.check();
      ASSERT_TRUE(checked.ok()) << checked.report();
      ASSERT_EQ(checked.entries.size(), keys.size() - i - 1);
      ASSERT_EQ(bed.store->page_count(), checked.pages.size() + bed.txn->freed_pages().size());
    }
  }
  EXPECT_FALSE(bed.tree->root().has_value());
  bed.commit();
  EXPECT_EQ(bed.store->page_count(), 0u);
  EXPECT_TRUE(bed.store->bad_frees().empty());
  EXPECT_GE(max_height, 3u);
  // Levels were lost on the way down (to an empty tree, which counts as one).
  EXPECT_GE(collapses, max_height);
}

TEST(BtreeDelete, RandomMixedAgainstMapAtPageSize256) { run_mixed({256, 7}); }
TEST(BtreeDelete, RandomMixedAgainstMapAtPageSize1024) { run_mixed({1024, 8}); }
TEST(BtreeDelete, RandomMixedAgainstMapAtPageSize4096) { run_mixed({4096, 9}); }

TEST(BtreeDelete, FixedWidthKeysAreRemovedInTheirOrder) {
  TreeFormat format{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination};
  TreeBed bed(256, format);
  const auto key = &testing::transaction_page_key;
  std::map<std::pair<uint64_t, uint64_t>, std::string> model;
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    uint64_t t = rng() % 300, p = rng() % 3;
    std::string v(rng() % 30, 'v');
    bed.put(key(t, p), v);
    model[{t, p}] = v;
  }
  bed.commit();
  for (auto it = model.begin(); it != model.end();) {
    ASSERT_EQ(take(bed, key(it->first.first, it->first.second)), it->second);
    it = model.erase(it);
    if (it != model.end()) ++it;  // every other entry
  }
  auto numeric = [](const std::string& a, const std::string& c) {
    auto txn = [](const std::string& k, int at) {
      return load_u64(reinterpret_cast<const uint8_t*>(k.data()) + at);
    };
    auto l = std::pair(txn(a, 0), txn(a, 8)), r = std::pair(txn(c, 0), txn(c, 8));
    return l < r ? -1 : l > r ? 1 : 0;
  };
  testing::TreeChecker checker(*bed.store, 16, std::nullopt, numeric);
  auto checked = checker.check(bed.tree->root(), false);
  ASSERT_TRUE(checked.ok()) << checked.report();
  ASSERT_EQ(checked.entries.size(), model.size());
  auto m = model.begin();
  for (auto& [k, v] : checked.entries) {
    EXPECT_EQ(k, key(m->first.first, m->first.second));
    ++m;
  }
}

// ---- depth bound ----

// A chain of single-key branches, each naming the next page as both children.
std::optional<BtreeHeader> chain(MemoryPageStore& store, int branches) {
  PageNumber below = make_leaf(store, {{"k", "deep"}});
  for (int i = 0; i < branches; ++i) below = make_branch(store, {below, below}, {"m"});
  return BtreeHeader{below, DEFERRED_CHECKSUM, 1};
}

TEST(BtreeDelete, DescentStopsAtOneHundredTwentyEightPages) {
  for (int branches : {127, 128}) {
    TreeBed bed(256);
    bed.tree->set_root(chain(*bed.store, branches));
    auto r = bed.tree->remove(b("z"));  // absent: the descent reaches the leaf and changes nothing
    if (branches == 127) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
      EXPECT_FALSE(bed.txn->poisoned());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
      EXPECT_TRUE(bed.txn->poisoned());
    }
  }
}

// ---- storage failures ----

// A committed tree of three levels and a batch of removals that merges and collapses at every
// level, with a few inserts in between.
CommittedTreeScenario removal_scenario() {
  return CommittedTreeScenario(150, [](TreeBed& bed) {
    for (int i = 0; i < 150; ++i) bed.put(key_of(i), std::string(12 + i % 7, 'v'));
  });
}

void check_every_failure_point(bool allocations) {
  CommittedTreeScenario s = removal_scenario();
  auto removal = [&](int i) {
    // Runs of neighbouring keys, so that leaves of this transaction fall under a third too.
    return i % 10 == 9 ? s.bed.tree->insert(b(key_of(300 + i)), b("back"))
                       : s.bed.tree->remove(b(key_of(i < 30 ? i : 149 - i)));
  };
  auto check_failed = [&](int failed) {
    if (failed % 10 != 9) {
      // A failed removal gives no page back: the tree the root record names is still whole
      // (a leaf may already have lost the entry in place, so only its count may differ).
      auto after = s.bed.check();
      for (auto& problem : after.problems) {
        EXPECT_EQ(problem.rfind("header counts", 0), 0u) << problem;
      }
    }
  };
  auto refused = [&] { return s.bed.tree->remove(b(key_of(149))); };
  testing::check_every_failure_point(s, allocations, 15, 60, removal, check_failed, refused);
}

TEST(BtreeDeleteFaults, EveryAllocationFailureIsReturnedAndPoisons) {
  check_every_failure_point(true);
}

TEST(BtreeDeleteFaults, EveryFetchFailureIsReturnedAndPoisons) { check_every_failure_point(false); }

// Damage committed pages at random and remove over them: every removal answers a value, none,
// or a Corrupted error, and never reads outside a page or stops the process.
TEST(BtreeDeleteFaults, DamagedPagesGiveCorruptedNeverACrash) {
  TreeBed bed(256);
  std::mt19937 build_rng(21);
  for (int i = 0; i < 200; ++i) bed.put(key_of(int(build_rng() % 400)), std::string(build_rng() % 30, 'v'));
  auto committed = bed.commit();
  auto tree_pages = bed.check(true).pages;
  std::vector<PageNumber> pages(tree_pages.begin(), tree_pages.end());
  std::mt19937 rng(4321);
  int answered = 0, corrupted_errors = 0;
  const int rounds = int(600 * test::test_scale());
  for (int round = 0; round < rounds; ++round) {
    auto damaged = testing::damage_random_page(*bed.store, pages, rng);
    for (int q = 0; q < 12; ++q) {
      auto r = bed.tree->remove(b(key_of(int(rng() % 400))));
      if (!r) {
        EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << r.error().to_string();
        ++corrupted_errors;
        break;
      }
      ++answered;
      if (*r) (void)str((**r).value());
    }
    bed.rollback(committed);
    damaged.restore();
  }
  EXPECT_GT(answered, 0);
  EXPECT_GT(corrupted_errors, 0);
  auto checked = bed.check(true);
  EXPECT_TRUE(checked.ok()) << checked.report();
}

}  // namespace
}  // namespace kelb
