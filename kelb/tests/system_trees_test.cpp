// The engine's own trees: fixed-width key trees against a model, the in-place overwrite and the
// reserved insert.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/system_trees.hpp"
#include "kelb/tree_store/table_tree_base.hpp"
#include "kelb/types.hpp"
#include "support/btree_fixture.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::CheckedTree;
using testing::MemoryPageStore;
using testing::str;
using testing::TreeBed;
using testing::TreeChecker;

// Reads a little-endian 32-bit value at byte `at`. Each byte is widened to 64 bits before its
// shift, so a top byte of 0x80 or more cannot land in the sign bit of an int. There is no bounds
// check: the caller must have at least at + 4 bytes.
uint64_t u32_at_test(std::span<const uint8_t> p, uint64_t at) {
  return uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 | uint64_t(p[at + 3]) << 24;
}

// ---- independent models of the two fixed-width key orders ----

std::string region_key(uint32_t region) {
  // Five bytes: tag 3, then the region number with its low byte first. Region 0x10001 becomes 03
  // 01 00 01 00.
  std::string k(5, '\0');
  k[0] = 3;
  for (int i = 0; i < 4; ++i) k[1 + i] = char(region >> (8 * i));
  return k;
}
std::string tagged_key(uint8_t tag) { return std::string(1, char(tag)) + std::string(4, '\0'); }

