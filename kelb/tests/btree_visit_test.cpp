// Whole-tree page walks: the pre-order visit with its depth and cycle checks, the visitors, the
// page-number walk, relocation to new pages and tree statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/system_trees.hpp"
#include "support/btree_fixture.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;
using testing::TreeChecker;

// ---- independent readers of the page layouts ----

uint64_t u32_at(std::span<const uint8_t> p, uint64_t at) {
  // The value is built low byte first: 01 02 00 00 reads as 1 + 2 * 256 = 513. These readers share
  // no code with the page views under test, so a layout mistake there is not repeated in the
  // expected values. Each byte is widened to 64 bits before the shift, which keeps a set top bit
  // out of a sign bit.
  return uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 | uint64_t(p[at + 3]) << 24;
}
uint64_t u64_at(std::span<const uint8_t> p, uint64_t at) { return u32_at(p, at) | u32_at(p, at + 4) << 32; }
uint64_t count_of(std::span<const uint8_t> p) { return p[2] | (p[3] << 8); }
uint64_t u16_at_visit(std::span<const uint8_t> p) { return count_of(p); }

// A page that is not a branch has no children here, which is what ends the recursion in
// raw_preorder. A branch with n keys has n + 1 children in 8-byte slots from byte 24 + 16 * n:
// with n = 2 the slots fill bytes 56 to 79.
std::vector<PageNumber> children_of(std::span<const uint8_t> p) {
  std::vector<PageNumber> out;
  if (p[0] != BRANCH_PAGE) return out;
  const uint64_t n = count_of(p);
  for (uint64_t i = 0; i <= n; ++i) out.push_back(PageNumber::from_packed(u64_at(p, 24 + 16 * n + 8 * i)));
  return out;
}

// The used length of a page, straight from the layout.
uint64_t used_length(std::span<const uint8_t> p, TreeWidths w) {
  // A branch with fixed keys takes 8 bytes of header, 24 for each of its n + 1 children and then
  // the keys, which gives 32 + n * (24 + key). With variable keys, a table of 4-byte key ends
  // follows the children at 32 + 24 * n, and its last entry, at 28 + 28 * n, is the offset where
  // the data stops.
  const uint64_t n = count_of(p);
  if (p[0] == BRANCH_PAGE) return w.key ? 32 + n * (24 + *w.key) : u32_at(p, 28 + 28 * n);
  // Table entries are offsets where an item ends, so the last value's end is the used length;
  // fixed values have no table, and their size is added to the last key's end. One text entry
  // "key" = "value" has two 4-byte ends behind the 4-byte header, so its value ends at 12 + 8 =
  // 20. Unless both widths are fixed, a leaf needs at least one entry, because n - 1 is unsigned.
  if (w.key && w.value) return 4 + n * (*w.key + *w.value);
  if (w.value) return u32_at(p, 4 + 4 * (n - 1)) + n * *w.value;
  return u32_at(p, 4 + (w.key ? 0 : 4) * n + 4 * (n - 1));
}

// This is plain recursion with no check for cycles or repeated pages, so it fits whole trees; a
// cycle would keep it running without end. A page is appended before its children.
void raw_preorder(MemoryPageStore& store, PageNumber page, std::vector<PageNumber>& out) {
  out.push_back(page);
  for (PageNumber child : children_of(store.raw(page))) raw_preorder(store, child, out);
}

// Records every path the visitor receives.
struct PathLog {
  std::vector<PagePath> paths;
  // The visitor holds a pointer to this log, so the log must outlive it. The path is copied
  // because a span does not own the page numbers it shows.
  PageVisitor visitor() {
    return [this](std::span<const PageNumber> path) -> Status {
      paths.emplace_back(path.begin(), path.end());
      return {};
    };
  }
};

std::string random_key(std::mt19937_64& rng) {
  std::string k(4 + rng() % 12, 'a');
  for (char& c : k) c = char('a' + rng() % 26);
  return k;
}

// A committed text-key tree of `count` random entries.
struct RandomTree {
  // Values run from empty to just under a third of a page, 0 to 84 bytes on 256-byte pages, so a
  // few entries can fill a leaf. The generator stays in the struct, so a test can go on drawing
  // from the same sequence.
  RandomTree(uint32_t page_size, int count, uint64_t seed) : bed(page_size), rng(seed) {
    for (int i = 0; i < count; ++i) {
      std::string k = random_key(rng);
      std::string v(rng() % (page_size / 3), char('A' + rng() % 26));
      bed.put(k, v);
      model[k] = v;
    }
    bed.commit();
  }
  // The result is built from the tree's root at the moment of the call, so it has to be asked for
  // again after the root changes.
  RawBtree raw() { return RawBtree(bed.tree->root(), TreeWidths{}, bed.store, 0); }
  TreeBed bed;
  std::mt19937_64 rng;
  std::map<std::string, std::string> model;
};

TEST(BtreeVisit, EmptyTreeVisitsNothing) {
  auto store = std::make_shared<MemoryPageStore>(4096);
  PathLog log;
  ASSERT_TRUE(RawBtree(std::nullopt, TreeWidths{}, store, 0).visit_all_pages(log.visitor()).has_value());
  EXPECT_TRUE(log.paths.empty());
  EXPECT_EQ(store->fetches(), 0u);
  TreeBed bed(4096);
  // With no root there is nothing to move, so the answer is false whatever the map holds.
  auto moved = relocate_root(*bed.tree, RelocationMap{{PageNumber{0, 1, 0}, PageNumber{0, 2, 0}}});
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(*moved);
}

