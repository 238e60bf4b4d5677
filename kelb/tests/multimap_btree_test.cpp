// Multimap tables in the page walks: value-tree roots of a page, visits, verification,
// statistics, finalisation and relocation reaching the value trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "kelb/tree_store/multimap_btree.hpp"
#include "support/btree_fixture.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeChecker;

// Tests multimap tables, whose outer tree maps each key either to a small inline collection or to
// the header of a separate value tree. The helpers at the top decode raw page bytes on their own,
// so the code under test is compared with a second reading of the same layout. MultimapBed carries
// the shared state: puts change the root within an open transaction, commit fills in checksums and
// starts a new transaction, and read rebuilds the contents and refreshes the set of reachable
// pages. Tests that use that set must therefore call read first. The walks are then checked
// against a model map, hand-computed sums or deliberately damaged pages.
constexpr MultimapWidths WIDTHS{std::nullopt, 8u};
// Values are the keys of a value tree and carry zero-width values. The numeric order matters
// because the bytes are little-endian: compared bytewise, 256 (00 01) would sort before 1 (01 00).
TreeFormat value_tree_format() { return TreeFormat{TreeWidths{8u, 0u}, KeyOrder::U64}; }

// Little-endian reads with no bounds check, so the caller must pass an offset that lies inside the
// page.
uint64_t u16_at(std::span<const uint8_t> p, uint64_t at) { return p[at] | (p[at + 1] << 8); }
uint64_t u32_at(std::span<const uint8_t> p, uint64_t at) {
  return uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 | uint64_t(p[at + 3]) << 24;
}
uint64_t u64_at(std::span<const uint8_t> p, uint64_t at) { return u32_at(p, at) | u32_at(p, at + 4) << 32; }

// Lowest byte first, so 258 becomes 02 01 followed by six zero bytes; u64_at reverses this.
std::string value_bytes(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = char(v >> (8 * i));
  return out;
}

// An inline collection: a leaf image whose fixed 8-byte keys are the values, values empty.
std::string inline_image(const std::set<uint64_t>& values) {
  // The four header bytes are the kind, a zero, and the count as a little-endian 16-bit number,
  // which limits a collection to 65535 values. The set iterates in ascending order, so the values
  // land sorted. {1, 2} gives 4 + 16 = 20 bytes.
  std::string out{char(MULTIMAP_INLINE), '\0', char(values.size() & 0xFF), char(values.size() >> 8)};
  for (uint64_t v : values) out += value_bytes(v);
  return out;
}

// Orders value-tree keys by number for the checker, matching KeyOrder::U64 in value_tree_format.
// Both strings must hold at least 8 bytes.
int u64_compare(const std::string& a, const std::string& b) {
  uint64_t x = u64_at(as_bytes(a), 0), y = u64_at(as_bytes(b), 0);
  return x < y ? -1 : x > y ? 1 : 0;
}

// A branch with n keys has n + 1 children, hence the inclusive loop bound. With n = 2 the packed
// child numbers sit at bytes 56, 64 and 72. A page of another type gives an empty list, which ends
// the recursive walks.
std::vector<PageNumber> children_of(std::span<const uint8_t> p) {
  std::vector<PageNumber> out;
  if (p[0] != BRANCH_PAGE) return out;
  const uint64_t n = u16_at(p, 2);
  for (uint64_t i = 0; i <= n; ++i) out.push_back(PageNumber::from_packed(u64_at(p, 24 + 16 * n + 8 * i)));
  return out;
}

// The values of a leaf with variable keys and values, straight from the layout.
std::vector<std::string> leaf_values(std::span<const uint8_t> p) {
  // Two tables of 4-byte end offsets follow the 4-byte header: first the key ends, then the value
  // ends. Values are stored right after the keys, so the first one starts where the last key ends.
  // The check for n == 0 keeps n - 1 from wrapping around.
  const uint64_t n = u16_at(p, 2);
  std::vector<std::string> out;
  uint64_t start = n == 0 ? 0 : u32_at(p, 4 + 4 * (n - 1));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t end = u32_at(p, 4 + 4 * n + 4 * i);
    out.emplace_back(reinterpret_cast<const char*>(p.data() + start), end - start);
    start = end;
  }
  return out;
}

using Contents = std::map<std::string, std::set<uint64_t>>;

// A multimap table with text keys and 8-byte values over the in-memory page store.
struct MultimapBed {
  explicit MultimapBed(uint32_t page_size)
      : store(std::make_shared<MemoryPageStore>(page_size)), txn(std::make_shared<WriteTransactionState>()) {}