// Orders keys by rank first: tags 0, 1 and 2 share rank 0, tag 3 has rank 1, tag 4 rank 2 and tag
// 5 rank 3. Outside rank 1 the last four bytes are ignored, so two keys of equal rank are the same
// key there.
int model_allocator_compare(const std::string& a, const std::string& b) {
  // The cast to uint8_t matters where char is signed: a tag of 0x80 or more would otherwise be
  // negative and fall into rank 0.
  auto rank = [](const std::string& k) { return uint8_t(k[0]) <= 2 ? 0 : uint8_t(k[0]) - 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  if (rank(a) != 1) return 0;
  auto region = [](const std::string& k) {
    uint32_t r = 0;
    // Builds the number from the high byte down, which makes the order numeric. Region 256 is
    // stored as 00 01 00 00 and region 1 as 01 00 00 00, so comparing raw bytes would put 256
    // first.
    for (int i = 3; i >= 0; --i) r = (r << 8) | uint8_t(k[1 + i]);
    return r;
  };
  return region(a) < region(b) ? -1 : region(a) > region(b) ? 1 : 0;
}

std::string page_list_key(uint64_t transaction, uint64_t pagination) {
  auto bytes = TransactionIdWithPagination{transaction, pagination}.to_bytes();
  return std::string(bytes.begin(), bytes.end());
}

// Compares the number in bytes 0 to 7 first and falls back to the one in bytes 8 to 15 on a tie.
// Both are decoded as unsigned, so an id with bit 63 set sorts after the small ones.
int model_page_list_compare(const std::string& a, const std::string& b) {
  auto num = [](const std::string& k, int at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(k[at + i]);
    return v;
  };
  for (int at : {0, 8}) {
    if (num(a, at) != num(b, at)) return num(a, at) < num(b, at) ? -1 : 1;
  }
  return 0;
}

// Turns a three-way comparator into the strict order std::map needs. Keys that compare as 0 share
// one map entry even if their bytes differ, which mirrors how a tree should treat them. A Model
// must be built with a ModelLess that has its function set, because the map calls it on lookups.
struct ModelLess {
  int (*compare)(const std::string&, const std::string&);
  bool operator()(const std::string& a, const std::string& b) const { return compare(a, b) < 0; }
};
using Model = std::map<std::string, std::string, ModelLess>;

// Walks the tree from its current root with the independent comparator rather than the tree's own.
// Callers pass `finalized` as true only straight after a commit; before that, edited paths may
// still carry DEFERRED_CHECKSUM.
CheckedTree check(TreeBed& bed, testing::KeyCompare compare, bool finalized = false) {
  TreeChecker checker(*bed.store, bed.format.widths.key, bed.format.widths.value, compare);
  return checker.check(bed.tree->root(), finalized);
}

// The greatest key below a page: the last key of its rightmost leaf.
std::string greatest_key(MemoryPageStore& store, PageNumber number, TreeWidths widths) {
  for (;;) {
    auto page = store.raw(number);
    if (page[0] == LEAF_PAGE) {
      auto leaf = LeafPageView::make(page, widths);
      // Needs a leaf with at least one pair, since an empty one would make the index wrap around.
      return str(*leaf->key(leaf->num_pairs() - 1));
    }
    auto view = BranchPageView::make(page, widths.key);
    // A branch with n keys has n + 1 children, so child n is the rightmost one and the walk ends
    // at the last leaf below the starting page.
    number = *view->child_page(view->num_keys());
  }
}

// Every separator of every branch reachable from the root, with the greatest key of the
// subtree to its left.
void collect_separators(MemoryPageStore& store, PageNumber number, TreeWidths widths,
                        std::vector<std::pair<std::string, std::string>>& out) {
  auto page = store.raw(number);
  // A leaf has no separators and ends the recursion; a tree that is a single leaf therefore adds
  // nothing to `out`.
  if (page[0] != BRANCH_PAGE) return;
  auto view = BranchPageView::make(page, widths.key);
  // ASSERT macros return from the current function and so need a void one, which is why the
  // results come back through `out`. A failure here leaves this call alone; the calling level goes
  // on with its next child.
  ASSERT_TRUE(view.has_value());
  // Key i stands between child i and child i + 1, so it is paired with the greatest key found
  // under child i.
  for (uint32_t i = 0; i < view->num_keys(); ++i) {
    out.emplace_back(str(*view->key(i)), greatest_key(store, *view->child_page(i), widths));
  }
  for (uint32_t i = 0; i <= view->num_keys(); ++i) {
    collect_separators(store, *view->child_page(i), widths, out);
  }
}

TEST(SystemTrees, FormatsMatchTheSystemTableSchemas) {
  for (const auto& schema : system_table_schemas()) {
    SCOPED_TRACE(std::string(schema.name));
    auto format = system_tree_format(schema.name);
    ASSERT_TRUE(format.has_value());
    // Presence and value of a width are compared separately: a variable-width column has no width
    // at all, which is not the same as a width of 0.
    EXPECT_EQ(format->widths.key.has_value(), schema.fixed_key_width.has_value());
    if (schema.fixed_key_width) { EXPECT_EQ(*format->widths.key, *schema.fixed_key_width); }
    EXPECT_EQ(format->widths.value.has_value(), schema.fixed_value_width.has_value());
    if (schema.fixed_value_width) { EXPECT_EQ(*format->widths.value, *schema.fixed_value_width); }
  }
  // A name that is not among the system tables gets no format, rather than a default one.
  EXPECT_FALSE(system_tree_format("records_v1").has_value());
  EXPECT_TRUE(table_tree_format().text_keys());
  EXPECT_FALSE(page_list_tree_format().text_keys());
}

// Random inserts and replacements into fixed-width key trees at several page sizes, against a
// model ordered by an independent comparator; the checker after every few operations and
// after each commit; separators are whole stored keys, never shortened.
struct FixedTreeCase {
  const char* name;
  TreeFormat format;
  int (*compare)(const std::string&, const std::string&);
  std::string (*random_key)(std::mt19937_64&);
};

std::string random_allocator_key(std::mt19937_64& rng) {
  // About three draws in a hundred give one of the keys without a region; the others pick among
  // 2000 regions. With some 700 draws per tree at the usual scale, keys repeat often enough to
  // exercise replacement.
  uint32_t pick = rng() % 100;
  if (pick == 0) return tagged_key(4);
  if (pick == 1) return tagged_key(5);
  if (pick == 2) return tagged_key(0);  // the legacy key as written
  // Multiplying by 0x10001 copies the number into both halves of the region: 256 becomes
  // 0x01000100, stored as 00 01 00 01. Bytes above the lowest are thus in use, and a tree that
  // sorted by raw bytes would disagree with the model.
  return region_key(uint32_t(rng() % 2000) * 0x10001u);
}

std::string random_page_list_key(std::mt19937_64& rng) {
  uint64_t transaction = rng() % 40;
  if (rng() % 8 == 0) transaction |= uint64_t(1) << 63;  // beyond the signed range
  // Paginations run up to 299, past one byte, so the little-endian bytes and the numeric order
  // differ here too.
  return page_list_key(transaction, rng() % 300);
}

TEST(SystemTrees, FixedWidthKeyTreesMatchAModel) {
  const FixedTreeCase cases[] = {
      {"allocator_state", allocator_state_tree_format(), model_allocator_compare, random_allocator_key},
      {"page_list", page_list_tree_format(), model_page_list_compare, random_page_list_key},
  };
  const uint64_t rounds = 700 * test::test_scale();
  for (const auto& c : cases) {
    for (uint32_t page_size : {256u, 1024u, 4096u}) {
      SCOPED_TRACE(fmt::format("{} at page size {}", c.name, page_size));
      // The seed argument differs by page size and key width: 7941 for the 5-byte keys at page
      // size 256, 7952 for the 16-byte ones.
      std::mt19937_64 rng(test::test_seed(page_size * 31 + c.format.widths.key.value_or(0)));
      TreeBed bed(page_size, c.format);
      Model model(ModelLess{c.compare});
      for (uint64_t i = 0; i < rounds; ++i) {
        std::string key = c.random_key(rng);
        // Lengths run from 0 to a quarter page less one, 0 to 63 at page size 256. Empty values
        // are covered, and no single entry comes near filling a leaf.
        std::string value(rng() % (page_size / 4), char('a' + rng() % 26));
        auto previous = bed.tree->insert(b(key), b(value));
        ASSERT_TRUE(previous.has_value()) << previous.error().to_string();
        auto it = model.find(key);
        ASSERT_EQ(previous->has_value(), it != model.end());
        // The replaced value has to be compared before the model is updated below, because `it`
        // points at the very entry that the assignment overwrites.
        if (it != model.end()) { EXPECT_EQ(str((*previous)->value()), it->second); }
        model[key] = value;
        if (i % 50 == 49) {
          auto checked = check(bed, c.compare);
          ASSERT_TRUE(checked.ok()) << checked.report();
        }
        // The unfinalized check above has already run in this round, as each 200th round is also a
        // 50th. The tree is then seen both before the commit and after it, when checksums must be
        // in place.
        if (i % 200 == 199) {
          bed.commit();
          auto checked = check(bed, c.compare, true);
          ASSERT_TRUE(checked.ok()) << checked.report();
        }
      }
      // At scale 1 the last commit comes in round 599 and 100 more edits follow, so this final
      // walk must not expect finished checksums.
      auto checked = check(bed, c.compare);
      ASSERT_TRUE(checked.ok()) << checked.report();
      ASSERT_EQ(checked.entries.size(), model.size());
      size_t i = 0;
      // The model iterates in the independent comparator's order, so matching entries position by
      // position proves the tree's order as well as its contents.
      for (const auto& [k, v] : model) {
        EXPECT_EQ(checked.entries[i].first, k);
        EXPECT_EQ(checked.entries[i].second, v);
        ++i;
      }
      for (const auto& [k, v] : model) ASSERT_EQ(bed.get(k), v);
      // Separators are whole keys: with inserts only, each is the greatest key on its left.
      std::vector<std::pair<std::string, std::string>> separators;
      collect_separators(*bed.store, bed.tree->root()->root, c.format.widths, separators);
      // Guards against an empty comparison: at the smallest page size the tree must have split
      // often enough to yield separators. Larger pages may hold the data with few branches, so
      // nothing is demanded there.
      if (page_size == 256) { EXPECT_GT(separators.size(), 10u); }
      for (const auto& [sep, left] : separators) EXPECT_EQ(sep, left);
      auto last = bed.tree->last();
      ASSERT_TRUE(last.has_value() && last->has_value());
      EXPECT_EQ(str((*last)->key.value()), model.rbegin()->first);
    }
  }
}

// Inserts and removals mixed, against the model: the fixed-width trees shrink, merge and
// collapse like the text-key ones, the checker passing after every few operations and commits.
TEST(SystemTrees, FixedWidthKeyTreesWithRemovalsMatchAModel) {
  const FixedTreeCase cases[] = {
      {"allocator_state", allocator_state_tree_format(), model_allocator_compare, random_allocator_key},
      {"page_list", page_list_tree_format(), model_page_list_compare, random_page_list_key},
  };
  for (const auto& c : cases) {
    for (uint32_t page_size : {256u, 1024u}) {
      SCOPED_TRACE(fmt::format("{} at page size {}", c.name, page_size));
      std::mt19937_64 rng(test::test_seed(page_size * 7 + c.format.widths.key.value_or(0)));
      TreeBed bed(page_size, c.format);
      Model model(ModelLess{c.compare});
      const uint64_t rounds = 1500 * test::test_scale();
      for (uint64_t i = 0; i < rounds; ++i) {
        // Grow for the first half, then shrink towards empty.
        const bool grow = i < rounds / 2 ? rng() % 3 != 0 : rng() % 4 == 0;
        std::string key = c.random_key(rng);
        // About half of the removals aim at a stored key, the others at a random one that may be
        // absent, so that hits and misses both occur. The emptiness test comes first because the
        // modulo by model.size() below would divide by zero.
        if (!grow && !model.empty() && rng() % 2 == 0) {
          auto it = model.begin();
          std::advance(it, rng() % model.size());
          key = it->first;
        }
        if (grow) {
          std::string value(rng() % (page_size / 4), char('a' + rng() % 26));
          ASSERT_TRUE(bed.tree->insert(b(key), b(value)).has_value());
          model[key] = value;
        } else {
          auto removed = bed.tree->remove(b(key));
          ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
          auto it = model.find(key);
          // Removing an absent key is a success that returns no value, not an error; presence must
          // agree with the model.
          ASSERT_EQ(removed->has_value(), it != model.end());
          if (it != model.end()) {
            EXPECT_EQ(str((*removed)->value()), it->second);
            model.erase(it);
          }
        }
        if (i % 50 == 49) {
          auto checked = check(bed, c.compare);
          ASSERT_TRUE(checked.ok()) << checked.report();
          ASSERT_EQ(checked.entries.size(), model.size());
        }
        // Commits every 300 rounds, so removals meet pages from the last commit as well as pages
        // written since.
        if (i % 300 == 299) bed.commit();
      }
      // Drains what is left from the smallest key upwards, which takes the tree through its last
      // merges and down to nothing. Every removal must find its key.
      while (!model.empty()) {
        auto removed = bed.tree->remove(b(model.begin()->first));
        ASSERT_TRUE(removed.has_value() && removed->has_value());
        model.erase(model.begin());
      }
      // A tree without entries has no root at all, rather than a root page that is an empty leaf.
      EXPECT_FALSE(bed.tree->root().has_value());
      bed.commit();
      EXPECT_TRUE(bed.store->bad_frees().empty());
    }
  }
}

// A single entry whose value end offset (at byte 4 with fixed keys) reaches the page size
// fills its leaf: a new key gets a leaf of its own and the big leaf stays where it is.
TEST(SystemTrees, LoneEntryOfAPageOrMoreKeepsItsLeaf) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    TreeBed bed(256, allocator_state_tree_format());
    bed.put(region_key(50), std::string(247, 'x'));  // 4 + 4 + 5 + 247 = 260 bytes
    const BtreeHeader big = *bed.commit();
    auto raw = bed.store->raw(big.root);
    // With fixed-width keys there are no key end offsets, so the first value end offset follows
    // the 4-byte header directly. It reads 260 here, past the 256-byte page size, which is the
    // condition under test.
    ASSERT_GE(u32_at_test(raw, 4), 256u);
    // Copied out because `raw` is a view of the stored page and could not show a later change to
    // it.
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());
    const std::string key = region_key(before ? 10 : 90);
    bed.put(key, "small");
    auto root = bed.store->raw(bed.tree->root()->root);
    ASSERT_EQ(root[0], BRANCH_PAGE);
    auto view = BranchPageView::make(root, 5u);
    ASSERT_EQ(view->num_keys(), 1u);
    // Key 10 sorts below 50, so its new leaf is child 0 and the big one child 1; key 90 gives the
    // reverse. The big leaf must keep its page number and its committed checksum, which shows it
    // was linked in and not rewritten.
    EXPECT_EQ(*view->child_page(before ? 1 : 0), big.root);
    EXPECT_EQ(*view->child_checksum(before ? 1 : 0), big.checksum);
    // The separator is the greatest key on the left: the new key itself when it goes first, else
    // the big leaf's key 50.
    EXPECT_EQ(str(*view->key(0)), before ? key : region_key(50));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), bed.store->raw(big.root).begin()));
    EXPECT_EQ(bed.get(key), "small");
    EXPECT_EQ(bed.get(region_key(50)), std::string(247, 'x'));
  }
}