TEST(BtreeVisit, SingleLeafIsVisitedOnceAndMeasured) {
  TreeBed bed(4096);
  bed.put("key", "value");
  auto root = *bed.tree->root();
  PathLog log;
  RawBtree raw(root, TreeWidths{}, bed.store, 0);
  ASSERT_TRUE(raw.visit_all_pages(log.visitor()).has_value());
  ASSERT_EQ(log.paths.size(), 1u);
  EXPECT_EQ(log.paths[0], PagePath{root.root});
  auto stats = raw.stats(root.root);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->depth, 1u);
  EXPECT_EQ(stats->leaf_pages, 1u);
  EXPECT_EQ(stats->branch_pages, 0u);
  // Stored bytes are 3 + 5 = 8. Metadata is the 4-byte page header with one 4-byte key end and one
  // 4-byte value end, 12 together, and the rest of the 4096 bytes counts as fragmented.
  EXPECT_EQ(stats->stored_bytes, 8u);
  EXPECT_EQ(stats->metadata_bytes, 4u + 8u);
  EXPECT_EQ(stats->fragmented_bytes, 4096u - 20u);
}

// Pre-order with parents first, children left to right; each path is a real root-to-page path;
// the visited set is the checker's reachable set; the page-number walk yields the same order.
TEST(BtreeVisit, PreOrderPathsMatchTheCheckerAndTheWalk) {
  for (uint32_t page_size : {256u, 1024u}) {
    SCOPED_TRACE(page_size);
    RandomTree t(page_size, 400, test::test_seed(page_size));
    PathLog log;
    ASSERT_TRUE(t.raw().visit_all_pages(log.visitor()).has_value());
    std::vector<PageNumber> expected;
    raw_preorder(*t.bed.store, t.bed.tree->root()->root, expected);
    ASSERT_EQ(log.paths.size(), expected.size());
    std::set<PageNumber> visited;
    for (size_t i = 0; i < log.paths.size(); ++i) {
      const PagePath& path = log.paths[i];
      EXPECT_EQ(path.back(), expected[i]);
      EXPECT_EQ(path.front(), t.bed.tree->root()->root);
      // Each step of the path is looked up among the children read from the raw parent, so a path
      // with the right ends but a wrong middle fails.
      for (size_t d = 0; d + 1 < path.size(); ++d) {
        auto kids = children_of(t.bed.store->raw(path[d]));
        EXPECT_NE(std::find(kids.begin(), kids.end(), path[d + 1]), kids.end());
      }
      visited.insert(path.back());
    }
    auto checked = t.bed.check(true);
    ASSERT_TRUE(checked.ok()) << checked.report();
    EXPECT_EQ(visited, std::set<PageNumber>(checked.pages.begin(), checked.pages.end()));
    EXPECT_GT(checked.pages.size(), 3u);

    PageNumberWalk walk(t.bed.tree->root()->root, t.bed.store, 0);
    std::vector<PageNumber> walked;
    for (;;) {
      auto next = walk.next();
      ASSERT_TRUE(next.has_value());
      if (!*next) break;
      walked.push_back(**next);
    }
    EXPECT_EQ(walked, expected);
  }
}

// A chain of `branches` branch pages, each with the next one as its first child and a leaf of
// its own as its second, ending in a leaf: branches + 1 levels.
BtreeHeader chain(MemoryPageStore& store, int branches) {
  // The leaves all hold the key k and the checksums stay deferred: the visits that use this chain
  // follow child pointers without comparing keys or checking sums.
  auto leaf = [&] {
    LeafPageBuilder builder(store, 1, TreeWidths{});
    builder.push(b("k"), b("v"));
    return std::move(*std::move(builder).build()).number();
  };
  PageNumber below = leaf();
  for (int i = 0; i < branches; ++i) {
    BranchPageBuilder builder(store, 2, std::nullopt);
    // The deeper page goes in first, so a pre-order walk runs straight to the bottom and meets the
    // depth limit before any side leaf.
    builder.push_child(below, DEFERRED_CHECKSUM);
    builder.push_key(b("m"));
    builder.push_child(leaf(), DEFERRED_CHECKSUM);
    below = std::move(*std::move(builder).build()).number();
  }
  // One leaf at the bottom and one beside each branch, with one entry each, make branches + 1
  // entries.
  return BtreeHeader{below, DEFERRED_CHECKSUM, uint64_t(branches) + 1};
}

TEST(BtreeVisit, DepthLimitOfOneHundredTwentyEightLevels) {
  auto store = std::make_shared<MemoryPageStore>(256);
  {
    PathLog log;
    // 127 branches and the leaf below them are 128 levels, which is still allowed. Each branch
    // adds itself and one side leaf, so 1 + 2 * 127 = 255 pages are visited.
    ASSERT_TRUE(RawBtree(chain(*store, 127), TreeWidths{}, store, 0).visit_all_pages(log.visitor()).has_value());
    size_t longest = 0;
    for (auto& p : log.paths) longest = std::max(longest, p.size());
    EXPECT_EQ(longest, 128u);
    EXPECT_EQ(log.paths.size(), 1u + 2 * 127);
  }
  {
    PathLog log;
    // One branch more puts the bottom leaf on level 129. The longest path received stays at 128,
    // so the limit is checked before the visitor is called for the page that breaks it.
    auto r = RawBtree(chain(*store, 128), TreeWidths{}, store, 0).visit_all_pages(log.visitor());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "DB corrupted: Btree exceeded maximum depth");
    size_t longest = 0;
    for (auto& p : log.paths) longest = std::max(longest, p.size());
    EXPECT_EQ(longest, 128u);
  }
}

