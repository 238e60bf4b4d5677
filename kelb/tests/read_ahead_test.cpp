// A forward scan over a read transaction takes the next leaf early when it is in memory: the
// scan still yields every entry once and in order, whatever the cache holds, and fetching ahead
// never reads the file nor fails the storage.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_cursor.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/btree_fixture.hpp"
#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_manager.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::FaultBackend;
using testing::FaultPlan;
using testing::MemoryBackend;
using testing::MemoryFile;
using testing::str;

constexpr uint64_t PS = 4096;
constexpr uint64_t LARGE_CACHE = uint64_t{1} << 24;
constexpr uint32_t N = 4000;

std::string key_of(uint32_t i) { return fmt::format("key-{:06}", i); }
// Mostly small values; every 97th spans several pages (a leaf of its own, a run of pages).
std::string value_of(uint32_t i) {
  size_t length = i % 97 == 0 ? 9000 + i % 3000 : 20 + (i * 37) % 250;
  return std::string(length, static_cast<char>('a' + i % 26));
}

// One committed tree of N entries in a file in memory; its pages stay in the writer's cache. By
// default the keys and values above in 4096-byte pages; a shape gives other pages and widths.
struct TreeShape {
  uint64_t page_size = PS;
  TreeFormat format{};
  std::string (*key)(uint32_t) = key_of;
  std::string (*value)(uint32_t) = value_of;
};

struct Committed {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<PageManager> pm;
  std::optional<BtreeHeader> root;

  explicit Committed(const TreeShape& shape = {}) {
    pm = testing::open_memory_page_manager(file, shape.page_size, LARGE_CACHE);
    pm->init_empty_allocator_state();
    auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
    auto state = std::make_shared<WriteTransactionState>();
    MutableBtree tree(std::nullopt, shape.format, source, state);
    for (uint32_t i = 0; i < N; ++i) {
      auto r = tree.insert(b(shape.key(i)), b(shape.value(i)));
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    tree.flush_freed_pages();
    auto header = tree.finalize_root();
    EXPECT_TRUE(header.has_value());
    root = *header;
    source->return_lent_pages();
    auto committed = pm->commit(root, std::nullopt, 1, true, ShrinkPolicy::Never);
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().to_string());
  }
};

// A page manager over a copy of the file's bytes: nothing of it is in memory yet.
struct Reopened {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultPlan> plan = std::make_shared<FaultPlan>();
  std::shared_ptr<PageManager> pm;