// Writes under tag 0, replaces under tag 2 and reads under tag 1. All three must reach the same
// entry, so the insert reports "first" as the previous value and the length stays 1.
TEST(SystemTrees, LegacyAllocatorTagsAreOneKey) {
  TreeBed bed(4096, allocator_state_tree_format());
  bed.put(tagged_key(0), "first");
  auto previous = bed.tree->insert(b(tagged_key(2)), b("second"));
  ASSERT_TRUE(previous.has_value() && previous->has_value());
  EXPECT_EQ(str((*previous)->value()), "first");
  EXPECT_EQ(bed.tree->root()->length, 1u);
  EXPECT_EQ(bed.get(tagged_key(1)), "second");
}

// ---- in-place overwrite ----

// A tree of `count` region keys with `width`-byte values, committed, so that every page is
// committed until an ordinary insert rewrites a path.
struct InplaceBed {
  // With 12-byte values an entry takes 4 + 5 + 12 = 21 bytes, so a 256-byte leaf holds at most 12
  // of them after its header. The 400 keys used by the tests then need at least 34 leaves.
  InplaceBed(uint32_t page_size, uint32_t count, size_t width) : bed(page_size, allocator_state_tree_format()) {
    for (uint32_t r = 0; r < count; ++r) bed.put(region_key(r), std::string(width, char('a' + r % 26)));
    bed.commit();
  }
  // Every reachable page's bytes.
  std::map<PageNumber, std::vector<uint8_t>> snapshot() {
    // Runs the checker to learn which pages are reachable, then copies each one, so a snapshot
    // stays as it was while the tree is edited in place.
    auto checked = check(bed, model_allocator_compare);
    EXPECT_TRUE(checked.ok()) << checked.report();
    std::map<PageNumber, std::vector<uint8_t>> out;
    for (PageNumber p : checked.pages) {
      auto raw = bed.store->raw(p);
      out[p] = {raw.begin(), raw.end()};
    }
    return out;
  }
  // Pages from the root to the leaf of `key`.
  std::vector<PageNumber> path_to(const std::string& key) {
    // Starts at the root, so the tree must not be empty. The leaf is the last element, and each
    // earlier element is the parent of the next.
    std::vector<PageNumber> path{bed.tree->root()->root};
    for (;;) {
      auto page = bed.store->raw(path.back());
      if (page[0] == LEAF_PAGE) return path;
      auto view = BranchPageView::make(page, 5u);
      auto child = child_for_key(*view, b(key), AllocatorStateKeyOrder{}, path.back());
      path.push_back(child->page);
    }
  }
  TreeBed bed;
};