TEST(BtreeVisit, CyclesAreReportedAfterTheBranchWasSeen) {
  struct Case {
    const char* name;
    bool through_parent;  // the child names its parent, else the branch names itself
  };
  for (Case c : {Case{"self", false}, Case{"ancestor", true}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryPageStore>(256);
    LeafPageBuilder leaf(*store, 1, TreeWidths{});
    leaf.push(b("a"), b("1"));
    PageNumber left = std::move(*std::move(leaf).build()).number();
    // The second branch is built first so that its page number is known; its second child is
    // patched to point back at itself or at the outer branch.
    BranchPageBuilder inner(*store, 2, std::nullopt);
    inner.push_child(left, DEFERRED_CHECKSUM);
    inner.push_key(b("m"));
    inner.push_child(left, DEFERRED_CHECKSUM);
    auto inner_page = std::move(*std::move(inner).build());
    BranchPageBuilder outer(*store, 2, std::nullopt);
    outer.push_child(inner_page.number(), DEFERRED_CHECKSUM);
    outer.push_key(b("z"));
    outer.push_child(left, DEFERRED_CHECKSUM);
    auto outer_page = std::move(*std::move(outer).build());
    // Child 1 is overwritten in place through the page handle kept above. This makes a loop from
    // outer to inner and back in one case, and from inner to itself in the other.
    BranchPageEditor(inner_page.bytes())
        .set_child(1, c.through_parent ? outer_page.number() : inner_page.number(), DEFERRED_CHECKSUM);
    PathLog log;
    auto r = RawBtree(BtreeHeader{outer_page.number(), 0, 2}, TreeWidths{}, store, 0).visit_all_pages(log.visitor());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "DB corrupted: Cycle detected in Btree pages");
    // The walk sees outer, inner and left, then meets the bad child and stops. The page that
    // closes the cycle is not handed to the visitor again, and outer's second child is not
    // reached.
    ASSERT_EQ(log.paths.size(), 3u);
    EXPECT_EQ(log.paths[1], (PagePath{outer_page.number(), inner_page.number()}));
    EXPECT_EQ(log.paths[2], (PagePath{outer_page.number(), inner_page.number(), left}));
  }
}

TEST(BtreeVisit, ErrorsEndTheWalkAtOnce) {
  RandomTree t(256, 200, 99);
  // The visitor's error.
  int calls = 0;
  auto r = t.raw().visit_all_pages([&](std::span<const PageNumber>) -> Status {
    if (++calls == 5) return std::unexpected(StorageError::corrupted("stop here"));
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "DB corrupted: stop here");
  EXPECT_EQ(calls, 5);
  // A fetch failure, at every fetch in turn.
  PathLog all;
  ASSERT_TRUE(t.raw().visit_all_pages(all.visitor()).has_value());
  // A page is handed to the visitor before it is fetched, so when the nth fetch fails the log
  // already holds n paths. Each page is fetched once, so the number of paths is also the number of
  // fetches to try.
  for (uint64_t nth = 1; nth <= all.paths.size(); ++nth) {
    t.bed.store->reset_counters();
    t.bed.store->fail_fetch_at(nth);
    PathLog log;
    auto failed = t.raw().visit_all_pages(log.visitor());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<StorageError::Io>());
    EXPECT_EQ(log.paths.size(), nth);
  }
  t.bed.store->reset_counters();
}

// A page referred to by two branches is visited twice; the mark-allocated visitor then reports
// the overlap that the page store reports for a page marked twice.
TEST(BtreeVisit, MarkAllocatedReportsAPageReachableTwice) {
  auto store = std::make_shared<MemoryPageStore>(256);
  LeafPageBuilder leaf(*store, 1, TreeWidths{});
  leaf.push(b("a"), b("1"));
  PageNumber shared = std::move(*std::move(leaf).build()).number();
  BranchPageBuilder branch(*store, 2, std::nullopt);
  branch.push_child(shared, DEFERRED_CHECKSUM);
  branch.push_key(b("m"));
  branch.push_child(shared, DEFERRED_CHECKSUM);
  PageNumber root = std::move(*std::move(branch).build()).number();
  std::set<PageNumber> marked;
  auto mark = [&](PageNumber p) -> Status {
    if (!marked.insert(p).second) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Page {} overlaps a page that is already allocated", p.to_string())));
    }
    return {};
  };
  // The visitor sees the shared page before the visit's own check for repeats does, so its overlap
  // error is the one returned.
  auto r = RawBtree(BtreeHeader{root, 0, 2}, TreeWidths{}, store, 0).visit_all_pages(mark_allocated_visitor(mark));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            fmt::format("DB corrupted: Page {} overlaps a page that is already allocated", shared.to_string()));
  EXPECT_EQ(marked, (std::set<PageNumber>{root, shared}));

  // Other visitors see the page a second time too, then the visit ends without entering it.
  std::vector<PageNumber> listed;
  store->reset_counters();
  auto listing = RawBtree(BtreeHeader{root, 0, 2}, TreeWidths{}, store, 0).visit_all_pages(list_pages_visitor(listed));
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().to_string(),
            fmt::format("DB corrupted: Page {} is reachable from two places in one tree", shared.to_string()));
  EXPECT_EQ(listed, (std::vector<PageNumber>{root, shared, shared}));
  EXPECT_EQ(store->fetches(), 2u);
}

