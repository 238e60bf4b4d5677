// Batched leaf removal on page-list trees: the greedy packing of a run's survivors, runs that
// absorb a neighbour on the left or the right, a neighbour of one oversized entry left alone, a
// small tail joined with the group before and split in two, runs that empty their children or
// their whole parent, and random trees with random runs and index sets against an ordered
// model, with the tree checker and page accounting after every rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelb/tree_store/leaf_runs.hpp"
#include "support/page_list_bed.hpp"

namespace kelb {
namespace {

using testing::page_list_key;
using testing::PageListBed;

// ---- packing ----

std::deque<EntryRanges> entries_of(const std::vector<uint64_t>& sizes, uint64_t key_width) {
  std::deque<EntryRanges> out;
  uint64_t at = 0;
  for (uint64_t size : sizes) {
    EntryRanges e{at, at + key_width, at + key_width, at + key_width + size};
    out.push_back(e);
    at = e.value_end;
  }
  return out;
}

std::vector<size_t> group_lengths(const std::vector<LeafGroup>& groups) {
  std::vector<size_t> out;
  size_t expected_begin = 0;
  for (auto& g : groups) {
    EXPECT_EQ(g.begin, expected_begin);
    expected_begin = g.end;
    out.push_back(g.end - g.begin);
  }
  return out;
}

TEST(LeafRunPacking, GroupsFillPagesGreedily) {
  const TreeWidths widths{16, std::nullopt};  // one entry costs 4 + 16 + its value bytes
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::vector<size_t> groups;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one small entry", {10}, {1}},
      // 4 + 3 * (4 + 16 + 144) = 496 <= 512; a fourth would make 660.
      {"three fill a page", {144, 144, 144, 144}, {3, 1}},
      // Exactly the page size still fits: 4 + 2 * 20 + 236 + 232 = 512.
      {"exactly one page", {236, 232}, {2}},
      {"one byte over", {236, 233}, {1, 1}},
      {"oversized entry alone", {10, 2000, 10}, {1, 1, 1}},
      {"oversized first", {2000, 10, 10}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = pack_leaf_groups(entries_of(c.values, 16), widths, 512);
    EXPECT_EQ(group_lengths(groups), c.groups);
  }
}

TEST(LeafRunPacking, NoGroupHoldsMoreThan65535Entries) {
  // Zero-width entries never fill a page; only the entry limit splits them.
  const TreeWidths widths{0, 0};
  auto groups = pack_leaf_groups(entries_of(std::vector<uint64_t>(140000, 0), 0), widths, 4096);
  EXPECT_EQ(group_lengths(groups), (std::vector<size_t>{65535, 65535, 8930}));
}

// ---- rewrites on real trees ----

struct BranchInfo {
  std::vector<PageNumber> children;
  bool leaf_children = false;
};

BranchInfo branch_info(PageListBed& t, PageNumber page) {
  auto bytes = t.bed.store->raw(page);
  auto view = BranchPageView::make(bytes, 16);
  BranchInfo info;
  for (uint32_t j = 0; j <= view->num_keys(); ++j) info.children.push_back(*view->child_page(j));
  info.leaf_children = t.bed.store->raw(info.children[0])[0] == LEAF_PAGE;
  return info;
}

uint32_t leaf_count(PageListBed& t, PageNumber page) {
  return LeafPageView::make(t.bed.store->raw(page), TreeWidths{16, std::nullopt})->num_pairs();
}

std::vector<std::string> leaf_keys(PageListBed& t, PageNumber page) {
  auto view = *LeafPageView::make(t.bed.store->raw(page), TreeWidths{16, std::nullopt});
  std::vector<std::string> out;
  for (uint32_t i = 0; i < view.num_pairs(); ++i) out.push_back(testing::str(*view.key(i)));
  return out;
}

// The path from the root down to a branch whose children are leaves, choosing children with
// `choose` (given the branch's key count).
template <class Choose>
RunPath path_to_leaf_parent(PageListBed& t, Choose choose) {
  RunPath path;
  PageNumber page = t.bed.tree->root()->root;
  for (;;) {
    auto fetched = t.bed.store->get_page(page, 0);
    EXPECT_TRUE(fetched.has_value());
    auto view = *BranchPageView::make(fetched->bytes(), 16);
    uint64_t child = choose(view.num_keys());
    PageNumber next = *view.child_page(uint32_t(child));
    path.push_back(RunPathElement{*fetched, view.num_keys(), child});
    if (t.bed.store->raw(next)[0] == LEAF_PAGE) return path;
    page = next;
  }
}

// Gathers the survivors of children [start, end) of the path's last branch into a run, each
// leaf losing the entries `skip` picks for it, and takes the removed entries out of the model.
template <class Skip>
LeafRunRewrite gather_run(PageListBed& t, const RunPath& path, uint64_t start, uint64_t end,
                          Skip skip) {
  const RunPathElement& parent = path.back();
  auto view = *BranchPageView::make(parent.page.bytes(), 16);
  LeafRunRewrite run;
  run.start_child = start;
  run.end_child = end;
  run.parent = parent.page.number();
  for (uint64_t j = start; j < end; ++j) {
    auto leaf = *t.bed.store->get_page(*view.child_page(uint32_t(j)), 0);
    auto leaf_view = *LeafPageView::make(leaf.bytes(), TreeWidths{16, std::nullopt});
    std::vector<uint32_t> removed = skip(leaf_view.num_pairs());
    for (uint32_t i : removed) t.model.erase(testing::str(*leaf_view.key(i)));
    EXPECT_TRUE(leaf_view.copy_entries_except(removed, true, run.entries, run.bytes));
    run.removed_count += removed.size();
  }
  return run;
}

Status run_removal(PageListBed& t, RunPath path, LeafRunRewrite run) {
  std::optional<BtreeHeader> root = t.bed.tree->root();
  std::vector<PageNumber> freed;
  RunRemoval removal{root, t.bed.tree->pages(), freed, t.bed.tree->format()};
  Status s = remove_run(removal, std::move(path), std::move(run));
  t.bed.tree->set_root(root);
  t.bed.txn->append_freed(freed);
  return s;
}

Status leaf_removal(PageListBed& t, RunPath path, ReadOnlyPage leaf, std::vector<uint32_t> indexes) {
  std::optional<BtreeHeader> root = t.bed.tree->root();
  std::vector<PageNumber> freed;
  RunRemoval removal{root, t.bed.tree->pages(), freed, t.bed.tree->format()};
  Status s = remove_leaf_entries(removal, std::move(path), std::move(leaf), indexes);
  t.bed.tree->set_root(root);
  t.bed.txn->append_freed(freed);
  return s;
}

std::vector<uint32_t> all_but(uint32_t n, uint32_t keep) {
  std::vector<uint32_t> out;
  for (uint32_t i = keep; i < n; ++i) out.push_back(i);
  return out;
}

// Ascending keys with values of `value_length` bytes: a two-level tree of full leaves.
void fill_ascending(PageListBed& t, int count, size_t value_length, uint64_t first = 1) {
  for (int i = 0; i < count; ++i) {
    t.put(page_list_key(first + i, 0), std::string(value_length, char('a' + i % 26)));
  }
}

// The keys of the leaves [first, last) of a branch, in order.
std::vector<std::string> keys_of_children(PageListBed& t, const BranchInfo& info, size_t first,
                                          size_t last) {
  std::vector<std::string> out;
  for (size_t j = first; j < last; ++j) {
    auto keys = leaf_keys(t, info.children[j]);
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

TEST(LeafRuns, ASmallRunAbsorbsTheLeafBeforeIt) {
  PageListBed t(512);
  fill_ascending(t, 30, 100);
  t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  ASSERT_TRUE(before.leaf_children);
  ASSERT_GE(before.children.size(), 5u);
  auto left_keys = leaf_keys(t, before.children[0]);
  ASSERT_EQ(left_keys.size(), 4u);
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 1; });
  // Child 1 keeps its first entry and child 2 nothing: 124 bytes, below a third of a page.
  std::vector<std::string> survivors = {leaf_keys(t, before.children[1])[0]};
  int child = 0;
  LeafRunRewrite run = gather_run(t, path, 1, 3, [&](uint32_t n) { return all_but(n, child++ == 0 ? 1 : 0); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto after = branch_info(t, t.bed.tree->root()->root);
  // Child 0 was taken into the run: its four entries and the survivor need two pages
  // (4 + 5 * 120 bytes), balanced as two and three entries; three children became two leaves.
  ASSERT_EQ(after.children.size(), before.children.size() - 1);
  EXPECT_NE(after.children[0], before.children[0]);
  std::vector<std::string> want = left_keys;
  want.insert(want.end(), survivors.begin(), survivors.end());
  EXPECT_EQ(keys_of_children(t, after, 0, 2), want);
  std::multiset<uint32_t> counts{leaf_count(t, after.children[0]), leaf_count(t, after.children[1])};
  EXPECT_EQ(counts, (std::multiset<uint32_t>{2, 3}));
  EXPECT_EQ(after.children[2], before.children[3]);
}

TEST(LeafRuns, ASmallRunAtTheFirstChildAbsorbsTheLeafAfterIt) {
  PageListBed t(512);
  fill_ascending(t, 30, 100);
  t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  auto right_keys = leaf_keys(t, before.children[1]);
  ASSERT_EQ(right_keys.size(), 4u);
  std::string survivor = leaf_keys(t, before.children[0])[0];
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 0; });
  LeafRunRewrite run = gather_run(t, path, 0, 1, [](uint32_t n) { return all_but(n, 1); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto after = branch_info(t, t.bed.tree->root()->root);
  // The survivor and child 1's four entries need two pages; the small tail is balanced, so
  // the two new leaves hold two and three entries.
  ASSERT_EQ(after.children.size(), before.children.size());
  EXPECT_NE(after.children[1], before.children[1]);
  std::vector<std::string> want = {survivor};
  want.insert(want.end(), right_keys.begin(), right_keys.end());
  EXPECT_EQ(keys_of_children(t, after, 0, 2), want);
  std::multiset<uint32_t> counts{leaf_count(t, after.children[0]), leaf_count(t, after.children[1])};
  EXPECT_EQ(counts, (std::multiset<uint32_t>{2, 3}));
  EXPECT_EQ(after.children[2], before.children[2]);
}

TEST(LeafRuns, AbsorbedEntriesThatFitOnePageMakeOneLeaf) {
  // Entries of 4 + 16 + 10 bytes: 16 fill a 512-byte leaf (484 bytes).
  PageListBed t(512);
  fill_ascending(t, 80, 10);
  t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  ASSERT_GE(before.children.size(), 4u);
  ASSERT_EQ(leaf_count(t, before.children[1]), 16u);
  // Child 1 keeps 8 entries (244 bytes, not small): rewritten alone, nothing absorbed.
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 1; });
  LeafRunRewrite run = gather_run(t, path, 1, 2, [](uint32_t n) { return all_but(n, 8); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto middle = branch_info(t, t.bed.tree->root()->root);
  ASSERT_EQ(middle.children.size(), before.children.size());
  EXPECT_EQ(middle.children[0], before.children[0]);
  EXPECT_EQ(leaf_count(t, middle.children[1]), 8u);
  // Child 0 keeps 2 entries (64 bytes): it takes in child 1, and the ten fit one leaf.
  path = path_to_leaf_parent(t, [](uint32_t) { return 0; });
  run = gather_run(t, path, 0, 1, [](uint32_t n) { return all_but(n, 2); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto after = branch_info(t, t.bed.tree->root()->root);
  ASSERT_EQ(after.children.size(), middle.children.size() - 1);
  EXPECT_EQ(leaf_count(t, after.children[0]), 10u);
  EXPECT_EQ(after.children[1], middle.children[2]);
}

TEST(LeafRuns, ANeighbourOfOneOversizedEntryIsNotAbsorbed) {
  PageListBed t(512);
  t.put(page_list_key(1, 0), std::string(700, 'B'));
  fill_ascending(t, 20, 100, 2);
  t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  ASSERT_EQ(leaf_count(t, before.children[0]), 1u);
  ASSERT_GE(t.bed.store->raw(before.children[0]).size(), 512u);
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 1; });
  LeafRunRewrite run = gather_run(t, path, 1, 2, [](uint32_t n) { return all_but(n, 1); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto after = branch_info(t, t.bed.tree->root()->root);
  // The big leaf stays where it was; the survivor is a small leaf of its own.
  EXPECT_EQ(after.children.size(), before.children.size());
  EXPECT_EQ(after.children[0], before.children[0]);
  EXPECT_EQ(leaf_count(t, after.children[1]), 1u);
}

TEST(LeafRuns, ASmallTailIsJoinedWithTheGroupBeforeAndSplitInHalf) {
  // 4 + 4 * (4 + 16 + 100) = 484 bytes: four entries fill a 512-byte page, five need two.
  PageListBed t(512);
  fill_ascending(t, 40, 100);
  t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  ASSERT_GE(before.children.size(), 6u);
  for (int j = 0; j < 3; ++j) ASSERT_EQ(leaf_count(t, before.children[j]), 4u);
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 0; });
  // Children 0..2 keep 2 + 2 + 1 entries: greedy packing would give 4 and 1.
  int leaf = 0;
  LeafRunRewrite run = gather_run(t, path, 0, 3, [&](uint32_t n) {
    return all_but(n, leaf++ < 2 ? 2 : 1);
  });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  auto after = branch_info(t, t.bed.tree->root()->root);
  ASSERT_EQ(after.children.size(), before.children.size() - 1);
  std::multiset<uint32_t> counts{leaf_count(t, after.children[0]), leaf_count(t, after.children[1])};
  EXPECT_EQ(counts, (std::multiset<uint32_t>{2, 3}));
  EXPECT_EQ(after.children[2], before.children[3]);
}

TEST(LeafRuns, EmptiedChildrenDisappearAndAnEmptiedRootParentEmptiesTheTree) {
  {
    PageListBed t(512);
    fill_ascending(t, 30, 100);
    t.bed.commit();
    auto before = branch_info(t, t.bed.tree->root()->root);
    const uint64_t last = before.children.size();
    // The run reaches the parent's last child: the new last child brings no separator.
    RunPath path = path_to_leaf_parent(t, [&](uint32_t) { return last - 2; });
    LeafRunRewrite run = gather_run(t, path, last - 2, last, [](uint32_t n) { return all_but(n, 0); });
    ASSERT_TRUE(run.entries.empty());
    ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
    t.expect_matches_model();
    auto after = branch_info(t, t.bed.tree->root()->root);
    EXPECT_EQ(after.children.size(), before.children.size() - 2);
    EXPECT_TRUE(std::equal(after.children.begin(), after.children.end(), before.children.begin()));
  }
  {
    PageListBed t(512);
    fill_ascending(t, 12, 100);
    t.bed.commit();
    auto before = branch_info(t, t.bed.tree->root()->root);
    RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 0; });
    LeafRunRewrite run = gather_run(t, path, 0, before.children.size(),
                                    [](uint32_t n) { return all_but(n, 0); });
    ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
    EXPECT_TRUE(t.model.empty());
    EXPECT_FALSE(t.bed.tree->root().has_value());
    t.expect_matches_model();
  }
}

TEST(LeafRuns, ARunLeavingOneChildCollapsesTheRootIntoIt) {
  PageListBed t(512);
  fill_ascending(t, 12, 100);
  auto committed = t.bed.commit();
  auto before = branch_info(t, t.bed.tree->root()->root);
  ASSERT_GE(before.children.size(), 3u);
  const Checksum first_child_sum =
      *BranchPageView::make(t.bed.store->raw(committed->root), 16)->child_checksum(0);
  RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 1; });
  LeafRunRewrite run = gather_run(t, path, 1, before.children.size(),
                                  [](uint32_t n) { return all_but(n, 0); });
  ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
  t.expect_matches_model();
  // The remaining leaf is the root now and keeps the checksum its parent recorded.
  ASSERT_TRUE(t.bed.tree->root().has_value());
  EXPECT_EQ(t.bed.tree->root()->root, before.children[0]);
  EXPECT_EQ(t.bed.tree->root()->checksum, first_child_sum);
  EXPECT_NE(first_child_sum, DEFERRED_CHECKSUM);
}