  Reopened(const MemoryFile& from, uint64_t cache_size) {
    file->bytes = from.snapshot();
    PageManager::OpenOptions o;
    o.page_size = PS;
    o.cache_size = cache_size;
    auto r = PageManager::open(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (r) pm = *r;
  }
};

// The tree's leaves in key order and the number of its pages, read through `source`.
std::pair<std::vector<PageNumber>, size_t> leaves_in_order(PageSource& source, PageNumber root,
                                                           std::optional<uint32_t> key_width = std::nullopt) {
  std::vector<PageNumber> leaves;
  size_t pages = 0;
  std::vector<PageNumber> todo{root};
  while (!todo.empty()) {
    PageNumber number = todo.back();
    todo.pop_back();
    ++pages;
    auto page = source.get_page(number, 1);
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    if (page->bytes()[0] != BRANCH_PAGE) {
      leaves.push_back(number);
      continue;
    }
    auto view = BranchPageView::make(page->bytes(), key_width);
    EXPECT_TRUE(view.has_value());
    if (!view) break;
    for (uint32_t i = view->num_keys() + 1; i-- > 0;) todo.push_back(*view->child_page(i));
  }
  return {leaves, pages};
}

TEST(ReadAhead, CachedOnlyFetchesNeverReadTheFileNorFailIt) {
  Committed c;
  const auto leaves = leaves_in_order(*std::make_shared<ReadPageSource>(c.pm), c.root->root).first;
  ASSERT_GE(leaves.size(), 10u);
  Reopened cold(*c.file, LARGE_CACHE);
  ASSERT_TRUE(cold.pm);
  auto source = std::make_shared<ReadPageSource>(cold.pm);

  // Every read of the file fails from now on: a fetch from memory must not try one.
  cold.plan->fail_nth(FaultPlan::Op::Read, 1, true);
  const uint64_t reads = cold.file->counters.reads.load();
  for (PageNumber leaf : {leaves[0], leaves[leaves.size() / 2], leaves.back()}) {
    EXPECT_FALSE(source->get_page_if_cached(leaf)) << leaf.to_string();
  }
  const PageNumber damaged[] = {PageNumber(0, 0, 21), PageNumber(0, 1, 20), PageNumber(5, 3, 0)};
  for (PageNumber number : damaged) EXPECT_FALSE(source->get_page_if_cached(number)) << number.to_string();
  EXPECT_EQ(cold.plan->read.failures.load(), 0u);
  EXPECT_FALSE(cold.pm->storage_failed());

  // Once read, the page is handed out from memory: the same bytes, no further read.
  cold.plan->clear();
  auto read = source->get_page(leaves[1], 1);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const uint64_t after_read = cold.file->counters.reads.load();
  EXPECT_EQ(after_read, reads + 1);
  ReadOnlyPage cached = source->get_page_if_cached(leaves[1]);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached.bytes().data(), read->bytes().data());
  EXPECT_EQ(cached.size(), read->size());
  EXPECT_EQ(cold.file->counters.reads.load(), after_read);
  // A write transaction's source never fetches ahead.
  auto writer = std::make_shared<WritePageSource>(cold.pm, PageAllocator(cold.pm, false), PageTracker::tracking());
  EXPECT_FALSE(writer->get_page_if_cached(leaves[1]));
}

// With the next leaf in memory the cursor holds it once it stands on the leaf before; without it
// nothing is held (and nothing read) until the scan gets there. Either way the entries follow on.
TEST(ReadAhead, TheNextLeafIsTakenEarlyOnlyFromMemory) {
  Committed c;
  const auto leaves = leaves_in_order(*std::make_shared<ReadPageSource>(c.pm), c.root->root).first;
  ASSERT_GE(leaves.size(), 4u);
  Reopened cold(*c.file, LARGE_CACHE);
  ASSERT_TRUE(cold.pm);
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    std::shared_ptr<PageManager> pm = warm ? c.pm : cold.pm;
    auto source = std::make_shared<ReadPageSource>(pm);
    MemoryFile& file = warm ? *c.file : *cold.file;
    const uint64_t reads = file.counters.reads.load();
    BtreeCursor cursor(c.root->root, TreeFormat{}, source, 1);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
    uint32_t seen = 0;
    // Step onto the second leaf: the crossing fetches the third ahead when it can.
    while (cursor.leaf_page() == leaves[0]) {
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value() && e->has_value());
      EXPECT_EQ(str((*e)->key()), key_of(seen++));
    }
    ASSERT_EQ(cursor.leaf_page(), leaves[1]);
    // Nothing but the two leaves reached so far and the branches above them was read.
    EXPECT_EQ(file.counters.reads.load() - reads, warm ? 0 : cursor.depth() + 2);
    if (!warm) {
      EXPECT_FALSE(source->get_page_if_cached(leaves[2]));
    }
    auto probe = source->get_page(leaves[2], 1);
    ASSERT_TRUE(probe.has_value());
    // The cache's copy and this probe, and the cursor's early hold when the page was there.
    EXPECT_EQ(probe->memory().use_count(), warm ? 3 : 2);
    for (;;) {
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      if (!*e) break;
      ASSERT_EQ(str((*e)->key()), key_of(seen));
      ASSERT_EQ(str((*e)->value()), value_of(seen));
      ++seen;
    }
    EXPECT_EQ(seen, N);
  }
}