  // Stores a new key's collection: inline up to `inline_limit` values, else in a value tree.
  void put(const std::string& key, const std::set<uint64_t>& values, size_t inline_limit = 4) {
    // A collection larger than the limit has at least one value, so the value tree built below
    // always has a root to dereference. A failed ASSERT returns from put early, leaving root and
    // model as they were.
    std::string value;
    if (values.size() <= inline_limit) {
      value = inline_image(values);
    } else {
      // The value tree shares the store and transaction with the outer tree, so both are committed
      // together. Its header goes into the entry with a deferred checksum, which commit later
      // replaces.
      MutableBtree tree(std::nullopt, value_tree_format(), store, txn);
      for (uint64_t v : values) ASSERT_TRUE(tree.insert(b(value_bytes(v)), {}).has_value());
      auto encoded = subtree_value(*tree.root());
      value = str(encoded);
    }
    MutableBtree outer(root, TreeFormat{}, store, txn);
    // Putting an existing key again replaces both the entry and the model's set, so the two stay
    // in step.
    ASSERT_TRUE(outer.insert(b(key), b(value)).has_value());
    root = outer.root();
    model[key] = values;
  }

  // Finalisation comes first because it writes the value trees' checksums into the outer leaves,
  // and the outer checksums have to cover those bytes. Only then are the pages committed along
  // with the transaction's freed list, and a fresh transaction replaces the used one.
  void commit() {
    auto finalized = MultimapBtree::finalize_dirty_checksums(root, WIDTHS, store);
    ASSERT_TRUE(finalized.has_value()) << finalized.error().to_string();
    root = *finalized;
    store->commit(txn->take_freed_pages());
    txn = std::make_shared<WriteTransactionState>();
  }

  // Builds a handle from the current root on each call, so a test should call it again after a
  // put, commit or relocation.
  MultimapBtree tree() const { return MultimapBtree(root, WIDTHS, store, 0); }

  // Everything the table holds, read with the independent checker; its problems and reachable
  // pages (value trees included) are kept.
  Contents read(bool finalized) {
    Contents out;
    problems.clear();
    reachable.clear();
    TreeChecker outer(*store, std::nullopt, std::nullopt);
    auto checked = outer.check(root, finalized);
    problems = checked.problems;
    reachable.insert(checked.pages.begin(), checked.pages.end());
    for (auto& [key, value] : checked.entries) {
      auto& values = out[key];
      if (value[0] == char(MULTIMAP_INLINE)) {
        auto bytes = as_bytes(value);
        for (uint64_t i = 0; i < u16_at(bytes, 2); ++i) values.insert(u64_at(bytes, 4 + 8 * i));
        continue;
      }
      // One kind byte plus a 32-byte tree header; subspan(1) skips the kind.
      EXPECT_EQ(value.size(), 33u);
      auto header = BtreeHeader::from_bytes(as_bytes(value).subspan(1));
      TreeChecker inner(*store, 8u, 0u, u64_compare);
      auto sub = inner.check(header, finalized);
      problems.insert(problems.end(), sub.problems.begin(), sub.problems.end());
      for (PageNumber p : sub.pages) {
        // The outer pages were inserted before any value tree's, so a failed insert reveals a page
        // shared between two value trees or between a value tree and the outer tree.
        if (!reachable.insert(p).second) problems.push_back("page in two trees " + p.to_string());
      }
      for (auto& [k, v] : sub.entries) values.insert(u64_at(as_bytes(k), 0));
    }
    return out;
  }

  std::shared_ptr<MemoryPageStore> store;
  std::shared_ptr<WriteTransactionState> txn;
  std::optional<BtreeHeader> root;
  Contents model;
  std::vector<std::string> problems;
  // Filled by read and valid only until the table changes.
  std::set<PageNumber> reachable;
};

// A committed table of `keys` keys, about a third of them with value trees of up to 300 values.
void fill(MultimapBed& bed, std::mt19937_64& rng, int keys) {
  for (int i = 0; i < keys; ++i) {
    std::set<uint64_t> values;
    // Gives either 5 to 304 values, above put's default inline limit of 4, or 1 to 4 values, which
    // stay inline. Both forms thus occur side by side in the same table.
    const size_t count = rng() % 3 == 0 ? 5 + rng() % 300 : 1 + rng() % 4;
    while (values.size() < count) values.insert(rng());
    // Random keys can repeat, so the table may end up with fewer than `keys` entries.
    bed.put(fmt::format("key{:05}", rng() % 100000), values);
  }
  bed.commit();
}

struct PathLog {
  std::vector<PagePath> paths;
  // The visitor keeps a pointer to this log, so the log must outlive the walk.
  PageVisitor visitor() {
    return [this](std::span<const PageNumber> path) -> Status {
      // The path arrives as a span that does not own its pages, so it is copied before the walk
      // goes on.
      paths.emplace_back(path.begin(), path.end());
      return {};
    };
  }
};