TEST(SystemTreesInplace, EqualLengthOverwriteChangesOnlyValueBytesAndPathSlots) {
  InplaceBed t(256, 400, 12);
  const std::string key = region_key(123);
  t.bed.put(key, std::string(12, 'x'));  // rewrites the path in this transaction
  auto path = t.path_to(key);
  ASSERT_GE(path.size(), 3u) << "want a tree of at least three levels";
  // Replaces the deferred checksums left by the put with real ones. Without this step the path
  // would read deferred already, and the test could not tell that insert_inplace put the marks
  // there.
  auto finalized = t.bed.tree->finalize_root();
  ASSERT_TRUE(finalized.has_value());
  const BtreeHeader before_header = *t.bed.tree->root();
  auto before = t.snapshot();
  const uint64_t allocations = t.bed.store->allocations();
  const size_t pages = t.bed.store->page_count();
  const auto uncommitted = t.bed.store->uncommitted_pages();
  const auto queued = t.bed.txn->freed_pages();

  ASSERT_TRUE(t.bed.tree->insert_inplace(b(key), b("0123456789ab")).has_value());

  // An in-place overwrite may neither take nor release a page, so the allocation count, the page
  // set and both lists of freed pages must be as they were.
  EXPECT_EQ(t.bed.store->allocations(), allocations);
  EXPECT_EQ(t.bed.store->page_count(), pages);
  EXPECT_EQ(t.bed.store->uncommitted_pages(), uncommitted);
  EXPECT_TRUE(t.bed.tree->local_freed_pages().empty());
  EXPECT_EQ(t.bed.txn->freed_pages(), queued);
  const BtreeHeader after_header = *t.bed.tree->root();
  EXPECT_EQ(after_header.root, before_header.root);
  EXPECT_EQ(after_header.length, before_header.length);
  EXPECT_EQ(after_header.checksum, DEFERRED_CHECKSUM);

  auto after = t.snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (auto& [page, bytes] : before) {
    const auto& now = after.at(page);
    auto on_path = std::find(path.begin(), path.end(), page);
    if (on_path == path.end()) {
      EXPECT_EQ(now, bytes) << "page off the path changed: " << page.to_string();
      continue;
    }
    std::vector<size_t> changed;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (now[i] != bytes[i]) changed.push_back(i);
    }
    if (*on_path == path.back()) {
      auto view = LeafPageView::make(now, TreeWidths{5u, std::nullopt});
      auto found = leaf_search(*view, b(key), AllocatorStateKeyOrder{}, page);
      // The range holds offsets from the start of the page with an exclusive end, so it can be
      // compared directly with the changed byte positions.
      auto range = view->value_range(found->index);
      for (size_t i : changed) EXPECT_TRUE(i >= range->first && i < range->second) << i;
      EXPECT_EQ(str(now).substr(range->first, 12), "0123456789ab");
      continue;
    }
    // A branch: only its slot towards the next page on the path, which now reads deferred and
    // still names the same child.
    auto view = BranchPageView::make(now, 5u);
    // The leaf was dealt with above, so a branch on the path always has a next element.
    PageNumber next = *(on_path + 1);
    std::optional<uint32_t> slot;
    for (uint32_t i = 0; i <= view->num_keys(); ++i) {
      if (*view->child_page(i) == next) slot = i;
    }
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*view->child_checksum(*slot), DEFERRED_CHECKSUM);
    // Checksum slots are 16 bytes each and start at byte 8: slot 2 covers bytes 40 to 55. A change
    // outside the slot would mean that the child's page number, a key or a sibling's checksum was
    // touched.
    for (size_t i : changed) EXPECT_TRUE(i >= 8 + 16 * *slot && i < 24 + 16 * *slot) << i;
    EXPECT_FALSE(changed.empty());
  }

  EXPECT_EQ(t.bed.get(key), "0123456789ab");
  t.bed.commit();
  auto checked = check(t.bed, model_allocator_compare, true);
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_EQ(t.bed.get(key), "0123456789ab");
}