// A source that records the prefetches asked of it and passes everything on.
class PrefetchRecorder final : public PageSource {
 public:
  explicit PrefetchRecorder(std::shared_ptr<ReadPageSource> inner) : inner_(std::move(inner)) {}
  uint32_t page_size() const override { return inner_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override { return inner_->get_page(number, hint); }
  Result<const ReadOnlyPage*> visit_page(PageNumber number, uint8_t hint, ReadOnlyPage& fetched) override {
    return inner_->visit_page(number, hint, fetched);
  }
  ReadOnlyPage get_page_if_cached(PageNumber number) override { return inner_->get_page_if_cached(number); }
  void prefetch(PageNumber number, PrefetchReach reach) override {
    (reach == PrefetchReach::Slot ? slots : pages).push_back(number);
    inner_->prefetch(number, reach);
  }
  Result<MutablePage> get_page_mut(PageNumber number) override { return inner_->get_page_mut(number); }
  Result<MutablePage> allocate(uint64_t bytes) override { return inner_->allocate(bytes); }
  bool uncommitted(PageNumber number) const override { return inner_->uncommitted(number); }
  void free(PageNumber) override { ADD_FAILURE() << "free through a read source"; }

  std::vector<PageNumber> slots;
  std::vector<PageNumber> pages;

 private:
  std::shared_ptr<ReadPageSource> inner_;
};

// Each leaf's branch and its place among the branch's children, and the branch's children.
struct LeafPlaces {
  std::map<PageNumber, std::pair<PageNumber, uint32_t>> place;
  std::map<PageNumber, std::vector<PageNumber>> children;
};
LeafPlaces leaf_places(PageSource& source, PageNumber root, std::optional<uint32_t> key_width = std::nullopt) {
  LeafPlaces out;
  std::vector<PageNumber> todo{root};
  while (!todo.empty()) {
    PageNumber number = todo.back();
    todo.pop_back();
    auto page = source.get_page(number, 1);
    EXPECT_TRUE(page.has_value());
    if (!page || page->bytes()[0] != BRANCH_PAGE) continue;
    auto view = BranchPageView::make(page->bytes(), key_width);
    EXPECT_TRUE(view.has_value());
    if (!view) continue;
    for (uint32_t i = 0; i < view->count_children(); ++i) {
      PageNumber child = *view->child_page(i);
      out.children[number].push_back(child);
      out.place[child] = {number, i};
      todo.push_back(child);
    }
  }
  return out;
}

// The leaf taken early starts loading over the steps through the leaf before it: after most
// crossings some of its lines are left to those steps, and none is left once the scan stands at
// the end of the leaf, through the cursor's own steps and a range's inline ones.
TEST(ReadAhead, TheLeafTakenEarlyLoadsOverTheStepsThroughTheLeafBeforeIt) {
  Committed c;
  const auto leaves = leaves_in_order(*std::make_shared<ReadPageSource>(c.pm), c.root->root).first;
  ASSERT_GE(leaves.size(), 10u);
  auto source = std::make_shared<ReadPageSource>(c.pm);
  BtreeCursor cursor(c.root->root, TreeFormat{}, source, 1);
  ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
  EXPECT_EQ(cursor.ahead_lines_left(), 0u);
  uint32_t seen = 0;
  size_t crossings = 0, left_to_steps = 0, leaf_ends = 0;
  PageNumber leaf = cursor.leaf_page();
  for (;;) {
    auto e = cursor.next();
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    if (!*e) break;
    ASSERT_EQ(str((*e)->key()), key_of(seen++));
    if (cursor.leaf_page() != leaf) {
      leaf = cursor.leaf_page();
      ++crossings;
      if (cursor.ahead_lines_left() > 0) ++left_to_steps;
    }
    if (cursor.entry() == cursor.entry_count()) {
      ++leaf_ends;
      ASSERT_EQ(cursor.ahead_lines_left(), 0u) << "at the end of leaf " << leaf.to_string();
    }
  }
  EXPECT_EQ(seen, N);
  EXPECT_EQ(crossings + 1, leaves.size());
  EXPECT_EQ(leaf_ends, leaves.size());
  // Every crossing onto a leaf of several entries whose next leaf shares its branch.
  EXPECT_GT(2 * left_to_steps, crossings);

  auto it = RangeIter::new_full(c.root->root, TreeFormat{}, source, 1);
  seen = 0;
  leaf_ends = 0;
  for (;;) {
    auto e = it.next();
    ASSERT_TRUE(e.has_value()) << e.error().to_string();
    if (!*e) break;
    ASSERT_EQ(str((*e)->key.value()), key_of(seen++));
    const BtreeCursor& front = it.cursor().front().cursor();
    if (front.entry() == front.entry_count()) {
      ++leaf_ends;
      ASSERT_EQ(front.ahead_lines_left(), 0u) << "at the end of leaf " << front.leaf_page().to_string();
    }
  }
  EXPECT_EQ(seen, N);
  EXPECT_EQ(leaf_ends, leaves.size());
  EXPECT_GT(it.inline_steps(), N / 2);
}

// Eight-byte keys in the numeric order of their little-endian number.
std::string key8_of(uint32_t i) {
  std::string key(8, '\0');
  for (int k = 0; k < 4; ++k) key[k] = static_cast<char>(i >> (8 * k));
  return key;
}
std::string value8_of(uint32_t i) { return fmt::format("v{:07}", i); }

// Of the leaf taken early only the lines up to the end of its entries are loaded: right after
// each crossing onto a leaf of n entries whose next leaf shares its branch, the lines left are
// the last ones of the next leaf's used bytes (its first two and the crossing step's share
// started), and each step starts its share of them, in small, middling and large pages and in
// trees of fixed-width keys or values. The used bytes are the end of the last value the scan
// yields from that leaf, up to a page.
TEST(ReadAhead, TheLeafTakenEarlyLoadsOnlyTheLinesItsEntriesUse) {
  const TreeShape shapes[] = {
      {},
      {512, TreeFormat{}, key_of, value_of},
      {16384, TreeFormat{}, key_of, value_of},
      {PS, TreeFormat{TreeWidths{8, std::nullopt}, KeyOrder::U64}, key8_of, value_of},
      {PS, TreeFormat{TreeWidths{std::nullopt, 8}}, key_of, value8_of},
  };
  for (const TreeShape& shape : shapes) {
    SCOPED_TRACE(fmt::format("pages of {}, key width {}, value width {}", shape.page_size,
                             shape.format.widths.key.value_or(0), shape.format.widths.value.value_or(0)));
    Committed c(shape);
    auto source = std::make_shared<ReadPageSource>(c.pm);
    const auto leaves = leaves_in_order(*source, c.root->root, shape.format.widths.key).first;
    ASSERT_GE(leaves.size(), 10u);
    const LeafPlaces places = leaf_places(*source, c.root->root, shape.format.widths.key);
    // The end of each leaf's last value, by a scan.
    std::map<PageNumber, uint64_t> value_end;
    {
      BtreeCursor cursor(c.root->root, shape.format, source, 1);
      ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
      for (uint32_t i = 0;; ++i) {
        auto e = cursor.next();
        ASSERT_TRUE(e.has_value()) << e.error().to_string();
        if (!*e) break;
        ASSERT_EQ(str((*e)->key()), shape.key(i));
        uint64_t& end = value_end[(*e)->page.number()];
        end = std::max<uint64_t>(end, (*e)->ranges.value_end);
      }
    }
    BtreeCursor cursor(c.root->root, shape.format, source, 1);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
    size_t at = 0, checked = 0, short_leaves = 0;
    for (;;) {
      const PageNumber before = cursor.leaf_page();
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      if (!*e) break;
      if (cursor.leaf_page() == before) continue;
      ASSERT_EQ(cursor.leaf_page(), leaves[++at]);
      if (at + 1 == leaves.size() || places.place.at(leaves[at]).first != places.place.at(leaves[at + 1]).first) {
        EXPECT_EQ(cursor.ahead_lines_left(), 0u);
        continue;
      }
      const uint64_t used = std::min(shape.page_size, value_end.at(leaves[at + 1]));
      const uint64_t lines = (used + 63) / 64;
      const uint64_t rest = lines - std::min<uint64_t>(lines, 2);
      const uint64_t share = (rest + cursor.entry_count() - 1) / cursor.entry_count();
      EXPECT_EQ(cursor.ahead_lines_left(), rest - std::min(rest, share)) << "crossing onto leaf " << at;
      // The lines left are the last ones of those bytes: each step moves on by the lines it
      // started, and the last line started lies within them.
      uint64_t started = 2 + std::min(rest, share);
      for (;;) {
        ASSERT_EQ(cursor.ahead_line_offset() + 64 * cursor.ahead_lines_left(), 64 * lines) << "leaf " << at;
        ASSERT_EQ(cursor.ahead_line_offset(), std::min(64 * lines, 64 * started)) << "leaf " << at;
        ASSERT_LE(64 * lines, shape.page_size);
        if (cursor.entry() == cursor.entry_count()) break;
        auto step = cursor.next();
        ASSERT_TRUE(step.has_value() && step->has_value());
        ASSERT_EQ(cursor.leaf_page(), leaves[at]);
        started += share;
      }
      ++checked;
      if (used + 4 * 64 < shape.page_size) ++short_leaves;
    }
    EXPECT_EQ(at + 1, leaves.size());
    EXPECT_GT(2 * checked, leaves.size());
    EXPECT_GT(short_leaves, 0u);
  }
}

// Each crossing onto child i of a branch starts loading the count line of child i + 2 and the
// look-up of child i + 3, those of them that exist, and no other; a step within a leaf starts
// none. So it goes whether or not the next leaf is in memory: without it (a cold cache) the
// cursor takes no leaf early and leaves no lines to the steps, but still starts the look-ups of
// the leaves after it, which a cold scan then finds on their way.
TEST(ReadAhead, ACrossingStartsTheLookUpsOfTheSecondAndThirdLeafAfterIt) {
  Committed c;
  auto plain = std::make_shared<ReadPageSource>(c.pm);
  const auto leaves = leaves_in_order(*plain, c.root->root).first;
  ASSERT_GE(leaves.size(), 10u);
  const LeafPlaces places = leaf_places(*plain, c.root->root);
  Reopened cold(*c.file, LARGE_CACHE);
  ASSERT_TRUE(cold.pm);
  for (bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "warm" : "cold");
    auto recorder = std::make_shared<PrefetchRecorder>(std::make_shared<ReadPageSource>(warm ? c.pm : cold.pm));
    BtreeCursor cursor(c.root->root, TreeFormat{}, recorder, 1);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
    EXPECT_TRUE(recorder->pages.empty() && recorder->slots.empty());
    size_t at = 0, both = 0, held = 0;
    uint32_t seen = 0;
    for (;;) {
      recorder->pages.clear();
      recorder->slots.clear();
      const PageNumber before = cursor.leaf_page();
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value()) << e.error().to_string();
      if (!*e) break;
      ASSERT_EQ(str((*e)->key()), key_of(seen++));
      if (cursor.leaf_page() == before) {
        ASSERT_TRUE(recorder->pages.empty() && recorder->slots.empty()) << "a step within leaf " << at;
        continue;
      }
      ASSERT_EQ(cursor.leaf_page(), leaves[++at]);
      const auto& [parent, i] = places.place.at(leaves[at]);
      const std::vector<PageNumber>& siblings = places.children.at(parent);
      std::vector<PageNumber> page, slot;
      if (i + 2 < siblings.size()) page.push_back(siblings[i + 2]);
      if (i + 3 < siblings.size()) slot.push_back(siblings[i + 3]);
      ASSERT_EQ(recorder->pages, page) << "crossing onto leaf " << at;
      ASSERT_EQ(recorder->slots, slot) << "crossing onto leaf " << at;
      if (!slot.empty()) ++both;
      if (!warm) {
        ASSERT_EQ(cursor.ahead_lines_left(), 0u);
        ASSERT_EQ(cursor.ahead_line_offset(), 0u);
      } else if (i + 1 < siblings.size() && cursor.ahead_lines_left() > 0) {
        ++held;
      }
    }
    EXPECT_EQ(seen, N);
    EXPECT_EQ(at + 1, leaves.size());
    EXPECT_GT(2 * both, leaves.size());
    if (warm) {
      EXPECT_GT(2 * held, leaves.size());
    }
  }
}