// A damaged tree whose every branch names the same child twice has 2^levels paths to its leaf;
// each walk must stop at the second meeting instead of following every path.
TEST(BtreeWalksDamaged, BranchesNamingOneChildTwiceEndEachWalkAtOnce) {
  // Thirty levels mean 2^30, over a billion, paths to the leaf, so a walk that followed them all
  // would show up as a test that does not finish.
  constexpr int levels = 30;
  auto store = std::make_shared<MemoryPageStore>(256);
  LeafPageBuilder leaf(*store, 1, TreeWidths{});
  leaf.push(b("a"), b("1"));
  // The list runs from the leaf at the front to the root at the back, 31 pages in all, and both
  // children of each branch are the page just before it.
  std::vector<PageNumber> pages{std::move(*std::move(leaf).build()).number()};
  for (int i = 0; i < levels; ++i) {
    BranchPageBuilder branch(*store, 2, std::nullopt);
    branch.push_child(pages.back(), DEFERRED_CHECKSUM);
    branch.push_key(b("m"));
    branch.push_child(pages.back(), DEFERRED_CHECKSUM);
    pages.push_back(std::move(*std::move(branch).build()).number());
  }
  const PageNumber bottom = pages.front();
  const BtreeHeader header{pages.back(), 0, 1};
  RawBtree tree(header, TreeWidths{}, store, 0);
  // Pre-order goes down the first children to the leaf and comes back to the lowest branch, whose
  // second child is the leaf again. The leaf is therefore the first page met twice and the one the
  // error names.
  const std::string twice =
      fmt::format("DB corrupted: Page {} is reachable from two places in one tree", bottom.to_string());

  std::vector<PageNumber> listed;
  HighestPages highest;
  std::set<PageNumber> marked;
  auto mark = [&](PageNumber p) -> Status {
    if (!marked.insert(p).second) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Page {} overlaps a page that is already allocated", p.to_string())));
    }
    return {};
  };
  struct Case {
    const char* name;
    std::function<Status()> walk;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"list", [&] { return tree.visit_all_pages(list_pages_visitor(listed)); }, twice},
      {"keep highest", [&] { return tree.visit_all_pages(keep_highest_pages_visitor(highest, 4)); }, twice},
      // Marking meets the leaf first: the page store's overlap error, as in a repair.
      {"mark allocated", [&] { return tree.visit_all_pages(mark_allocated_visitor(mark)); },
       fmt::format("DB corrupted: Page {} overlaps a page that is already allocated", bottom.to_string())},
      {"statistics",
       [&]() -> Status {
         auto stats = tree.stats(header.root);
         if (!stats) return std::unexpected(stats.error());
         return {};
       },
       twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->reset_counters();
    auto r = c.walk();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    // Every page fetched at most once.
    EXPECT_LE(store->fetches(), pages.size());
  }
  // There are 31 calls on the way down and one more for the leaf, 32 together; the set comparison
  // shows that no page was left out.
  EXPECT_EQ(listed.size(), pages.size() + 1);
  EXPECT_EQ(std::set<PageNumber>(listed.begin(), listed.end()), std::set<PageNumber>(pages.begin(), pages.end()));
  EXPECT_EQ(marked, std::set<PageNumber>(pages.begin(), pages.end()));
}

// The same damaged shape with every checksum made to match: verification stops at the second
// meeting of a page, fetching each page at most once, instead of checking 2^levels paths.
TEST(BtreeWalksDamaged, VerificationOfBranchesNamingOneChildTwiceFetchesEachPageOnce) {
  constexpr int levels = 40;
  auto store = std::make_shared<MemoryPageStore>(256);
  LeafPageBuilder leaf(*store, 1, TreeWidths{});
  leaf.push(b("a"), b("1"));
  PageNumber below = std::move(*std::move(leaf).build()).number();
  // The chain is built from the leaf up because a branch stores the checksum of the page below it,
  // which must be final before it is copied into both slots.
  auto sum = leaf_checksum(store->raw(below), below, TreeWidths{});
  ASSERT_TRUE(sum.has_value());
  std::vector<PageNumber> pages{below};
  for (int i = 0; i < levels; ++i) {
    BranchPageBuilder branch(*store, 2, std::nullopt);
    branch.push_child(below, *sum);
    branch.push_key(b("m"));
    branch.push_child(below, *sum);
    below = std::move(*std::move(branch).build()).number();
    sum = branch_checksum(store->raw(below), below, std::nullopt);
    ASSERT_TRUE(sum.has_value());
    pages.push_back(below);
  }
  // Every checksum matches: the damage is only in the pages being reached twice.
  RawBtree tree(BtreeHeader{below, *sum, 1}, TreeWidths{}, store, 0);
  store->reset_counters();
  // Reaching a page twice makes verify answer false rather than an error, although no checksum is
  // wrong.
  auto verified = tree.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_FALSE(*verified);
  EXPECT_LE(store->fetches(), pages.size());
}

TEST(BtreeVisit, TableTreeEntryPointsVisitEveryPage) {
  RandomTree t(256, 300, 5);
  auto view = t.bed.tree->view();
  ASSERT_TRUE(view.has_value());
  std::vector<PageNumber> marked;
  // Marking through a table view must follow the same pre-order as the raw walk, so the lists are
  // compared as they are and not as sets.
  ASSERT_TRUE(mark_pages_allocated(*view, [&](PageNumber p) -> Status {
                marked.push_back(p);
                return {};
              }).has_value());
  std::vector<PageNumber> expected;
  raw_preorder(*t.bed.store, t.bed.tree->root()->root, expected);
  EXPECT_EQ(marked, expected);
  HighestPages highest;
  ASSERT_TRUE(collect_pages(*t.bed.tree, highest, 3).has_value());
  ASSERT_EQ(highest.size(), 3u);
  // Sorted by where pages start, the three highest are the last three. The kept map iterates in
  // the same ascending order, so the two can be compared side by side.
  std::vector<PageNumber> sorted = expected;
  std::sort(sorted.begin(), sorted.end(), PageStartLess{});
  auto it = highest.begin();
  for (size_t i = sorted.size() - 3; i < sorted.size(); ++i, ++it) EXPECT_EQ(it->first, sorted[i]);
}