TEST(LeafRuns, RemovingEntriesOfARootLeaf) {
  struct Case {
    const char* name;
    int entries;
    std::vector<uint32_t> removed;
  };
  for (const Case& c : std::vector<Case>{{"all", 3, {0, 1, 2}},
                                         {"all but one small", 6, {0, 1, 3, 4, 5}},
                                         {"a few of many", 30, {0, 7, 29}}}) {
    SCOPED_TRACE(c.name);
    PageListBed t(4096);
    fill_ascending(t, c.entries, 20);
    t.bed.commit();
    ASSERT_EQ(t.bed.store->raw(t.bed.tree->root()->root)[0], LEAF_PAGE);
    auto leaf = *t.bed.store->get_page(t.bed.tree->root()->root, 0);
    for (uint32_t i : c.removed) t.model.erase(page_list_key(1 + i, 0));
    ASSERT_TRUE(leaf_removal(t, {}, leaf, c.removed).has_value());
    t.expect_matches_model();
    EXPECT_EQ(t.bed.tree->root().has_value(), size_t(c.entries) > c.removed.size());
  }
}

TEST(LeafRuns, AFailedRewriteLeavesTheRootRecordAndTheTreeAsTheyWere) {
  for (int fault = 1; fault <= 6; ++fault) {
    SCOPED_TRACE(fault);
    PageListBed t(512);
    fill_ascending(t, 40, 100);
    auto committed = t.bed.commit();
    auto hashes = t.bed.store->committed_hashes();
    auto model = t.model;
    RunPath path = path_to_leaf_parent(t, [](uint32_t) { return 1; });
    LeafRunRewrite run = gather_run(t, path, 1, 4, [](uint32_t n) { return all_but(n, 2); });
    t.bed.store->reset_counters();
    t.bed.store->fail_allocation_at(fault);
    Status s = run_removal(t, std::move(path), std::move(run));
    t.bed.store->reset_counters();
    if (s) continue;  // fewer allocations than `fault`
    EXPECT_TRUE(s.error().is<StorageError::Io>());
    EXPECT_EQ(t.bed.tree->root()->root, committed->root);
    EXPECT_EQ(t.bed.tree->root()->length, committed->length);
    EXPECT_TRUE(t.bed.txn->freed_pages().empty());
    EXPECT_EQ(t.bed.store->committed_hashes(), hashes);
    t.bed.rollback(committed);
    t.model = model;
    t.expect_matches_model();
  }
}