// A root that is itself a leaf has no parent slot to mark, so exactly one page is fetched for
// writing. `raw` views the live page throughout, hence the copy in `before` and the second read
// through the same view afterwards.
TEST(SystemTreesInplace, SingleLeafWritesNoBranchAndKeepsOffsets) {
  TreeBed bed(4096, allocator_state_tree_format());
  bed.put(region_key(1), "aaaa");
  bed.put(region_key(2), "bbbb");
  bed.put(region_key(3), "cccc");
  auto root = *bed.tree->root();
  const auto raw = bed.store->raw(root.root);
  std::vector<uint8_t> before(raw.begin(), raw.end());
  const uint64_t writable = bed.store->writable_fetches();
  ASSERT_TRUE(bed.tree->insert_inplace(b(region_key(2)), b("BBBB")).has_value());
  EXPECT_EQ(bed.store->writable_fetches(), writable + 1);
  std::vector<uint8_t> after(raw.begin(), raw.end());
  // Only the four value bytes of the second entry differ: header and offsets stay.
  auto view = LeafPageView::make(after, TreeWidths{5u, std::nullopt});
  // Index 1 is the entry of region 2, since entries lie in key order and regions 1 to 3 are
  // stored.
  auto range = view->value_range(1);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->second - range->first, 4u);
  for (size_t i = 0; i < before.size(); ++i) {
    if (i >= range->first && i < range->second) continue;
    EXPECT_EQ(before[i], after[i]) << i;
  }
  EXPECT_EQ(str(after).substr(range->first, 4), "BBBB");
  EXPECT_EQ(bed.get(region_key(2)), "BBBB");
  EXPECT_EQ(bed.get(region_key(1)), "aaaa");
  EXPECT_EQ(bed.get(region_key(3)), "cccc");
  EXPECT_EQ(bed.tree->root()->root, root.root);
  EXPECT_EQ(bed.tree->root()->length, 3u);
}