// The expected visit: the table's pages in pre-order, each leaf followed by its value trees'
// pages in pre-order with the leaf's path in front.
void expected_visit(MemoryPageStore& store, PagePath path, std::vector<PagePath>& out, bool inner) {
  // The path is taken by value and copied for each child, so siblings do not see each other's
  // pages.
  out.push_back(path);
  auto page = store.raw(path.back());
  for (PageNumber child : children_of(page)) {
    PagePath next = path;
    next.push_back(child);
    expected_visit(store, next, out, inner);
  }
  // The leaves of a value tree have fixed 8-byte keys and no offset tables, so leaf_values must
  // not be run on them.
  if (inner || page[0] != LEAF_PAGE) return;
  for (const std::string& value : leaf_values(page)) {
    if (value[0] != char(MULTIMAP_SUBTREE)) continue;
    PagePath next = path;
    // The packed root page number follows the kind byte, hence offset 1.
    next.push_back(PageNumber::from_packed(u64_at(as_bytes(value), 1)));
    expected_visit(store, next, out, true);
  }
}

// ---- value-tree roots of one page ----

TEST(MultimapValuePages, ListsValueTreesInEntryOrder) {
  MemoryPageStore store(4096);
  // These headers are made up and no trees are built for them: the lookup has to answer from the
  // entry bytes alone.
  const BtreeHeader first{PageNumber{0, 5, 0}, make_checksum(1, 2), 7};
  const BtreeHeader second{PageNumber{2, 9, 1}, make_checksum(3, 4), 70};
  // The place of the values in the leaf depends on whether key offsets are stored, so both layouts
  // are tried. The keys are all four bytes long and fit either one.
  for (std::optional<uint32_t> key_width : {std::optional<uint32_t>{}, std::optional<uint32_t>{4u}}) {
    SCOPED_TRACE(key_width.value_or(0));
    LeafPageBuilder builder(store, 4, TreeWidths{key_width, std::nullopt});
    auto one = inline_image({1, 2}), two = str(subtree_value(first)), three = inline_image({}),
         four = str(subtree_value(second));
    builder.push(b("aaaa"), b(one));
    builder.push(b("bbbb"), b(two));
    builder.push(b("cccc"), b(three));
    builder.push(b("dddd"), b(four));
    auto leaf = std::move(*std::move(builder).build());
    auto roots = multimap_value_pages(std::as_const(leaf).bytes(), leaf.number(), key_width);
    ASSERT_TRUE(roots.has_value()) << roots.error().to_string();
    EXPECT_EQ(*roots, (std::vector<BtreeHeader>{first, second}));
  }
  // A branch holds no collections, so it answers an empty list rather than an error. This lets
  // callers pass any page of the outer tree.
  BranchPageBuilder branch(store, 2, std::nullopt);
  branch.push_child(PageNumber{0, 1, 0}, 0);
  branch.push_key(b("m"));
  branch.push_child(PageNumber{0, 2, 0}, 0);
  auto page = std::move(*std::move(branch).build());
  auto none = multimap_value_pages(std::as_const(page).bytes(), page.number(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(MultimapValuePages, InvalidValuesAreCorrupted) {
  MemoryPageStore store(4096);
  struct Case {
    std::string value;
    const char* text;
  };
  // The second case has the right length of 33 bytes but a bad kind; the third has the value-tree
  // kind but only 32 bytes, one too few.
  const Case cases[] = {
      {"", "Multimap value 0 of page r0.0/0 is empty"},
      {std::string(33, '\2'), "Multimap value 0 of page r0.0/0 has unknown kind 2"},
      {std::string(1, '\3') + std::string(31, '\0'), "Multimap value 0 of page r0.0/0 is too short for a value tree"},
  };
  for (const Case& c : cases) {
    LeafPageBuilder builder(store, 1, TreeWidths{});
    builder.push(b("k"), b(c.value));
    auto leaf = std::move(*std::move(builder).build());
    auto roots = multimap_value_pages(std::as_const(leaf).bytes(), leaf.number(), std::nullopt);
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error().to_string(), std::string("DB corrupted: ") + c.text);
    // Gives the page back so that the next case's leaf is again r0.0/0, the number each expected
    // message names.
    store.free(leaf.number());
  }
  std::vector<uint8_t> odd(64, 0);
  odd[0] = 7;
  auto roots = multimap_value_pages(odd, PageNumber{0, 3, 0}, std::nullopt);
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error().to_string(), "DB corrupted: Page r0.3/0 has unknown type 7");
}

// ---- visits ----

TEST(MultimapVisit, ValueTreesFollowTheirLeafWithItsPathInFront) {
  std::mt19937_64 rng(test::test_seed(77));
  MultimapBed bed(256);
  fill(bed, rng, 80);
  // Besides checking the contents, this fills bed.reachable, which the comparisons below rely on.
  Contents read = bed.read(true);
  ASSERT_TRUE(bed.problems.empty()) << bed.problems.front();
  ASSERT_EQ(read, bed.model);
  PathLog log;
  ASSERT_TRUE(bed.tree().visit_all_pages(log.visitor()).has_value());
  std::vector<PagePath> expected;
  expected_visit(*bed.store, PagePath{bed.root->root}, expected, false);
  // Compares whole paths in sequence, so a wrong order or a wrong ancestor fails even when the
  // right set of pages is visited.
  EXPECT_EQ(log.paths, expected);
  std::set<PageNumber> visited;
  size_t deep_value_tree_paths = 0;
  for (auto& p : log.paths) {
    visited.insert(p.back());
    if (p.size() > 4) ++deep_value_tree_paths;
  }
  EXPECT_EQ(visited, bed.reachable);
  EXPECT_GT(deep_value_tree_paths, 0u) << "want value trees of two levels or more";

  // Every page once: the mark-allocated visitor meets no page twice.
  std::set<PageNumber> marked;
  ASSERT_TRUE(bed.tree()
                  .visit_all_pages(mark_allocated_visitor([&](PageNumber p) -> Status {
                    if (!marked.insert(p).second) return std::unexpected(StorageError::corrupted("twice"));
                    return {};
                  }))
                  .has_value());
  EXPECT_EQ(marked, bed.reachable);
}

// One outer leaf holding one value tree of two levels: the leaf's path, then the value tree's
// root with one more page, then its leaves with two more.
TEST(MultimapVisit, SingleLeafWithATwoLevelValueTree) {
  MultimapBed bed(256);
  std::set<uint64_t> values;
  // 60 values need 480 bytes, more than one 256-byte page holds, so the value tree must split into
  // a root and several leaves.
  for (uint64_t v = 0; v < 60; ++v) values.insert(v * 1000);
  bed.put("only", values);
  bed.commit();
  PathLog log;
  ASSERT_TRUE(bed.tree().visit_all_pages(log.visitor()).has_value());
  ASSERT_GE(log.paths.size(), 4u);
  const PageNumber leaf = bed.root->root;
  EXPECT_EQ(log.paths[0], PagePath{leaf});
  ASSERT_EQ(log.paths[1].size(), 2u);
  EXPECT_EQ(log.paths[1][0], leaf);
  for (size_t i = 2; i < log.paths.size(); ++i) {
    ASSERT_EQ(log.paths[i].size(), 3u);
    EXPECT_EQ(log.paths[i][0], leaf);
    EXPECT_EQ(log.paths[i][1], log.paths[1][1]);
  }
  auto stats = bed.tree().stats(leaf);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->depth, 3u);
  EXPECT_EQ(stats->branch_pages, 2u);  // the outer leaf holding a value tree, and the tree's root
  // Every visited page except the outer leaf and the value tree's root is a leaf of the value
  // tree.
  EXPECT_EQ(stats->leaf_pages, log.paths.size() - 2);
  // Only the values count as stored bytes: 60 * 8 = 480. The key "only" is not part of it.
  EXPECT_EQ(stats->stored_bytes, 60u * 8);
}