TEST(BtreeVisit, KeepHighestPagesKeepsTheLimitWithTheirPaths) {
  HighestPages highest;
  auto keep = keep_highest_pages_visitor(highest, 2);
  const PageNumber root{0, 1, 0};
  // With a limit of 2, the lowest start is dropped when a third page comes in: 10 and 3 are kept,
  // 7 pushes out 3, and 12 pushes out 7, which leaves 10 and 12.
  for (uint32_t start : {10u, 3u, 7u, 12u}) {
    PagePath path{root, PageNumber{0, start, 0}};
    ASSERT_TRUE(keep(path).has_value());
  }
  ASSERT_EQ(highest.size(), 2u);
  EXPECT_EQ(highest.begin()->first, (PageNumber{0, 10, 0}));
  EXPECT_EQ(highest.begin()->second, (PagePath{root, PageNumber{0, 10, 0}}));
  EXPECT_EQ(highest.rbegin()->first, (PageNumber{0, 12, 0}));
  // A page met again keeps its latest path.
  PagePath other{PageNumber{0, 2, 0}, PageNumber{0, 12, 0}};
  ASSERT_TRUE(keep(other).has_value());
  EXPECT_EQ(highest.rbegin()->second, other);

  // Runs order by where they start: index 6 of order 1 starts at page 12, after index 11 of
  // order 0 and before index 13 of order 0; a later region is higher than any start.
  struct Case {
    PageNumber low, high;
  };
  // An index counts runs of 2^order pages: index 6 of order 1 starts at 6 * 2 = 12, and index 3 of
  // order 2 at 3 * 4 = 12. At equal starts, such as index 12 of order 0 and index 6 of order 1,
  // the lower order comes first.
  for (Case c : {Case{{0, 11, 0}, {0, 6, 1}}, Case{{0, 6, 1}, {0, 13, 0}}, Case{{0, 12, 0}, {0, 6, 1}},
                 Case{{0, 900, 0}, {1, 0, 0}}, Case{{0, 3, 2}, {0, 13, 0}}}) {
    EXPECT_TRUE(PageStartLess{}(c.low, c.high)) << c.low.to_string() << " < " << c.high.to_string();
    EXPECT_FALSE(PageStartLess{}(c.high, c.low));
  }
}

TEST(PageNumberWalk, FetchErrorDropsOnlyThatPage) {
  RandomTree t(256, 200, 17);
  std::vector<PageNumber> expected;
  raw_preorder(*t.bed.store, t.bed.tree->root()->root, expected);
  ASSERT_GT(expected.size(), 4u);
  // The first child of the root fails: the walk answers the error once, then continues with
  // the root's other children, skipping the failed page's subtree.
  PageNumber failed = children_of(t.bed.store->raw(expected[0]))[0];
  // These pages are collected from the raw bytes beforehand, as the walk cannot learn about them
  // once their topmost page cannot be read.
  std::vector<PageNumber> skipped;
  raw_preorder(*t.bed.store, failed, skipped);
  PageNumberWalk walk(expected[0], t.bed.store, 0);
  // Fetch 1 reads the root and fetch 2 its first child, which is the page that must fail.
  t.bed.store->reset_counters();
  t.bed.store->fail_fetch_at(2);
  std::vector<PageNumber> walked;
  int errors = 0;
  for (;;) {
    auto next = walk.next();
    // Unlike visit_all_pages, this walk goes on after an error, so the loop counts it and runs
    // until none.
    if (!next) {
      ++errors;
      continue;
    }
    if (!*next) break;
    walked.push_back(**next);
  }
  t.bed.store->reset_counters();
  EXPECT_EQ(errors, 1);
  std::vector<PageNumber> rest;
  for (PageNumber p : expected) {
    if (std::find(skipped.begin(), skipped.end(), p) == skipped.end()) rest.push_back(p);
  }
  EXPECT_EQ(walked, rest);
}

// ---- statistics ----

TEST(BtreeStats, LeafWithSixteenByteKeys) {
  auto store = std::make_shared<MemoryPageStore>(4096);
  LeafPageBuilder builder(*store, 3, TreeWidths{16u, std::nullopt});
  // Three 16-byte keys and 5 + 3 + 2 value bytes store 48 + 10 = 58 bytes. Metadata is the 4-byte
  // header and three 4-byte value ends, 16 together, since fixed keys need no ends. 4096 - 58 - 16
  // leaves 4022.
  std::string k1(16, 'a'), k2(16, 'b'), k3(16, 'c');
  builder.push(b(k1), b("12345"));
  builder.push(b(k2), b("123"));
  builder.push(b(k3), b("12"));
  PageNumber leaf = std::move(*std::move(builder).build()).number();
  auto stats = RawBtree(std::nullopt, TreeWidths{16u, std::nullopt}, store, 0).stats(leaf);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (BtreeStats{1, 1, 0, 58, 16, 4022}));
}