TEST(SystemTreesInplace, ShorterValueMovesLaterValuesDownAndBoundsTheNextOverwrite) {
  TreeBed bed(4096, allocator_state_tree_format());
  bed.put(region_key(1), "first-value");
  bed.put(region_key(2), "second-value");
  bed.put(region_key(3), "third-value");
  auto root = bed.tree->root()->root;
  auto view_before = LeafPageView::make(bed.store->raw(root), TreeWidths{5u, std::nullopt});
  // Taken as a number before the overwrite, which changes this same page. The new value has 3
  // bytes against 12, so the used length must drop by 9.
  const uint64_t used_before = *view_before->total_length();
  ASSERT_TRUE(bed.tree->insert_inplace(b(region_key(2)), b("2nd")).has_value());
  auto view = LeafPageView::make(bed.store->raw(root), TreeWidths{5u, std::nullopt});
  EXPECT_EQ(*view->total_length(), used_before - 9);
  EXPECT_EQ(bed.get(region_key(1)), "first-value");
  EXPECT_EQ(bed.get(region_key(2)), "2nd");
  EXPECT_EQ(bed.get(region_key(3)), "third-value");
  auto checked = check(bed, model_allocator_compare);
  ASSERT_TRUE(checked.ok()) << checked.report();
  // The entry now holds three bytes; its former length no longer fits.
  ASSERT_TRUE(bed.tree->insert_inplace(b(region_key(2)), b("two")).has_value());
  // The limit is the entry's present length of 3, not the 12 bytes it once had, even though the
  // page has plenty of room. EXPECT_DEATH runs the statement in a child process, so the tree here
  // stays intact.
  EXPECT_DEATH((void)bed.tree->insert_inplace(b(region_key(2)), b("second-value")),
               "assertion failed: value.len\\(\\) <= old_len");
}

TEST(SystemTreesInplace, ContractBreachesStopTheProcess) {
  {
    TreeBed bed(4096, allocator_state_tree_format());
    EXPECT_DEATH((void)bed.tree->insert_inplace(b(region_key(1)), b("x")), "Key not found \\(tree is empty\\)");
    bed.put(region_key(1), "value");
    // A missing key is a breach as well: the in-place path replaces a value and never adds an
    // entry.
    EXPECT_DEATH((void)bed.tree->insert_inplace(b(region_key(2)), b("x")), "assertion failed: found");
    bed.commit();
    // Committed path: refused at the root, before anything is taken for writing.
    EXPECT_DEATH((void)bed.tree->insert_inplace(b(region_key(1)), b("x")),
                 "assertion failed: self.page_allocator.uncommitted\\(page.get_page_number\\(\\)\\)");
  }
  {
    // A root written in this transaction over a leaf of the last commit.
    InplaceBed t(256, 400, 12);
    // Rewrites the path to region 5, root included, and leaves the leaf of region 399 as
    // committed. The two assertions below confirm that mix, so the refusal must come from a page
    // under the root.
    t.bed.put(region_key(5), std::string(12, 'y'));
    const std::string far = region_key(399);
    auto path = t.path_to(far);
    ASSERT_TRUE(t.bed.store->uncommitted(path.front()));
    ASSERT_FALSE(t.bed.store->uncommitted(path.back()));
    EXPECT_DEATH((void)t.bed.tree->insert_inplace(b(far), b("z")),
                 "assertion failed: self.page_allocator.uncommitted");
  }
}