// ---- verification ----

// Records which pages are fetched.
class FetchLog : public PageSource {
 public:
  explicit FetchLog(std::shared_ptr<MemoryPageStore> store) : store_(std::move(store)) {}
  uint32_t page_size() const override { return store_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override {
    // Logged before forwarding, so a fetch that fails is recorded as well. Only read fetches are
    // logged, not get_page_mut.
    fetched.insert(number);
    return store_->get_page(number, hint);
  }
  Result<MutablePage> get_page_mut(PageNumber number) override { return store_->get_page_mut(number); }
  Result<MutablePage> allocate(uint64_t bytes) override { return store_->allocate(bytes); }
  bool uncommitted(PageNumber number) const override { return store_->uncommitted(number); }
  void free(PageNumber number) override { store_->free(number); }
  std::set<PageNumber> fetched;

 private:
  std::shared_ptr<MemoryPageStore> store_;
};

TEST(MultimapVerify, DamageAnywhereAnswersFalseAndStopsAtTheFirstFailingValueTree) {
  MultimapBed empty(4096);
  // A table without a root verifies as true. Comparing the result directly with true also fails if
  // it holds an error.
  EXPECT_EQ(empty.tree().verify_checksums(), true);

  std::mt19937_64 rng(test::test_seed(5));
  MultimapBed bed(512);
  fill(bed, rng, 40);
  ASSERT_EQ(bed.tree().verify_checksums(), true);
  // The value trees in entry order.
  std::vector<BtreeHeader> trees;
  PathLog log;
  // Walks the outer tree alone, so each path ends in an outer page. Branch pages contribute no
  // roots, and the leaves come in key order, which leaves `trees` in entry order.
  ASSERT_TRUE(RawBtree(bed.root, WIDTHS.outer(), bed.store, 0).visit_all_pages(log.visitor()).has_value());
  for (auto& path : log.paths) {
    auto roots = multimap_value_pages(bed.store->raw(path.back()), path.back(), std::nullopt);
    trees.insert(trees.end(), roots->begin(), roots->end());
  }
  ASSERT_GE(trees.size(), 2u);

  // A changed byte in the first value tree's root: false, and no later value tree is read.
  auto raw = bed.store->raw(trees.front().root);
  // Flipping the same bit a second time further down restores the page.
  raw[6] ^= 0x40;
  auto logged = std::make_shared<FetchLog>(bed.store);
  auto verdict = MultimapBtree(bed.root, WIDTHS, logged, 0).verify_checksums();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(*verdict);
  // Starts at 1 because the first value tree has to be read for its damage to be found.
  for (size_t i = 1; i < trees.size(); ++i) EXPECT_FALSE(logged->fetched.contains(trees[i].root));
  raw[6] ^= 0x40;
  ASSERT_EQ(bed.tree().verify_checksums(), true);

  // A changed byte in the table's own root.
  auto own = bed.store->raw(bed.root->root);
  // Byte 3 is the high byte of the entry count, so this shifts the count by 256. A count that no
  // longer fits the page must still give false, not an error.
  own[3] ^= 1;
  EXPECT_EQ(bed.tree().verify_checksums(), false);
  own[3] ^= 1;
  // An unreadable page is an error, not false.
  bed.store->fail_fetch_at(bed.store->fetches() + 3);
  auto failed = bed.tree().verify_checksums();
  bed.store->reset_counters();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
}

// ---- statistics ----

uint64_t used_length(std::span<const uint8_t> p, TreeWidths w) {
  const uint64_t n = u16_at(p, 2);
  // A branch with fixed keys uses 8 header bytes, 24 for each of its n + 1 children and n keys,
  // which adds up to 32 + n * (24 + width). With variable keys, the end offset of the last key is
  // the used length; it sits at 32 + 24n + 4(n - 1) = 28 + 28n.
  if (p[0] == BRANCH_PAGE) return w.key ? 32 + n * (24 + *w.key) : u32_at(p, 28 + 28 * n);
  if (w.key && w.value) return 4 + n * (*w.key + *w.value);
  // The end offset of the last value is the used length. With two entries and variable keys it is
  // read at 4 + 8 + 4 = 16. The page must hold at least one entry.
  return u32_at(p, 4 + (w.key ? 0 : 4) * n + 4 * (n - 1));
}

// Levels of a value tree count below the outer leaf that names it. An outer leaf with inline
// values only has depth 1, and one naming a single-page value tree has depth 2.
uint32_t depth_of(MemoryPageStore& store, PageNumber page, bool inner) {
  auto p = store.raw(page);
  uint32_t deepest = 0;
  for (PageNumber child : children_of(p)) deepest = std::max(deepest, depth_of(store, child, inner));
  if (!inner && p[0] == LEAF_PAGE) {
    for (const std::string& value : leaf_values(p)) {
      if (value[0] == char(MULTIMAP_SUBTREE)) {
        deepest = std::max(deepest, depth_of(store, PageNumber::from_packed(u64_at(as_bytes(value), 1)), true));
      }
    }
  }
  return 1 + deepest;
}

TEST(MultimapStats, EqualIndependentSums) {
  std::mt19937_64 rng(test::test_seed(13));
  MultimapBed bed(512);
  fill(bed, rng, 120);
  bed.read(true);
  ASSERT_TRUE(bed.problems.empty());
  std::set<PageNumber> outer_pages;
  {
    // A second check of the outer tree alone tells outer pages from value-tree pages, which read
    // mixes together in reachable. The two kinds have different layouts and are counted
    // differently.
    TreeChecker outer(*bed.store, std::nullopt, std::nullopt);
    auto checked = outer.check(bed.root, true);
    outer_pages.insert(checked.pages.begin(), checked.pages.end());
  }
  BtreeStats expected;
  uint64_t used = 0, memory = 0;
  for (PageNumber p : bed.reachable) {
    auto raw = bed.store->raw(p);
    const bool outer = outer_pages.contains(p);
    used += used_length(raw, outer ? WIDTHS.outer() : WIDTHS.value_tree());
    memory += raw.size();
    // An outer leaf that names at least one value tree counts as a branch page, since further
    // pages hang below it.
    bool holds_tree = false;
    if (outer && raw[0] == LEAF_PAGE) {
      for (const std::string& value : leaf_values(raw)) {
        if (value[0] == char(MULTIMAP_SUBTREE)) holds_tree = true;
        if (value[0] == char(MULTIMAP_INLINE)) expected.stored_bytes += 8 * u16_at(as_bytes(value), 2);
      }
    } else if (!outer && raw[0] == LEAF_PAGE) {
      expected.stored_bytes += 8 * u16_at(raw, 2);
    }
    (raw[0] == BRANCH_PAGE || holds_tree ? expected.branch_pages : expected.leaf_pages) += 1;
  }
  // Everything used that is not a value is metadata: headers, offsets, text keys and the entries
  // naming value trees. What remains of each page is fragmentation.
  expected.metadata_bytes = used - expected.stored_bytes;
  expected.fragmented_bytes = memory - used;
  expected.depth = depth_of(*bed.store, bed.root->root, false);
  auto stats = bed.tree().stats(bed.root->root);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(*stats, expected);
  EXPECT_GT(expected.depth, 2u);
}

TEST(MultimapStats, InlineOnlyLeafIsOneLeafPage) {
  MultimapBed bed(4096);
  bed.put("a", {1, 2, 3});
  bed.put("b", {4});
  bed.commit();
  // The four values give 32 stored bytes and 30 of metadata, whose last 8 are the two 4-byte image
  // headers. That makes 62 bytes used and 4034 fragmented.
  auto stats = bed.tree().stats(bed.root->root);
  ASSERT_TRUE(stats.has_value());
  // Two entries: 4 header + 16 offsets + keys "a", "b" + images of 4 + 24 and 4 + 8 bytes.
  EXPECT_EQ(*stats, (BtreeStats{1, 1, 0, 32, 4 + 16 + 2 + 8, 4096 - (4 + 16 + 2 + 40)}));
  PathLog log;
  ASSERT_TRUE(bed.tree().visit_all_pages(log.visitor()).has_value());
  EXPECT_EQ(log.paths, std::vector<PagePath>{PagePath{bed.root->root}});
}

// ---- finalisation ----

TEST(MultimapFinalize, OnlyDirtyValueTreesAreRewritten) {
  MultimapBed bed(512);
  std::set<uint64_t> many;
  for (uint64_t v = 0; v < 100; ++v) many.insert(v * 7);
  bed.put("committed", many);
  bed.commit();
  // The table has one entry, so the root is a leaf and this is the entry naming the committed
  // value tree.
  const auto committed_value = leaf_values(bed.store->raw(bed.root->root)).front();

  // A leaf whose values are all inline: the visitor writes nothing.
  bed.put("inline", {1, 2});
  // The leaf now holds "inline" and also "committed", whose value tree already has its real
  // checksum. Neither needs a change, so the page bytes must come out identical.
  auto visitor = MultimapBtree::finalize_leaf_subtrees(bed.store, 8u);
  auto leaf = bed.store->get_page_mut(bed.root->root);
  ASSERT_TRUE(leaf.has_value());
  const std::vector<uint8_t> before(std::as_const(*leaf).bytes().begin(), std::as_const(*leaf).bytes().end());
  ASSERT_TRUE(visitor(*leaf, WIDTHS.outer()).has_value());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), std::as_const(*leaf).bytes().begin()));
  // Gives up the mutable page before the next put has to write to the same leaf.
  leaf->release();

  // A new value tree gets its real checksum; the committed one keeps its bytes.
  bed.put("fresh", many);
  auto values = leaf_values(bed.store->raw(bed.root->root));
  ASSERT_EQ(values.size(), 3u);
  // Entries are sorted by key as committed, fresh, inline, so index 1 is the new value tree.
  auto dirty = BtreeHeader::from_bytes(as_bytes(values[1]).subspan(1));
  ASSERT_EQ(dirty->checksum, DEFERRED_CHECKSUM);
  // Finalising fills in checksums in place, so the commit must not allocate a page; the root
  // number compared below stays the same for the same reason.
  const uint64_t allocations = bed.store->allocations();
  bed.commit();
  EXPECT_EQ(bed.store->allocations(), allocations);
  values = leaf_values(bed.store->raw(bed.root->root));
  EXPECT_EQ(values[0], committed_value);
  ASSERT_EQ(values[1].size(), 33u);
  auto header = BtreeHeader::from_bytes(as_bytes(values[1]).subspan(1));
  EXPECT_EQ(header->root, dirty->root);
  EXPECT_EQ(header->length, 100u);
  // The checksum is recomputed from the stored root page, with the function that fits its type.
  auto sum = bed.store->raw(header->root)[0] == LEAF_PAGE
                 ? leaf_checksum(bed.store->raw(header->root), header->root, WIDTHS.value_tree())
                 : branch_checksum(bed.store->raw(header->root), header->root, 8u);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(header->checksum, *sum);
  EXPECT_EQ(bed.read(true), bed.model);
  EXPECT_TRUE(bed.problems.empty()) << bed.problems.front();
  EXPECT_EQ(bed.tree().verify_checksums(), true);
}