// Statistics against sums taken straight from the pages, for several width combinations.
TEST(BtreeStats, EqualIndependentSums) {
  struct Case {
    const char* name;
    TreeFormat format;
    size_t value_length;  // 0: random lengths
  };
  // The four width combinations reach each leaf formula in used_length, and fixed and variable
  // keys reach both branch formulas.
  const Case cases[] = {
      {"text keys", TreeFormat{}, 0},
      {"16-byte keys", page_list_tree_format(), 0},
      {"fixed keys and values", TreeFormat{TreeWidths{8u, 12u}, KeyOrder::U64}, 12},
      {"text keys, fixed values", TreeFormat{TreeWidths{std::nullopt, 6u}, KeyOrder::Bytes}, 6},
  };
  std::mt19937_64 rng(test::test_seed(321));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBed bed(512, c.format);
    for (int i = 0; i < 500; ++i) {
      std::string key;
      // A fixed width takes random bytes of exactly that length instead of letters. Repeated keys
      // need no model here, since the expected sums come from the entries the checker finds in the
      // pages.
      if (c.format.widths.key) {
        key.resize(*c.format.widths.key);
        for (char& ch : key) ch = char(rng());
      } else {
        key = random_key(rng);
      }
      std::string value(c.value_length ? c.value_length : rng() % 200, char('a' + rng() % 26));
      ASSERT_TRUE(bed.tree->insert(b(key), b(value)).has_value());
    }
    bed.commit();
    TreeChecker checker(*bed.store, c.format.widths.key, c.format.widths.value,
                        [&](const std::string& x, const std::string& y) {
                          auto o = with_key_order(c.format.order, [&](const auto& cmp) { return cmp(b(x), b(y)); });
                          return o < 0 ? -1 : o > 0 ? 1 : 0;
                        });
    auto checked = checker.check(bed.tree->root(), true);
    ASSERT_TRUE(checked.ok()) << checked.report();
    BtreeStats expected;
    uint64_t used = 0, memory = 0;
    for (PageNumber p : checked.pages) {
      auto raw = bed.store->raw(p);
      (raw[0] == LEAF_PAGE ? expected.leaf_pages : expected.branch_pages) += 1;
      used += used_length(raw, c.format.widths);
      memory += raw.size();
    }
    // Keys held in branch pages are not stored entries: they are part of the used bytes but not of
    // this sum, and so end up in the metadata.
    for (auto& [k, v] : checked.entries) expected.stored_bytes += k.size() + v.size();
    expected.metadata_bytes = used - expected.stored_bytes;
    expected.fragmented_bytes = memory - used;
    uint32_t levels = 1;
    // Following first children is enough to get the depth, because the leaves of a B-tree lie on
    // one level.
    for (PageNumber p = bed.tree->root()->root; bed.store->raw(p)[0] == BRANCH_PAGE;
         p = children_of(bed.store->raw(p)).front()) {
      ++levels;
    }
    expected.depth = levels;
    EXPECT_GE(levels, 3u);
    auto stats = RawBtree(bed.tree->root(), c.format.widths, bed.store, 0).stats(bed.tree->root()->root);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    EXPECT_EQ(*stats, expected);
  }
}

// ---- relocation ----

TEST(BtreeRelocate, RootAndOneLeafOfATwoLevelTree) {
  TreeBed bed(256, page_list_tree_format());
  for (uint64_t i = 0; i < 20; ++i) bed.put(str(TransactionIdWithPagination{1, i}.to_bytes()), std::string(20, 'v'));
  const BtreeHeader committed = *bed.commit();
  auto root_bytes = bed.store->raw(committed.root);
  ASSERT_EQ(root_bytes[0], BRANCH_PAGE);
  // The old root is copied out now, because the comparison after the move needs its bytes as they
  // were before.
  const std::vector<uint8_t> old_root(root_bytes.begin(), root_bytes.end());
  auto kids = children_of(root_bytes);
  // With at least three children, an unmoved leaf remains on each side of the moved one.
  ASSERT_GE(kids.size(), 3u);
  for (PageNumber kid : kids) ASSERT_EQ(bed.store->raw(kid)[0], LEAF_PAGE);
  const PageNumber moved_leaf = kids[1];
  auto new_root = bed.store->allocate(bed.store->raw(committed.root).size());
  auto new_leaf = bed.store->allocate(bed.store->raw(moved_leaf).size());
  RelocationMap map{{committed.root, new_root->number()}, {moved_leaf, new_leaf->number()}};
  // The handles are let go before relocate runs, which has to fill the same pages.
  new_root->release();
  new_leaf->release();

  RawMutableBtree raw(committed, page_list_tree_format().widths, bed.store);
  auto moved = raw.relocate(committed.root, committed.checksum, map, *bed.txn);
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->page, map.at(committed.root));
  EXPECT_EQ((*moved)->checksum, DEFERRED_CHECKSUM);
  // The copy differs from the old root only in the moved leaf's slot.
  auto copy = bed.store->raw(map.at(committed.root));
  auto view = BranchPageView::make(copy, 16u);
  // Slot 1 must name the new leaf with a deferred checksum. The other slots keep their page and
  // checksum, because those leaves were not touched and their committed sums still hold.
  for (uint32_t i = 0; i < kids.size(); ++i) {
    if (i == 1) {
      EXPECT_EQ(*view->child_page(i), map.at(moved_leaf));
      EXPECT_EQ(*view->child_checksum(i), DEFERRED_CHECKSUM);
      continue;
    }
    auto old_view = BranchPageView::make(old_root, 16u);
    EXPECT_EQ(*view->child_page(i), *old_view->child_page(i));
    EXPECT_EQ(*view->child_checksum(i), *old_view->child_checksum(i));
  }
  // Both old pages are committed: queued for the commit, not freed at once.
  auto queued = bed.txn->freed_pages();
  EXPECT_EQ(std::set<PageNumber>(queued.begin(), queued.end()), (std::set<PageNumber>{committed.root, moved_leaf}));
  EXPECT_TRUE(bed.store->exists(committed.root));

  // The raw relocation only returns the new root, so the bed's tree is pointed at it by hand.
  // Moving pages changes no entries, so the length carries over.
  bed.tree->set_root(BtreeHeader{(*moved)->page, (*moved)->checksum, committed.length});
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_FALSE(checked.pages.contains(committed.root));
  EXPECT_FALSE(checked.pages.contains(moved_leaf));
  EXPECT_EQ(checked.entries.size(), 20u);
  bed.commit();
  EXPECT_TRUE(bed.check(true).ok());
  EXPECT_TRUE(bed.store->bad_frees().empty());
  EXPECT_FALSE(bed.store->exists(committed.root));
}