TEST(SystemTreesInplace, FetchFailureWritesNothing) {
  InplaceBed t(256, 400, 12);
  const std::string key = region_key(200);
  t.bed.put(key, std::string(12, 'q'));
  auto path = t.path_to(key);
  ASSERT_GE(path.size(), 3u);
  // Fails the fetch of each page on the path in turn, the root first and the leaf last. An
  // unchanged snapshot each time shows that no page is altered until the whole path has been
  // fetched.
  for (uint64_t nth = 1; nth <= path.size(); ++nth) {
    SCOPED_TRACE(nth);
    auto before = t.snapshot();
    const BtreeHeader header = *t.bed.tree->root();
    // Restarts the count so that `nth` is measured from the overwrite itself. The second reset,
    // after the call, clears the injected failure before the tree is read again.
    t.bed.store->reset_counters();
    t.bed.store->fail_fetch_at(nth);
    auto r = t.bed.tree->insert_inplace(b(key), b("replacement!"));
    t.bed.store->reset_counters();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Io>());
    EXPECT_EQ(*t.bed.tree->root(), header);
    EXPECT_EQ(t.snapshot(), before);
  }
  ASSERT_TRUE(t.bed.tree->insert_inplace(b(key), b("replacement!")).has_value());
  EXPECT_EQ(t.bed.get(key), "replacement!");
}

// The catalogue's use: a definition first stored by an ordinary insert, then rewritten with
// the root and length of the tree it describes, which encodes to exactly the same length.
TEST(SystemTreesInplace, TableDefinitionRewrittenWithItsRoot) {
  TreeBed bed(1024, table_tree_format());
  for (int i = 0; i < 60; ++i) {
    auto def = StoredTableDefinition::new_program_table(TableType::Normal, std::nullopt, 0);
    bed.put(fmt::format("table_{:03}", i), str(def.to_bytes()));
  }
  bed.commit();
  auto def = StoredTableDefinition::new_program_table(TableType::Normal, std::nullopt, 0);
  // Stores the same definition again so that its path belongs to this transaction; after the
  // commit above, an in-place overwrite would be refused.
  bed.put("table_042", str(def.to_bytes()));
  const uint64_t allocations = bed.store->allocations();
  def.table_root = BtreeHeader{PageNumber{0, 77, 0}, make_checksum(5, 6), 1234};
  def.table_length = 1234;
  // Both fields are filled in after the first encoding. Had the encoding grown, the overwrite
  // would stop the process, since a new value may not be longer than the old one.
  ASSERT_TRUE(bed.tree->insert_inplace(b("table_042"), def.to_bytes()).has_value());
  EXPECT_EQ(bed.store->allocations(), allocations);
  auto stored = bed.tree->get(b("table_042"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto decoded = StoredTableDefinition::from_bytes((*stored)->value());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, def);
  stored->reset();
  bed.commit();
  TreeChecker checker(*bed.store, std::nullopt, std::nullopt);
  auto checked = checker.check(bed.tree->root(), true);
  ASSERT_TRUE(checked.ok()) << checked.report();
  EXPECT_EQ(checked.entries.size(), 60u);
}

// ---- reserved insert ----

TEST(SystemTreesReserved, FirstRecordOfAnEmptyPageListTree) {
  TreeBed bed(4096, page_list_tree_format());
  const std::string key = page_list_key(7, 0);
  // Makes the entry and hands back its value bytes for the caller to fill in. The tree already
  // counts the record, and its checksum stays deferred because the contents are still to come.
  auto reserved = bed.tree->insert_reserved(b(key), PageList::SYSTEM_RECORD_SIZE);
  ASSERT_TRUE(reserved.has_value()) << reserved.error().to_string();
  EXPECT_EQ(reserved->page(), bed.tree->root()->root);
  EXPECT_EQ(reserved->offset(), 24u);  // 4-byte header, one value end offset, the 16-byte key
  EXPECT_EQ(reserved->length(), PageList::SYSTEM_RECORD_SIZE);
  EXPECT_EQ(bed.tree->root()->length, 1u);
  EXPECT_EQ(bed.tree->root()->checksum, DEFERRED_CHECKSUM);
  // The zeroed bytes matter beyond tidiness: a record begins with its count, so a fresh one
  // already reads as an empty list and append can work on it.
  for (uint8_t byte : reserved->bytes()) ASSERT_EQ(byte, 0);
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(PageList::append(reserved->bytes(), PageNumber{0, i, 0}));
  // The record is 2 + 200 * 8 = 1602 bytes long, so page 201 has no room and is refused.
  EXPECT_FALSE(PageList::append(reserved->bytes(), PageNumber{0, 200, 0}));
  reserved->release();
  auto stored = bed.tree->get(b(key));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  auto pages = PageList::from_bytes((*stored)->value());
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 200u);
  EXPECT_EQ(pages->back(), (PageNumber{0, 199, 0}));
}

TEST(SystemTreesReserved, LengthsBelowEightStopTheProcess) {
  TreeBed bed(4096, page_list_tree_format());
  const std::string key = page_list_key(1, 1);
  EXPECT_DEATH((void)bed.tree->insert_reserved(b(key), 0), "assertion failed: data.len\\(\\) >= 8");
  EXPECT_DEATH((void)bed.tree->insert_reserved(b(key), 7), "assertion failed: data.len\\(\\) >= 8");
  // Eight is the smallest length accepted, and such a value may be left unfilled: it then reads
  // back as zeros.
  auto reserved = bed.tree->insert_reserved(b(key), 8);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(str(reserved->bytes()), std::string(8, '\0'));
  reserved->release();
  EXPECT_EQ(bed.get(key), std::string(8, '\0'));
}