// ---- relocation ----

StoredTableDefinition multimap_definition(const std::optional<BtreeHeader>& root) {
  StoredTableDefinition def;
  def.table_type = TableType::Multimap;
  def.table_root = root;
  def.table_length = root ? root->length : 0;
  // Tells relocation the width of the values, which are the keys of the value trees.
  def.fixed_value_width = 8;
  def.key_type = TypeName::internal("&str");
  def.value_type = TypeName::internal("u64");
  return def;
}

TEST(MultimapRelocate, NoRootAndEmptyMapLeaveTheTableUnchanged) {
  MultimapBed bed(512);
  // The outer result reports success and the inner optional is empty when nothing moved. Without a
  // root, even a map with an entry has nothing to act on.
  auto none = relocate_table(multimap_definition(std::nullopt), bed.store, *bed.txn, RelocationMap{{PageNumber{0, 1, 0}, PageNumber{0, 2, 0}}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Six values exceed the inline limit, so the empty map is also tried on a table with a value
  // tree.
  bed.put("k", {1, 2, 3, 4, 5, 6});
  bed.commit();
  auto same = relocate_table(multimap_definition(bed.root), bed.store, *bed.txn, RelocationMap{});
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
}

// The leaf moves while the value tree it names stays: the entry's bytes are copied unchanged.
TEST(MultimapRelocate, UnmappedValueTreeKeepsItsEntryBytes) {
  MultimapBed bed(512);
  bed.put("k", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  bed.commit();
  const PageNumber leaf = bed.root->root;
  const auto value = leaf_values(bed.store->raw(leaf)).front();
  auto target = bed.store->allocate(bed.store->raw(leaf).size());
  RelocationMap map{{leaf, target->number()}};
  // The target must be released before relocation can write to that page; its number has already
  // been saved in the map.
  target->release();
  auto moved = relocate_table(multimap_definition(bed.root), bed.store, *bed.txn, map);
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  const BtreeHeader now = *(*moved)->table_root;
  EXPECT_EQ(now.root, map.at(leaf));
  // The new leaf has no final checksum yet, so the table needs finalising before it would verify.
  EXPECT_EQ(now.checksum, DEFERRED_CHECKSUM);
  EXPECT_EQ(now.length, bed.root->length);
  EXPECT_EQ(leaf_values(bed.store->raw(now.root)).front(), value);
  // Only the moved leaf is queued for freeing; the value tree's pages are still in use.
  EXPECT_EQ(bed.txn->freed_pages(), std::vector<PageNumber>{leaf});
}

// Random pages of the table and of its value trees move with their paths; the contents stay,
// and the table verifies after finalisation; the old pages are queued for the commit.
TEST(MultimapRelocate, RandomRelocationsKeepContents) {
  for (uint64_t round = 0; round < 4 * test::test_scale(); ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(test::test_seed(500 + round));
    MultimapBed bed(256);
    fill(bed, rng, 60);
    PathLog log;
    ASSERT_TRUE(bed.tree().visit_all_pages(log.visitor()).has_value());
    std::set<PageNumber> mapped;
    for (const PagePath& path : log.paths) {
      // Adds the whole path and not just its last page, since a moved page changes the reference
      // in its parent, up through the outer leaf to the table's root.
      if (rng() % 5 == 0) mapped.insert(path.begin(), path.end());
    }
    // Guarantees that something moves even if the random choice picks no path.
    mapped.insert(bed.root->root);
    RelocationMap map;
    for (PageNumber p : mapped) {
      auto target = bed.store->allocate(bed.store->raw(p).size());
      ASSERT_TRUE(target.has_value());
      map[p] = target->number();
    }
    auto moved = relocate_table(multimap_definition(bed.root), bed.store, *bed.txn, map);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ((*moved)->table_root->root, map.at(bed.root->root));
    auto queued = bed.txn->freed_pages();
    // Exactly the mapped pages are queued: a missing one would leak, and an extra one would free a
    // page still in use.
    EXPECT_EQ(std::set<PageNumber>(queued.begin(), queued.end()), mapped);
    bed.root = (*moved)->table_root;
    // Moved pages still have deferred checksums, so they are checked only after the commit below.
    EXPECT_EQ(bed.read(false), bed.model);
    ASSERT_TRUE(bed.problems.empty()) << bed.problems.front();
    for (PageNumber p : mapped) EXPECT_FALSE(bed.reachable.contains(p));
    bed.commit();
    EXPECT_EQ(bed.read(true), bed.model);
    ASSERT_TRUE(bed.problems.empty()) << bed.problems.front();
    EXPECT_EQ(bed.tree().verify_checksums(), true);
    EXPECT_TRUE(bed.store->bad_frees().empty());
  }
}

TEST(MultimapRelocate, NormalTableMovesThroughThePlainRelocation) {
  testing::TreeBed bed(256, TreeFormat{TreeWidths{std::nullopt, 4u}, KeyOrder::Bytes});
  for (int i = 0; i < 100; ++i) bed.put(fmt::format("k{:03}", i), "vvvv");
  auto root = bed.commit();
  auto def = StoredTableDefinition::new_program_table(TableType::Normal, root, root->length);
  // The width must match the tree's format, because it decides how the leaves are decoded.
  def.fixed_value_width = 4;
  auto target = bed.store->allocate(bed.store->raw(root->root).size());
  // Only the root is mapped, so its children stay in place and the new root must still refer to
  // them.
  RelocationMap map{{root->root, target->number()}};
  target->release();
  auto moved = relocate_table(def, bed.store, *bed.txn, map);
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ((*moved)->table_root->root, target->number());
  bed.tree->set_root((*moved)->table_root);
  auto checked = bed.check();
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_EQ(checked.entries.size(), 100u);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Random damage to the table's pages and its value trees' pages, including the collection
// values: every walk answers an error or a result, never crashes.
TEST(MultimapDamaged, RandomDamageNeverCrashes) {
  std::mt19937_64 rng(test::test_seed(99));
  MultimapBed bed(256);
  fill(bed, rng, 40);
  const BtreeHeader root = *bed.root;
  bed.read(true);
  const std::vector<PageNumber> pages(bed.reachable.begin(), bed.reachable.end());
  size_t errors = 0;
  const uint64_t rounds = 300 * test::test_scale();
  for (uint64_t round = 0; round < rounds; ++round) {
    const PageNumber victim = pages[rng() % pages.size()];
    auto raw = bed.store->raw(victim);
    const std::vector<uint8_t> saved(raw.begin(), raw.end());
    // The header and the first offsets or references lie at the front, so damage there hits the
    // structure rather than unused space.
    const uint64_t used = std::min<uint64_t>(raw.size(), 64);
    for (int i = 0; i < 2; ++i) raw[rng() % used] = uint8_t(rng());
    if (rng() % 2 == 0 && raw[0] == LEAF_PAGE) {
      // Aim a value-tree reference somewhere else, or change its kind.
      for (size_t at = 0; at + 9 <= raw.size(); ++at) {
        if (raw[at] == MULTIMAP_SUBTREE && rng() % 4 == 0) {
          // Half the time the reference points back at the damaged page itself, which can form a
          // cycle.
          uint64_t packed = (rng() % 2 ? victim : pages[rng() % pages.size()]).to_packed();
          for (int k = 0; k < 8; ++k) raw[at + 1 + k] = uint8_t(packed >> (8 * k));
          break;
        }
      }
    }
    uint64_t calls = 0;
    auto visited = bed.tree().visit_all_pages([&](std::span<const PageNumber>) -> Status {
      // Damaged references can form cycles or repeat whole subtrees, so the callback ends an
      // oversized walk with an error.
      if (++calls > 20000) return std::unexpected(StorageError::corrupted("too many pages"));
      return {};
    });
    auto verified = bed.tree().verify_checksums();
    auto stats = bed.tree().stats(root.root);
    RelocationMap map;
    // Maps every page, so relocation tries to follow and copy everything it can reach from the
    // root.
    for (PageNumber p : pages) {
      auto target = bed.store->allocate(bed.store->raw(p).size());
      ASSERT_TRUE(target.has_value());
      map[p] = target->number();
    }
    auto moved = relocate_table(multimap_definition(bed.root), bed.store, *bed.txn, map);
    // Each walk that answers an error adds one, as does a verification that answers false. An
    // error from verification is not counted.
    errors += !visited + !stats + !moved + (verified.has_value() && !*verified);
    // Restores the damaged page by hand, then drops the relocation targets and the queued frees,
    // so each round starts from the same committed table.
    std::copy(saved.begin(), saved.end(), bed.store->raw(victim).begin());
    bed.store->rollback();
    bed.txn = std::make_shared<WriteTransactionState>();
  }
  // Makes sure the damage is noticed often enough for the test to mean something.
  EXPECT_GT(errors, rounds / 4);
  // With the saved bytes back in place, equal contents show that no walk or relocation altered a
  // committed page.
  EXPECT_EQ(bed.read(true), bed.model);
  EXPECT_EQ(bed.tree().verify_checksums(), true);
}

}  // namespace
}  // namespace kelb