TEST(BtreeRelocate, NothingMovesWithoutTheRootInTheMap) {
  RandomTree t(256, 200, 8);
  const BtreeHeader root = *t.bed.tree->root();
  PageNumber deep = children_of(t.bed.store->raw(root.root)).front();
  // This page is a child of the root, and the root stays out of both maps. Moving the child would
  // change a pointer in its parent, so a page moves only when the pages above it move too, and
  // this map entry has no effect.
  auto target = t.bed.store->allocate(t.bed.store->raw(deep).size());
  for (const RelocationMap& map : {RelocationMap{}, RelocationMap{{deep, target->number()}}}) {
    t.bed.store->reset_counters();
    auto moved = relocate_root(*t.bed.tree, map);
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(*moved);
    EXPECT_EQ(*t.bed.tree->root(), root);
    EXPECT_TRUE(t.bed.txn->freed_pages().empty());
    EXPECT_EQ(t.bed.store->writable_fetches(), 0u);
  }
}

// Random sets of pages with their paths move to new pages, some of them pages this transaction
// wrote (freed at once), the others committed (queued); contents stay and the tree verifies
// after finalisation.
TEST(BtreeRelocate, RandomRelocationsKeepContents) {
  for (uint64_t round = 0; round < 6 * test::test_scale(); ++round) {
    SCOPED_TRACE(round);
    RandomTree t(256, 300, test::test_seed(1000 + round));
    // Some writes in this transaction, so that part of the tree is uncommitted.
    for (int i = 0; i < 10; ++i) {
      std::string k = random_key(t.rng);
      t.bed.put(k, "fresh");
      t.model[k] = "fresh";
    }
    PathLog log;
    ASSERT_TRUE(RawBtree(t.bed.tree->root(), TreeWidths{}, t.bed.store, 0).visit_all_pages(log.visitor()).has_value());
    std::set<PageNumber> mapped;
    for (const PagePath& path : log.paths) {
      // The whole path goes in, not just its last page, since a page can move only together with
      // its ancestors. About one path in six is drawn; paths share pages, which the set folds
      // together.
      if (t.rng() % 6 == 0) mapped.insert(path.begin(), path.end());
    }
    // The root goes in even when no path was drawn, so the relocation has work to do in each
    // round.
    mapped.insert(t.bed.tree->root()->root);
    RelocationMap map;
    // The pages are sorted into the two kinds before the move, because afterwards some of them no
    // longer exist to be asked about.
    std::set<PageNumber> fresh_uncommitted, committed;
    for (PageNumber p : mapped) {
      (t.bed.store->uncommitted(p) ? fresh_uncommitted : committed).insert(p);
      auto target = t.bed.store->allocate(t.bed.store->raw(p).size());
      ASSERT_TRUE(target.has_value());
      map[p] = target->number();
    }
    // The ten writes may have queued pages already, so the list is noted here, and just what is
    // added behind it counts as queued by the relocation.
    const auto queued_before = t.bed.txn->freed_pages();
    const PageNumber old_root = t.bed.tree->root()->root;
    auto moved = relocate_root(*t.bed.tree, map);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    EXPECT_TRUE(*moved);
    EXPECT_EQ(t.bed.tree->root()->root, map.at(old_root));
    EXPECT_EQ(t.bed.tree->root()->checksum, DEFERRED_CHECKSUM);
    auto queued = t.bed.txn->freed_pages();
    std::set<PageNumber> newly(queued.begin() + ptrdiff_t(queued_before.size()), queued.end());
    EXPECT_EQ(newly, committed);
    for (PageNumber p : fresh_uncommitted) EXPECT_FALSE(t.bed.store->exists(p)) << p.to_string();
    auto checked = t.bed.check();
    ASSERT_TRUE(checked.ok()) << checked.report();
    for (PageNumber p : mapped) EXPECT_FALSE(checked.pages.contains(p));
    // Every target must be in use, since a page allocated but left out of the tree would be lost
    // space.
    for (auto& [old_page, new_page] : map) EXPECT_TRUE(checked.pages.contains(new_page));
    ASSERT_EQ(checked.entries.size(), t.model.size());
    EXPECT_TRUE(std::equal(checked.entries.begin(), checked.entries.end(), t.model.begin(),
                           [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; }));
    t.bed.commit();
    auto final_check = t.bed.check(true);
    ASSERT_TRUE(final_check.ok()) << final_check.report();
    // Before the commit the moved pages carry deferred checksums, so verification has to come
    // after it.
    auto verified = t.bed.tree->view()->verify_checksums();
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);
    EXPECT_TRUE(t.bed.store->bad_frees().empty());
  }
}

TEST(BtreeRelocate, FetchErrorIsReturned) {
  RandomTree t(256, 200, 44);
  const BtreeHeader root = *t.bed.tree->root();
  auto target = t.bed.store->allocate(t.bed.store->raw(root.root).size());
  RelocationMap map{{root.root, target->number()}};
  target->release();
  t.bed.store->reset_counters();
  // The first fetch fails, so the relocation ends before it has changed anything: the tree keeps
  // its root and no page is queued to be freed.
  t.bed.store->fail_fetch_at(1);
  auto moved = relocate_root(*t.bed.tree, map);
  t.bed.store->reset_counters();
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().is<StorageError::Io>());
  EXPECT_EQ(*t.bed.tree->root(), root);
  EXPECT_TRUE(t.bed.txn->freed_pages().empty());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Random damage to the pages of a committed tree: byte flips, entry counts, child pointers aimed