// Random trees of several levels, random runs and random index sets; every rewrite is checked.
struct RandomRuns {
  uint32_t page_size;
  int entries;
  bool huge;
};

void PrintTo(const RandomRuns& c, std::ostream* os) {
  *os << "page " << c.page_size << ", " << c.entries << " entries" << (c.huge ? ", huge values" : "");
}

class LeafRunsRandom : public ::testing::TestWithParam<RandomRuns> {};

std::vector<uint32_t> random_skip(std::mt19937& rng, uint32_t n) {
  std::vector<uint32_t> out;
  switch (rng() % 4) {
    case 0: return all_but(n, 0);                         // emptied
    case 1: return all_but(n, n > 1 ? 1 : 0);             // one survivor
    case 2:
      for (uint32_t i = 0; i < n; ++i) if (rng() % 2) out.push_back(i);
      return out;
    default:
      if (n > 0) out.push_back(rng() % n);                // one removal
      return out;
  }
}

TEST_P(LeafRunsRandom, RunsAndLeafRemovalsMatchTheModel) {
  const RandomRuns c = GetParam();
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed * 104729 + c.page_size);
    PageListBed t(c.page_size);
    t.fill(rng, c.entries, c.huge);
    if (seed % 2) t.bed.commit();
    for (int round = 0; round < 40 && t.bed.tree->root(); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      PageNumber root = t.bed.tree->root()->root;
      if (t.bed.store->raw(root)[0] == LEAF_PAGE) {
        auto leaf = *t.bed.store->get_page(root, 0);
        auto view = *LeafPageView::make(leaf.bytes(), TreeWidths{16, std::nullopt});
        std::vector<uint32_t> skip = random_skip(rng, view.num_pairs());
        if (skip.empty()) skip.push_back(0);
        for (uint32_t i : skip) t.model.erase(testing::str(*view.key(i)));
        ASSERT_TRUE(leaf_removal(t, {}, leaf, skip).has_value());
      } else {
        RunPath path = path_to_leaf_parent(t, [&](uint32_t keys) { return rng() % (keys + 1); });
        const uint64_t children = uint64_t(path.back().num_keys) + 1;
        if (rng() % 3 == 0) {
          // One leaf through the single-leaf entry point.
          const uint64_t child = path.back().child;
          auto view = *BranchPageView::make(path.back().page.bytes(), 16);
          auto leaf = *t.bed.store->get_page(*view.child_page(uint32_t(child)), 0);
          auto leaf_view = *LeafPageView::make(leaf.bytes(), TreeWidths{16, std::nullopt});
          std::vector<uint32_t> skip = random_skip(rng, leaf_view.num_pairs());
          if (skip.empty()) skip.push_back(0);
          for (uint32_t i : skip) t.model.erase(testing::str(*leaf_view.key(i)));
          ASSERT_TRUE(leaf_removal(t, std::move(path), leaf, skip).has_value());
        } else {
          const uint64_t start = path.back().child;
          const uint64_t end = start + 1 + rng() % std::min<uint64_t>(children - start, 5);
          LeafRunRewrite run = gather_run(t, path, start, end, [&](uint32_t n) { return random_skip(rng, n); });
          ASSERT_TRUE(run_removal(t, std::move(path), std::move(run)).has_value());
        }
      }
      t.expect_matches_model();
      if (::testing::Test::HasFatalFailure()) return;
      if (round % 10 == 9) {
        t.bed.commit();
        ASSERT_TRUE(t.check(true).ok());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, LeafRunsRandom,
                         ::testing::Values(RandomRuns{256, 400, false}, RandomRuns{512, 700, true},
                                           RandomRuns{1024, 900, false},
                                           RandomRuns{4096, 1200, true}));

}  // namespace
}  // namespace kelb