TEST(SystemTreesReserved, ExistingKeyGetsAZeroedValueAndKeepsItsCount) {
  TreeBed bed(4096, page_list_tree_format());
  for (uint64_t p = 0; p < 3; ++p) bed.put(page_list_key(9, p), std::string(40, char('a' + p)));
  bed.commit();
  auto reserved = bed.tree->insert_reserved(b(page_list_key(9, 1)), 24);
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(str(reserved->bytes()), std::string(24, '\0'));
  // The text has 23 bytes and the value 24, so the last byte must still be the zero from the
  // reservation.
  std::memcpy(reserved->bytes().data(), "filled in place by hand", 23);
  reserved->release();
  EXPECT_EQ(bed.tree->root()->length, 3u);
  EXPECT_EQ(bed.get(page_list_key(9, 1)), std::string("filled in place by hand") + '\0');
  EXPECT_EQ(bed.get(page_list_key(9, 0)), std::string(40, 'a'));
  EXPECT_EQ(bed.get(page_list_key(9, 2)), std::string(40, 'c'));
  // The committed leaf was copied, and its old page queued for the commit to free.
  EXPECT_EQ(bed.txn->freed_pages().size(), 1u);
}

// Page-list writers: many reserved records filled with page numbers, across commits, against
// a model; every record reads back, the tree passes the checker before and after finalisation.
TEST(SystemTreesReserved, ManyRecordsFilledInPlaceMatchAModel) {
  std::mt19937_64 rng(test::test_seed(4711));
  for (uint32_t page_size : {1024u, 4096u}) {
    SCOPED_TRACE(page_size);
    TreeBed bed(page_size, page_list_tree_format());
    Model model(ModelLess{model_page_list_compare});
    for (int i = 0; i < 300; ++i) {
      const std::string key = page_list_key(rng() % 20, rng() % 50);
      // The upper bounds keep a record within its page: 60 entries take 482 bytes of 1024, and 400
      // take 3202 of 4096.
      const size_t entries = 1 + rng() % (page_size == 1024 ? 60 : 400);
      auto reserved = bed.tree->insert_reserved(b(key), PageList::record_size(entries));
      ASSERT_TRUE(reserved.has_value()) << reserved.error().to_string();
      // Any fill from none to completely full, so unused room at the end of a record is common.
      const size_t fill = rng() % (entries + 1);
      std::vector<PageNumber> pages;
      for (size_t k = 0; k < fill; ++k) {
        PageNumber p{uint32_t(rng() % 4), uint32_t(rng() % 100000), 0};
        pages.push_back(p);
        ASSERT_TRUE(PageList::append(reserved->bytes(), p));
      }
      reserved->release();
      auto record = PageList::to_bytes(pages);
      // to_bytes gives a record with no spare room, so it is padded with zeros to the reserved
      // size. Three pages in room for ten grow from 26 bytes to 82, which is what the tree should
      // hold.
      record.resize(PageList::record_size(entries), 0);
      model[key] = str(record);
      if (i % 100 == 99) bed.commit();
    }
    auto checked = check(bed, model_page_list_compare);
    ASSERT_TRUE(checked.ok()) << checked.report();
    ASSERT_EQ(checked.entries.size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
      EXPECT_EQ(checked.entries[i].first, k);
      EXPECT_EQ(checked.entries[i].second, v);
      ++i;
    }
    bed.commit();
    checked = check(bed, model_page_list_compare, true);
    ASSERT_TRUE(checked.ok()) << checked.report();
  }
}

TEST(SystemTreesReserved, AllocationFailurePoisonsTheTransaction) {
  TreeBed bed(1024, page_list_tree_format());
  for (uint64_t p = 0; p < 20; ++p) bed.put(page_list_key(3, p), std::string(100, 'p'));
  auto committed = bed.commit();
  bed.store->reset_counters();
  // The 20 records are committed, so the insert has to write to fresh pages and its first
  // allocation fails.
  bed.store->fail_allocation_at(1);
  auto r = bed.tree->insert_reserved(b(page_list_key(3, 100)), 300);
  bed.store->reset_counters();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  EXPECT_TRUE(bed.txn->poisoned());
  EXPECT_EQ(bed.tree->root(), committed);
  // The injected failure has been cleared, so this second refusal comes from the poisoned
  // transaction. That is why the error is PreviousIo and not Io, while the root still equals the
  // committed one.
  auto again = bed.tree->insert_reserved(b(page_list_key(3, 101)), 300);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<StorageError::PreviousIo>());
}

}  // namespace
}  // namespace kelb