// A forward range starts the look-ups of the leaves after its first one as it positions, up to
// three under the same branch, before the scan crosses into any of them; a range whose end bound
// the branch shows to lie within its first leaf starts none, nor does a range stepped from the
// back, whose back end stands on a leaf with leaves after it under its branch.
TEST(ReadAhead, AForwardRangeStartsTheLookUpsOfTheLeavesAfterItsFirst) {
  Committed c;
  auto plain = std::make_shared<ReadPageSource>(c.pm);
  const auto leaves = leaves_in_order(*plain, c.root->root).first;
  ASSERT_GE(leaves.size(), 10u);
  const LeafPlaces places = leaf_places(*plain, c.root->root);
  // The first key of each leaf and the key of its last entry, by a scan.
  std::map<PageNumber, std::pair<uint32_t, uint32_t>> keys_of_leaf;
  {
    BtreeCursor cursor(c.root->root, TreeFormat{}, plain, 1);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()).has_value());
    for (uint32_t i = 0;; ++i) {
      ASSERT_TRUE(cursor.ensure_entry(Direction::Forward).has_value());
      if (cursor.entry() == cursor.entry_count()) break;
      const PageNumber leaf = cursor.leaf_page();
      auto e = cursor.next();
      ASSERT_TRUE(e.has_value() && e->has_value());
      keys_of_leaf.try_emplace(leaf, i, i).first->second.second = i;
    }
  }
  size_t checked = 0, checked_back = 0;
  for (size_t k : {size_t{0}, size_t{1}, leaves.size() / 2, leaves.size() - 2, leaves.size() - 1}) {
    const PageNumber leaf = leaves[k];
    SCOPED_TRACE(fmt::format("leaf {} of {}", k, leaves.size()));
    const auto [first, last] = keys_of_leaf.at(leaf);
    const auto& [parent, at] = places.place.at(leaf);
    const std::vector<PageNumber>& siblings = places.children.at(parent);
    const std::vector<PageNumber> expected(siblings.begin() + at + 1,
                                           siblings.begin() + std::min<size_t>(siblings.size(), at + 4));
    const std::string from = key_of(first), to = key_of(last);
    struct Way {
      const char* name;
      OwnedBound end;
      bool from_back;
      bool starts;
    };
    const Way ways[] = {{"unbounded", OwnedBound::unbounded(), false, true},
                        {"end within the leaf", OwnedBound::included(b(to)), false, false},
                        {"from the back", OwnedBound::included(b(to)), true, false}};
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      auto recorder = std::make_shared<PrefetchRecorder>(std::make_shared<ReadPageSource>(c.pm));
      auto it = RangeIter::between(c.root->root, TreeFormat{}, recorder, 1, OwnedBound::included(b(from)), way.end);
      auto e = way.from_back ? it.next_back() : it.next();
      ASSERT_TRUE(e.has_value() && e->has_value());
      if (way.from_back) {
        EXPECT_EQ(str((*e)->key.value()), to);
        EXPECT_EQ(it.cursor().back().cursor().leaf_page(), leaf);
        EXPECT_TRUE(recorder->slots.empty());
        if (!expected.empty()) ++checked_back;
        continue;
      }
      EXPECT_EQ(str((*e)->key.value()), from);
      EXPECT_EQ(recorder->slots, way.starts ? expected : std::vector<PageNumber>{});
      // The rest of the range reads as it would without them.
      uint32_t at_key = first + 1;
      for (;; ++at_key) {
        auto next = it.next();
        ASSERT_TRUE(next.has_value()) << next.error().to_string();
        if (!*next) break;
        ASSERT_EQ(str((*next)->key.value()), key_of(at_key));
      }
      EXPECT_EQ(at_key, way.starts ? N : last + 1);
      if (!way.starts) {
        EXPECT_TRUE(recorder->slots.empty());
      } else if (!expected.empty()) {
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 3u);
  EXPECT_GE(checked_back, 3u);
}