// at the page itself, at an ancestor or at another page of the tree. Visits, statistics and
// relocation answer an error or a result, never crash, and the walks that must meet each page
// once (statistics, relocation) refuse pages met twice instead of running on.
TEST(BtreeWalksDamaged, RandomDamageNeverCrashes) {
  std::mt19937_64 rng(test::test_seed(2024));
  RandomTree t(256, 250, 31);
  const BtreeHeader root = *t.bed.tree->root();
  std::vector<PageNumber> pages;
  // The page list is taken while the tree is whole, because raw_preorder would not end on a cycle.
  raw_preorder(*t.bed.store, root.root, pages);
  size_t errors = 0;
  const uint64_t rounds = 400 * test::test_scale();
  for (uint64_t round = 0; round < rounds; ++round) {
    const PageNumber victim = pages[rng() % pages.size()];
    auto raw = t.bed.store->raw(victim);
    const std::vector<uint8_t> saved(raw.begin(), raw.end());
    // About one round in four flips three bits and one in four replaces a byte of the entry count.
    // The other half redirect children or, when the victim is not a branch, change the page type.
    switch (rng() % 4) {
      case 0:
        for (int i = 0; i < 3; ++i) raw[rng() % raw.size()] ^= uint8_t(1 << (rng() % 8));
        break;
      case 1:
        raw[2 + rng() % 2] = uint8_t(rng());
        break;
      default: {
        if (raw[0] != BRANCH_PAGE) {
          raw[0] = uint8_t(rng() % 4);
          break;
        }
        const uint64_t n = u16_at_visit(raw);
        // The three targets are about equally likely: the page itself, the root as an ancestor, or
        // a random page of the tree.
        const PageNumber aim = rng() % 3 == 0 ? victim : rng() % 2 == 0 ? root.root : pages[rng() % pages.size()];
        // This slot makes sure that at least one child is redirected. Each other child follows
        // with a chance of one in three, so several can end up naming one page.
        const uint64_t slot = rng() % (n + 1);
        for (uint64_t j = 0; j <= n; ++j) {
          if (j == slot || rng() % 3 == 0) {
            uint64_t packed = aim.to_packed();
            for (int k = 0; k < 8; ++k) raw[24 + 16 * n + 8 * j + k] = uint8_t(packed >> (8 * k));
          }
        }
      }
    }
    uint64_t calls = 0;
    auto visited = RawBtree(root, TreeWidths{}, t.bed.store, 0).visit_all_pages([&](std::span<const PageNumber>) -> Status {
      // The limit of 20000 calls turns a visit that runs on into an error instead of a hang.
      if (++calls > 20000) return std::unexpected(StorageError::corrupted("too many pages"));
      return {};
    });
    auto stats = RawBtree(root, TreeWidths{}, t.bed.store, 0).stats(root.root);
    RelocationMap map;
    // Every page is mapped, so the relocation has to follow the damaged pointers through the whole
    // tree instead of leaving unmapped children as they are.
    for (PageNumber p : pages) {
      auto target = t.bed.store->allocate(t.bed.store->raw(p).size());
      ASSERT_TRUE(target.has_value());
      map[p] = target->number();
    }
    RawMutableBtree mutable_tree(root, TreeWidths{}, t.bed.store);
    auto moved = mutable_tree.relocate(root.root, root.checksum, map, *t.bed.txn);
    // Each of the three walks that fails adds one, so a round can add up to 3.
    errors += !visited + !stats + !moved;
    // The bytes are put back before the rollback, which then returns the bed to the committed
    // root, so the next round starts from a whole tree.
    std::copy(saved.begin(), saved.end(), t.bed.store->raw(victim).begin());
    t.bed.rollback(root);
  }
  EXPECT_GT(errors, rounds / 4);
  // Undamaged again: everything answers as before.
  auto checked = t.bed.check(true);
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_TRUE(RawBtree(root, TreeWidths{}, t.bed.store, 0).stats(root.root).has_value());
}

TEST(BtreeWalksDamaged, StatisticsAndRelocationRefuseAPageMetTwice) {
  auto store = std::make_shared<MemoryPageStore>(256);
  LeafPageBuilder leaf(*store, 1, TreeWidths{});
  leaf.push(b("a"), b("1"));
  PageNumber shared = std::move(*std::move(leaf).build()).number();
  BranchPageBuilder branch(*store, 2, std::nullopt);
  branch.push_child(shared, DEFERRED_CHECKSUM);
  branch.push_key(b("m"));
  branch.push_child(shared, DEFERRED_CHECKSUM);
  PageNumber root = std::move(*std::move(branch).build()).number();
  const std::string text = fmt::format("DB corrupted: Page {} is reachable from two places in one tree", shared.to_string());
  auto stats = RawBtree(BtreeHeader{root, 0, 2}, TreeWidths{}, store, 0).stats(root);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().to_string(), text);
  auto new_root = store->allocate(256), new_leaf = store->allocate(256);
  // Both pages are in the map, so the leaf has to be moved for the first child and is met again
  // for the second.
  RelocationMap map{{root, new_root->number()}, {shared, new_leaf->number()}};
  new_root->release();
  new_leaf->release();
  WriteTransactionState txn;
  auto moved = RawMutableBtree(BtreeHeader{root, 0, 2}, TreeWidths{}, store).relocate(root, 0, map, txn);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().to_string(), text);
  // Meeting the leaf again must not free it a second time on the way to the error.
  EXPECT_TRUE(store->bad_frees().empty());
}

}  // namespace
}  // namespace kelb