// Scans with every kind of bound and both ends against the model, over pages in memory, pages
// still on file, and a cache too small for the tree (pages fetched ahead get evicted from it
// while the cursor holds them). A full forward scan reads no page of the file twice.
TEST(ReadAhead, ScansYieldEveryEntryOnceInOrder) {
  Committed c;
  const size_t tree_pages = leaves_in_order(*std::make_shared<ReadPageSource>(c.pm), c.root->root).second;
  Reopened cold(*c.file, LARGE_CACHE);
  Reopened small(*c.file, uint64_t{1} << 16);
  ASSERT_TRUE(cold.pm && small.pm);
  struct Setting {
    const char* name;
    std::shared_ptr<PageManager> pm;
    MemoryFile* file;
  };
  const Setting settings[] = {{"warm", c.pm, c.file.get()}, {"cold", cold.pm, cold.file.get()},
                              {"small cache", small.pm, small.file.get()}};
  struct Bounds {
    std::optional<uint32_t> from;  // included
    std::optional<uint32_t> to;    // excluded
  };
  const Bounds bounds[] = {{std::nullopt, std::nullopt}, {N / 3, std::nullopt}, {std::nullopt, 2 * N / 3},
                           {N / 5, N / 5 + 700}, {N - 1, std::nullopt}};
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.name);
    for (const Bounds& bound : bounds) {
      SCOPED_TRACE(fmt::format("from {} to {}", bound.from ? int64_t(*bound.from) : -1,
                               bound.to ? int64_t(*bound.to) : -1));
      const uint32_t first = bound.from.value_or(0), end = bound.to.value_or(N);
      std::string from_key = key_of(first), to_key = key_of(end);
      auto make = [&] {
        return RangeIter::between(c.root->root, TreeFormat{}, std::make_shared<ReadPageSource>(s.pm), 1,
                                  bound.from ? OwnedBound::included(b(from_key)) : OwnedBound::unbounded(),
                                  bound.to ? OwnedBound::excluded(b(to_key)) : OwnedBound::unbounded());
      };
      // Forwards to the end.
      const uint64_t reads = s.file->counters.reads.load();
      auto forward = make();
      uint32_t at = first;
      for (;; ++at) {
        auto e = forward.next();
        ASSERT_TRUE(e.has_value()) << e.error().to_string();
        if (!*e) break;
        ASSERT_LT(at, end);
        ASSERT_EQ(str((*e)->key.value()), key_of(at));
        ASSERT_EQ(str((*e)->value.value()), value_of(at));
      }
      EXPECT_EQ(at, end);
      if (s.file != small.file.get()) {
        EXPECT_LE(s.file->counters.reads.load() - reads, tree_pages);
      }
      if (s.file == c.file.get()) {
        EXPECT_EQ(s.file->counters.reads.load(), reads);
      }
      // Both ends by turns, three steps forward to one back, until they meet.
      auto both = make();
      uint32_t lo = first, hi = end;
      for (uint32_t step = 0;; ++step) {
        const bool back = step % 4 == 3;
        auto e = back ? both.next_back() : both.next();
        ASSERT_TRUE(e.has_value()) << e.error().to_string();
        if (!*e) break;
        ASSERT_LT(lo, hi);
        const uint32_t want = back ? --hi : lo++;
        ASSERT_EQ(str((*e)->key.value()), key_of(want));
        ASSERT_EQ(str((*e)->value.value()), value_of(want));
      }
      EXPECT_EQ(lo, hi);
    }
  }
  EXPECT_FALSE(cold.pm->storage_failed());
  EXPECT_FALSE(small.pm->storage_failed());
}

}  // namespace
}  // namespace kelb
