#include "kelb/tree_store/page_store/tree_page_source.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_manager.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;

using testing::b;
using testing::str;

std::shared_ptr<PageManager> open_pm(std::shared_ptr<MemoryFile> file, uint64_t cache_size) {
  return testing::open_memory_page_manager(std::move(file), PS, cache_size);
}

std::string key_of(uint32_t i) { return fmt::format("key-{:06}", i); }
// Mostly small values, some spanning several pages.
std::string value_of(uint32_t i, uint32_t round) {
  size_t length = i % 97 == 0 ? 9000 + i % 5000 : 10 + (i * 31 + round) % 300;
  return std::string(length, static_cast<char>('a' + (i + round) % 26));
}

// Every page a tree reaches from its root, read through a source.
std::set<PageNumber> tree_pages(PageSource& source, const std::optional<BtreeHeader>& root, TreeWidths widths) {
  std::set<PageNumber> out;
  if (!root) return out;
  std::vector<PageNumber> todo{root->root};
  while (!todo.empty()) {
    PageNumber number = todo.back();
    todo.pop_back();
    EXPECT_TRUE(out.insert(number).second) << "page reached twice " << number.to_string();
    auto page = source.get_page(number, 0);
    if (!page) {
      ADD_FAILURE() << page.error().to_string();
      return out;
    }
    if (page->bytes()[0] != BRANCH_PAGE) continue;
    auto view = BranchPageView::make(page->bytes(), widths.key);
    EXPECT_TRUE(view.has_value());
    if (!view) return out;
    for (uint32_t i = 0; i <= view->num_keys(); ++i) todo.push_back(*view->child_page(i));
  }
  return out;
}

// One write transaction over the real page store, as the transaction layer will run it.
struct WriteTxn {
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<PageTracker> tracker = PageTracker::tracking();
  std::shared_ptr<WritePageSource> source;
  std::shared_ptr<WriteTransactionState> state = std::make_shared<WriteTransactionState>();
  std::optional<MutableBtree> tree;

  WriteTxn(std::shared_ptr<PageManager> manager, std::optional<BtreeHeader> root)
      : pm(std::move(manager)),
        source(std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), tracker)) {
    tree.emplace(root, TreeFormat{}, source, state);
  }

  void put(const std::string& key, const std::string& value) {
    auto r = tree->insert(b(key), b(value));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  std::optional<std::string> get(const std::string& key) {
    auto r = tree->get(b(key));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || !*r) return std::nullopt;
    return str((*r)->value());
  }

  // Finalises, ends the lends and commits durably; answers the new root.
  std::optional<BtreeHeader> commit(TransactionId id) {
    tree->flush_freed_pages();
    auto root = tree->finalize_root();
    EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().to_string());
    source->return_lent_pages();
    EXPECT_EQ(source->lent_page_count(), 0u);
    auto committed = pm->commit(*root, std::nullopt, id, true, ShrinkPolicy::Never);
    EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().to_string());
    return *root;
  }
};

// Many keys through the real page store, committed, reopened from the file's bytes and read back
// through a read transaction's source; a second transaction rewrites half of them and a reader of
// the first commit keeps its values. The small cache makes the write buffer spill pages to the
// file while the trees edit other pages.
class TreeOverPageStore : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TreeOverPageStore, InsertCommitReopenReadBack) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file, GetParam());
  pm->init_empty_allocator_state();
  const uint64_t allocated_before = pm->count_allocated_pages();

  constexpr uint32_t N = 5000;
  std::vector<uint32_t> order(N);
  for (uint32_t i = 0; i < N; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(12345));

  std::optional<BtreeHeader> root1;
  {
    WriteTxn txn(pm, std::nullopt);
    for (uint32_t i : order) txn.put(key_of(i), value_of(i, 0));
    for (uint32_t i = 0; i < N; i += 7) ASSERT_EQ(txn.get(key_of(i)), value_of(i, 0));
    // With the small cache, pages went to the file while others were being edited.
    if (GetParam() < (uint64_t{1} << 20)) {
      EXPECT_GT(file->counters.writes.load(), 2u);
    }
    root1 = txn.commit(1);
    ASSERT_TRUE(root1.has_value());
    EXPECT_EQ(root1->length, N);
    // Exactly the tree's pages stay allocated and tracked: nothing leaked, nothing lost.
    auto tracked = txn.tracker->close();
    ASSERT_TRUE(tracked.has_value());
    std::set<PageNumber> reached = tree_pages(*txn.source, root1, {});
    EXPECT_EQ(std::set<PageNumber>(tracked->begin(), tracked->end()), reached);
    EXPECT_EQ(pm->count_allocated_pages() - allocated_before,
              [&] { uint64_t n = 0; for (PageNumber p : reached) n += uint64_t{1} << p.page_order; return n; }());
  }

  // A read transaction of commit 1 stays open across the next write transaction.
  auto reader_source = std::make_shared<ReadPageSource>(pm);
  auto reader = Btree::open(root1, TreeFormat{}, 1, reader_source);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto held = reader->get(b(key_of(0)));
  ASSERT_TRUE(held.has_value() && held->has_value());

  std::optional<BtreeHeader> root2;
  std::vector<PageNumber> freed;
  {
    WriteTxn txn(pm, root1);
    for (uint32_t i = 0; i < N; i += 2) txn.put(key_of(i), value_of(i, 1));
    for (uint32_t i = 0; i < N; ++i) {
      auto got = reader->get(b(key_of(i)));
      ASSERT_TRUE(got.has_value() && got->has_value());
      ASSERT_EQ(str((*got)->value()), value_of(i, 0)) << i;
    }
    root2 = txn.commit(2);
    freed = txn.state->take_freed_pages();
    EXPECT_FALSE(freed.empty());
    // Pages of commit 1 are only queued, never freed at once.
    for (PageNumber p : freed) EXPECT_FALSE(txn.source->uncommitted(p));
  }
  EXPECT_EQ(str((*held)->value()), value_of(0, 0));
  held = std::optional<AccessGuard>();

  // Reopen from the bytes on "disk" and read everything back.
  auto copy = std::make_shared<MemoryFile>();
  copy->bytes = file->snapshot();
  pm.reset();
  reader = Btree::open(std::nullopt, TreeFormat{}, 1, reader_source);
  reader_source.reset();
  auto again = open_pm(copy, GetParam());
  ASSERT_EQ(again->latest_data_root(), root2);
  auto source = std::make_shared<ReadPageSource>(again);
  RawBtree raw(root2, {}, source, 1);
  auto verified = raw.verify();
  ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
  EXPECT_TRUE(*verified);
  auto tree = Btree::open(root2, TreeFormat{}, 1, source);
  ASSERT_TRUE(tree.has_value());
  for (uint32_t i = 0; i < N; ++i) {
    auto got = tree->get(b(key_of(i)));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value()) << i;
    ASSERT_EQ(str((*got)->value()), value_of(i, i % 2 == 0 ? 1 : 0)) << i;
  }
  auto absent = tree->get(b("key-999999"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// A large cache keeps every page in memory; 64 KiB makes the write buffer spill all the time.
INSTANTIATE_TEST_SUITE_P(CacheSizes, TreeOverPageStore, ::testing::Values(uint64_t{1} << 24, uint64_t{1} << 16));

struct Store {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<PageTracker> tracker = PageTracker::tracking();
  std::shared_ptr<WritePageSource> source;

  explicit Store(uint64_t cache_size = uint64_t{1} << 24) {
    pm = open_pm(file, cache_size);
    pm->init_empty_allocator_state();
    source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), tracker);
  }
};

TEST(WritePageSource, ReadersOfAWritablePageShareItsMemoryAndAreCounted) {
  Store s;
  auto page = s.source->allocate(100);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->size(), PS);
  EXPECT_TRUE(page->exclusive());
  EXPECT_TRUE(s.source->uncommitted(page->number()));
  std::memset(page->bytes().data(), 0x5A, 10);

  auto reader = s.source->get_page(page->number(), 0);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->bytes().data(), page->bytes().data());  // the same memory, not a copy
  EXPECT_FALSE(page->exclusive());
  {
    // A second writable handle of the page is a sharer as well.
    auto second = s.source->get_page_mut(page->number());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes().data(), page->bytes().data());
    EXPECT_FALSE(second->exclusive());
  }
  *reader = ReadOnlyPage();
  EXPECT_TRUE(page->exclusive());
  ReadOnlyPage shared = page->share();
  EXPECT_FALSE(page->exclusive());
  shared = ReadOnlyPage();
  EXPECT_TRUE(page->exclusive());

  // A reader that took the page while it was back in the write buffer is counted too.
  PageNumber number = page->number();
  page->release();
  s.source->return_lent_pages();
  auto early = s.source->get_page(number, 0);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->bytes()[9], 0x5A);
  auto again = s.source->get_page_mut(number);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->exclusive());
  early = ReadOnlyPage();
  EXPECT_TRUE(again->exclusive());
}

TEST(WritePageSource, WritesReachTheFileThroughTheWriteBuffer) {
  Store s;
  auto page = s.source->allocate(3 * PS);  // four pages: order 2
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->number().page_order, 2);
  EXPECT_EQ(page->size(), 4 * PS);
  PageNumber number = page->number();
  std::memset(page->bytes().data(), 0xC3, page->size());
  page->release();
  // Edited again later through a second lend of the same page.
  auto later = s.source->get_page_mut(number);
  ASSERT_TRUE(later.has_value());
  later->bytes()[0] = 0x11;
  later->release();
  s.source->return_lent_pages();
  EXPECT_EQ(s.source->lent_page_count(), 0u);
  // The page manager itself reads the written bytes once no lend is left.
  auto direct = s.pm->get_page(number, ReadHint::None);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->memory()[0], 0x11);
  EXPECT_EQ(direct->memory()[4 * PS - 1], 0xC3);
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  FileRange range = number.address_range(PS, s.pm->full_region_bytes(), s.pm->region_header_bytes());
  auto bytes = s.file->snapshot();
  ASSERT_GE(bytes.size(), range.offset + range.length);
  EXPECT_EQ(bytes[range.offset], 0x11);
  EXPECT_EQ(bytes[range.offset + range.length - 1], 0xC3);
}

TEST(WritePageSource, FreedPageKeepsItsBytesForHoldersAndReturnsToTheAllocator) {
  Store s;
  const uint64_t before = s.pm->count_allocated_pages();
  auto page = s.source->allocate(PS);
  ASSERT_TRUE(page.has_value());
  PageNumber number = page->number();
  std::memset(page->bytes().data(), 0x77, PS);
  ReadOnlyPage holder = page->share();
  page->release();
  EXPECT_EQ(s.pm->count_allocated_pages(), before + 1);

  s.source->free(number);
  EXPECT_FALSE(s.source->uncommitted(number));
  EXPECT_EQ(s.pm->count_allocated_pages(), before);
  EXPECT_EQ(s.source->lent_page_count(), 0u);
  auto tracked = s.tracker->close();
  ASSERT_TRUE(tracked.has_value());
  EXPECT_TRUE(tracked->empty());

  // The run is handed out again, zero-filled; the holder's bytes do not change.
  auto tracker2 = PageTracker::tracking();
  auto source2 = s.source->with_tracker(tracker2);
  auto reused = source2->allocate(PS);
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->number(), number);
  EXPECT_EQ(reused->bytes()[0], 0);
  std::memset(reused->bytes().data(), 0x01, PS);
  EXPECT_EQ(holder.bytes()[0], 0x77);
  EXPECT_EQ(holder.bytes()[PS - 1], 0x77);
}

TEST(WritePageSource, FreeIfUncommittedQueuesPagesOfEarlierCommits) {
  Store s;
  auto page = s.source->allocate(PS);
  ASSERT_TRUE(page.has_value());
  PageNumber committed = page->number();
  page->release();
  s.source->return_lent_pages();
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());

  // The next transaction.
  auto source = std::make_shared<WritePageSource>(s.pm, PageAllocator(s.pm, false), PageTracker::tracking());
  auto fresh = source->allocate(PS);
  ASSERT_TRUE(fresh.has_value());
  PageNumber own = fresh->number();
  fresh->release();
  const uint64_t before = s.pm->count_allocated_pages();
  std::vector<PageNumber> queued;
  source->free_if_uncommitted(committed, queued);
  source->free_if_uncommitted(own, queued);
  EXPECT_EQ(queued, std::vector<PageNumber>{committed});
  EXPECT_EQ(s.pm->count_allocated_pages(), before - 1);
  EXPECT_FALSE(source->uncommitted(own));
}

// A committed page the write queues for freeing keeps its clean copy: until the commit is
// durable it is a page of the latest commit, which a failed commit leaves readable from memory.
// Once freed, it leaves the read cache, whether the commit freeing it is that write's or a
// later one's; the copies of other pages stay.
TEST(WritePageSource, FreedCommittedPagesLeaveTheReadCache) {
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached);
    auto file = std::make_shared<MemoryFile>();
    auto pm = open_pm(file, uint64_t{1} << 24);
    pm->init_empty_allocator_state();
    CachedFile& cache = pm->storage();
    std::vector<PageNumber> committed;
    {
      auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
      for (uint8_t i = 0; i < 4; ++i) {
        auto page = source->allocate(PS);
        ASSERT_TRUE(page.has_value());
        std::memset(page->bytes().data(), 0x40 + i, PS);
        committed.push_back(page->number());
      }
      source->return_lent_pages();
      ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
    }
    auto offset = [&](PageNumber number) {
      return number.address_range(PS, pm->full_region_bytes(), pm->region_header_bytes()).offset;
    };
    cache.invalidate_all();
    auto reader = std::make_shared<ReadPageSource>(pm);
    if (cached) {
      for (PageNumber number : committed) ASSERT_TRUE(reader->get_page(number, 0).has_value());
    }
    for (PageNumber number : committed) ASSERT_EQ(cache.holds_clean(offset(number)), cached);
    const uint64_t cached_bytes = cache.read_cache_bytes();

    // Not tracking, as the sources that free the pages of earlier commits are.
    auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::not_tracking());
    auto own = source->allocate(PS);
    ASSERT_TRUE(own.has_value());
    const PageNumber fresh = own->number();
    own->release();
    std::vector<PageNumber> queued;
    source->free_if_uncommitted(committed[0], queued);
    source->free_if_uncommitted(committed[2], queued);
    source->free_if_uncommitted(fresh, queued);
    EXPECT_EQ(queued, (std::vector<PageNumber>{committed[0], committed[2]}));
    EXPECT_EQ(cache.committed_freed_bytes(), 2 * PS);
    EXPECT_EQ(cache.read_cache_bytes(), cached_bytes);
    for (PageNumber number : committed) EXPECT_EQ(cache.holds_clean(offset(number)), cached);
    const uint64_t reads = file->counters.reads.load();
    for (uint8_t i = 0; i < 4; ++i) {
      auto page = reader->get_page(committed[i], 0);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      EXPECT_EQ(page->bytes()[0], 0x40 + i);
      EXPECT_EQ(page->bytes()[PS - 1], 0x40 + i);
    }
    EXPECT_EQ(file->counters.reads.load() - reads, cached ? 0u : 4u);

    // The queued pages freed, as after a durable commit; a committed page freed by a later
    // write straight through its source goes the same way.
    source->return_lent_pages();
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, 2, true, ShrinkPolicy::Never).has_value());
    for (PageNumber number : committed) ASSERT_TRUE(cache.holds_clean(offset(number)));
    const uint64_t held = cache.read_cache_bytes();
    for (PageNumber number : queued) source->free(number);
    auto later = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::not_tracking());
    later->free(committed[3]);
    EXPECT_FALSE(cache.holds_clean(offset(committed[0])));
    EXPECT_TRUE(cache.holds_clean(offset(committed[1])));
    EXPECT_FALSE(cache.holds_clean(offset(committed[2])));
    EXPECT_FALSE(cache.holds_clean(offset(committed[3])));
    EXPECT_EQ(cache.read_cache_bytes(), held - 3 * PS);
    const uint64_t reads_after = file->counters.reads.load();
    auto kept = reader->get_page(committed[1], 0);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_EQ(kept->bytes()[0], 0x41);
    EXPECT_EQ(file->counters.reads.load(), reads_after);
  }
}

// A pass that moves pages takes and frees places past the lends; a tree that kept a leaf must
// still see each as a change of the transaction, and the place goes back to the allocator.
TEST(WritePageSource, PlacesTakenAndFreedWithoutALendCountAsChanges) {
  Store s;
  const uint64_t before = s.pm->count_allocated_pages();
  const uint64_t start = *s.source->page_changes();
  PageNumber number;
  {
    auto taken = s.source->allocate_lowest_unlent(PS);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    number = taken->number;
  }
  EXPECT_GT(*s.source->page_changes(), start);
  EXPECT_TRUE(s.source->uncommitted(number));
  EXPECT_EQ(s.source->lent_page_count(), 0u);
  EXPECT_EQ(s.pm->count_allocated_pages(), before + 1);
  const uint64_t after_take = *s.source->page_changes();
  s.source->free_unlent(number);
  EXPECT_GT(*s.source->page_changes(), after_take);
  EXPECT_FALSE(s.source->uncommitted(number));
  EXPECT_EQ(s.pm->count_allocated_pages(), before);
}

TEST(WritePageSource, LendsOfReleasedPagesEndAsTheSourceIsUsed) {
  Store s;
  constexpr uint32_t N = 3000;
  for (uint32_t i = 0; i < N; ++i) {
    auto page = s.source->allocate(PS);
    ASSERT_TRUE(page.has_value());
    page->bytes()[0] = static_cast<uint8_t>(i);
  }
  // Nobody holds them: the lends are ended in sweeps, so far fewer than N stay lent.
  EXPECT_LT(s.source->lent_page_count(), N / 2);
  // A held page is never swept.
  auto held = s.source->allocate(PS);
  ASSERT_TRUE(held.has_value());
  for (uint32_t i = 0; i < N; ++i) ASSERT_TRUE(s.source->allocate(PS).has_value());
  held->bytes()[1] = 0xEE;
  PageNumber number = held->number();
  held->release();
  s.source->return_lent_pages();
  auto direct = s.pm->get_page(number, ReadHint::None);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->memory()[1], 0xEE);
}

// Reads of a writer's own pages, whether lent at that moment, back in the write buffer, written
// out ahead of the commit or freed and allocated again, give the bytes last written, as one
// model says, over random steps; so do the file's bytes after the commit.
TEST(WritePageSource, ReadsOfOwnPagesGiveTheLastBytesWrittenWhereverThePageIs) {
  Store s(64 * PS);  // a small budget: the write buffer writes pages out as it goes
  std::mt19937 rng(5);
  std::map<PageNumber, uint8_t> model;  // each page holds one byte value throughout
  std::map<PageNumber, MutablePage> held;
  auto fill = [](MutablePage& page, uint8_t v) { std::memset(page.bytes().data(), v, page.size()); };
  auto pick = [&]() { return std::next(model.begin(), long(rng() % model.size()))->first; };
  for (int step = 0; step < 4000; ++step) {
    const unsigned op = model.empty() ? 0 : rng() % 6;
    if (op == 0) {
      auto page = s.source->allocate(PS * (rng() % 8 == 0 ? 2 : 1));
      ASSERT_TRUE(page.has_value());
      const auto v = uint8_t(rng());
      fill(*page, v);
      model[page->number()] = v;
      if (rng() % 2) held.insert_or_assign(page->number(), std::move(*page));
    } else if (op == 1) {
      PageNumber n = pick();
      held.erase(n);
      // Every page of the model is this transaction's: taken either way, in the write buffer, lent
      // or written out, the lend holds the page's last bytes.
      ASSERT_TRUE(s.source->uncommitted(n));
      auto page = rng() % 2 ? s.source->get_uncommitted_page_mut(n) : s.source->get_page_mut(n);
      ASSERT_TRUE(page.has_value());
      const auto old_bytes = std::as_const(*page).bytes();
      ASSERT_EQ(std::count(old_bytes.begin(), old_bytes.end(), model[n]), long(old_bytes.size())) << "step " << step;
      const auto v = uint8_t(rng());
      fill(*page, v);
      model[n] = v;
    } else if (op == 2 && rng() % 4 == 0) {
      PageNumber n = pick();
      held.erase(n);
      s.source->free(n);
      model.erase(n);
    } else if (op == 3 && rng() % 8 == 0) {
      held.clear();
      s.source->return_lent_pages();
    } else {
      PageNumber n = pick();
      auto page = s.source->get_page(n, 0);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_EQ(page->size(), PS << n.page_order);
      const auto bytes = page->bytes();
      ASSERT_EQ(std::count(bytes.begin(), bytes.end(), model[n]), long(bytes.size())) << "step " << step;
    }
  }
  // The file's pages that hold their model bytes: after the commit, every page.
  auto pages_in_file = [&]() {
    const auto file = s.file->snapshot();
    size_t count = 0;
    for (const auto& [n, v] : model) {
      FileRange range = n.address_range(PS, s.pm->full_region_bytes(), s.pm->region_header_bytes());
      if (file.size() >= range.offset + range.length &&
          std::count(file.begin() + long(range.offset), file.begin() + long(range.offset + range.length), v) ==
              long(range.length))
        ++count;
    }
    return count;
  };
  EXPECT_GT(pages_in_file(), 50u);  // written out ahead of the commit, and read back since
  held.clear();
  s.source->return_lent_pages();
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  EXPECT_EQ(pages_in_file(), model.size());
}

#ifndef NDEBUG
// `get_uncommitted_page_mut` skips the checks a page of an earlier commit needs: a caller that
// names a page the transaction does not hold (here one it freed) stops in a debug build.
TEST(WritePageSource, TakingAPageNotOfTheTransactionAsUncommittedStops) {
  Store s;
  auto page = s.source->allocate(PS);
  ASSERT_TRUE(page.has_value());
  const PageNumber number = page->number();
  page->release();
  auto taken = s.source->get_uncommitted_page_mut(number);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  taken->release();
  s.source->free(number);
  ASSERT_FALSE(s.source->uncommitted(number));
  EXPECT_DEATH((void)s.source->get_uncommitted_page_mut(number), "assertion failed: !uncommitted");
}
#endif

// A page this transaction wrote and takes for changing again, through `get_page_mut` or
// `get_uncommitted_page_mut`, still lent or back in the write buffer, is marked as changed
// again: a large rewrite's flush keeps every such page in the read cache, where it keeps the
// pages changed once only up to an eighth of the budget. The commit's last pass
// (`get_page_mut_to_finish`) marks nothing, so its pages are kept only up to that eighth.
TEST(WritePageSource, TakingAWrittenPageAgainMarksItChangedAgain) {
  enum class Take { Mut, Uncommitted, ToFinish };
  struct Case {
    Take take;
    bool lent;    // the first lends are held while the pages are taken again
    bool marked;  // every page taken again stays cached
  };
  constexpr uint64_t CACHE = uint64_t{16} << 20;  // the write buffer holds 8 MiB: no spill
  const uint64_t pages = CachedFile::LARGE_FLUSH_BYTES / PS + 512;
  // Half of them are taken again: more than the eighth of the budget kept of pages changed once.
  ASSERT_GT(pages / 2 * PS, CACHE / CachedFile::REWRITE_KEEP_ONCE_DIVISOR);
  for (const Case c : {Case{Take::Mut, true, true}, Case{Take::Mut, false, true}, Case{Take::Uncommitted, true, true},
                       Case{Take::Uncommitted, false, true}, Case{Take::ToFinish, true, false},
                       Case{Take::ToFinish, false, false}}) {
    SCOPED_TRACE(::testing::Message() << int(c.take) << " " << c.lent);
    Store s(CACHE);
    std::vector<PageNumber> numbers;
    std::vector<MutablePage> held;
    for (uint64_t i = 0; i < pages; ++i) {
      auto page = s.source->allocate(PS);
      ASSERT_TRUE(page.has_value());
      page->bytes()[0] = static_cast<uint8_t>(i + 3);
      numbers.push_back(page->number());
      if (c.lent) held.push_back(std::move(*page));
    }
    if (!c.lent) {
      s.source->return_lent_pages();
      ASSERT_EQ(s.source->lent_page_count(), 0u);
    }
    for (uint64_t i = 1; i < pages; i += 2) {
      ASSERT_TRUE(s.source->uncommitted(numbers[i]));
      auto page = c.take == Take::Mut           ? s.source->get_page_mut(numbers[i])
                  : c.take == Take::Uncommitted ? s.source->get_uncommitted_page_mut(numbers[i])
                                                : s.source->get_page_mut_to_finish(numbers[i]);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_EQ(page->bytes()[0], static_cast<uint8_t>(i + 3));
      page->bytes()[1] = static_cast<uint8_t>(i + 5);
    }
    held.clear();
    s.source->return_lent_pages();
    CachedFile& cache = s.pm->storage();
    // Committed pages freed of half the flush make it a rewrite, whose pages the flush may keep.
    cache.note_committed_free(pages / 2 * PS);
    ASSERT_TRUE(cache.flush());
    ASSERT_EQ(cache.write_buffer_bytes(), 0u);
    auto offset = [&](PageNumber n) {
      return n.address_range(PS, s.pm->full_region_bytes(), s.pm->region_header_bytes()).offset;
    };
    uint64_t kept_again = 0;
    for (uint64_t i = 1; i < pages; i += 2) kept_again += cache.holds_clean(offset(numbers[i])) ? 1 : 0;
    if (c.marked) {
      EXPECT_EQ(kept_again, pages / 2);
    } else {
      EXPECT_LE(kept_again * PS, CACHE / CachedFile::REWRITE_KEEP_ONCE_DIVISOR);
    }
  }
}

// A write's prefetch of a page only starts loads. Whatever the page's state (in the write
// buffer, lent, written out ahead of the commit, committed, freed, never written, a longer run,
// a number no file holds), a prefetch reads and writes nothing of the file, leaves the bytes
// both caches hold as they were, and every read after it gives the last bytes written, across
// a commit.
TEST(WritePageSource, PrefetchesChangeNothingAReadSees) {
  Store s(64 * PS);  // a small budget: pages are written out ahead of the commit as well
  std::mt19937 rng(9);
  std::map<PageNumber, uint8_t> model;
  std::map<PageNumber, MutablePage> held;
  std::vector<PageNumber> freed;
  auto fill = [](MutablePage& page, uint8_t v) { std::memset(page.bytes().data(), v, page.size()); };
  auto pick = [&]() { return std::next(model.begin(), long(rng() % model.size()))->first; };
  size_t prefetches = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    if (step == 1500) {
      held.clear();
      s.source->return_lent_pages();
      ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
    }
    const unsigned op = model.size() < 8 ? 0 : rng() % 8;
    if (op == 0) {
      auto page = s.source->allocate(PS * (rng() % 8 == 0 ? 2 : 1));
      ASSERT_TRUE(page.has_value());
      const auto v = uint8_t(rng());
      fill(*page, v);
      model[page->number()] = v;
      if (rng() % 2) held.insert_or_assign(page->number(), std::move(*page));
    } else if (op == 1) {
      PageNumber n = pick();
      held.erase(n);
      auto page = s.source->get_page_mut(n);
      ASSERT_TRUE(page.has_value());
      const auto v = uint8_t(rng());
      fill(*page, v);
      model[n] = v;
    } else if (op == 2 && rng() % 4 == 0) {
      PageNumber n = pick();
      held.erase(n);
      if (s.source->uncommitted(n)) {
        s.source->free(n);
        model.erase(n);
        freed.push_back(n);
      }
    } else if (op == 3 && rng() % 8 == 0) {
      held.clear();
      s.source->return_lent_pages();
    } else if (op < 6) {
      PageNumber n = pick();
      const unsigned kind = rng() % 4;
      if (kind == 1 && !freed.empty()) n = freed[rng() % freed.size()];
      if (kind == 2) n = PageNumber(n.region, n.page_index + 1 + rng() % 64, 0);
      if (kind == 3) n = PageNumber(uint32_t(rng() % 1000), uint32_t(rng()), uint8_t(rng() % 3));
      const uint64_t reads = s.file->counters.reads.load();
      const uint64_t writes = s.file->counters.writes.load();
      const uint64_t buffered = s.pm->storage().write_buffer_bytes();
      const uint64_t cached = s.pm->storage().read_cache_bytes();
      s.source->prefetch(n, rng() % 2 ? PrefetchReach::Slot : PrefetchReach::Page);
      ++prefetches;
      ASSERT_EQ(s.file->counters.reads.load(), reads);
      ASSERT_EQ(s.file->counters.writes.load(), writes);
      ASSERT_EQ(s.pm->storage().write_buffer_bytes(), buffered);
      ASSERT_EQ(s.pm->storage().read_cache_bytes(), cached);
    } else {
      PageNumber n = pick();
      auto page = s.source->get_page(n, 0);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_EQ(page->size(), PS << n.page_order);
      const auto bytes = page->bytes();
      ASSERT_EQ(std::count(bytes.begin(), bytes.end(), model[n]), long(bytes.size()));
    }
  }
  EXPECT_GT(prefetches, 500u);
  EXPECT_GT(s.file->counters.reads.load(), 0u);  // some page was read back from the file
  held.clear();
  s.source->return_lent_pages();
  for (const auto& [n, v] : model) {
    auto page = s.source->get_page(n, 0);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    const auto bytes = page->bytes();
    ASSERT_EQ(std::count(bytes.begin(), bytes.end(), v), long(bytes.size()));
  }
}

// A write counts the committed pages it frees, not the pages it reads; a batch that rewrites a
// tree of more than a large flush leaves its pages in the read cache, so that the next batch
// finds them in memory, where a batch that only added them leaves none.
TEST(WritePageSource, ARewriteOfCommittedPagesStaysCached) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file, uint64_t{1} << 28);
  pm->init_empty_allocator_state();
  CachedFile& cache = pm->storage();
  const uint32_t n = static_cast<uint32_t>(2 * CachedFile::LARGE_FLUSH_BYTES / 1000);
  auto value = [](uint32_t i, uint32_t round) { return std::string(900, static_cast<char>('a' + (i + round) % 26)); };
  std::optional<BtreeHeader> root;
  {
    WriteTxn txn(pm, std::nullopt);
    for (uint32_t i = 0; i < n; ++i) txn.put(key_of(i), value(i, 0));
    for (uint32_t i = 0; i < n; i += 11) ASSERT_EQ(txn.get(key_of(i)), value(i, 0));
    EXPECT_EQ(cache.committed_freed_bytes(), 0u);
    root = txn.commit(1);
  }
  EXPECT_LT(cache.read_cache_bytes(), CachedFile::LARGE_FLUSH_BYTES);
  std::vector<uint64_t> file_reads;
  for (uint32_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t reads_before = file->counters.reads.load();
    WriteTxn txn(pm, root);
    for (uint32_t i = 0; i < n; ++i) txn.put(key_of(i), value(i, round));
    // Every leaf of the committed tree was freed once, its copy taking the new values.
    EXPECT_GT(cache.committed_freed_bytes(), 2 * CachedFile::LARGE_FLUSH_BYTES);
    for (uint32_t i = 0; i < n; i += 11) ASSERT_EQ(txn.get(key_of(i)), value(i, round));
    file_reads.push_back(file->counters.reads.load() - reads_before);
    root = txn.commit(1 + round);
    EXPECT_EQ(cache.committed_freed_bytes(), 0u);
    EXPECT_GT(cache.read_cache_bytes(), 2 * CachedFile::LARGE_FLUSH_BYTES);
  }
  // The first rewrite read from the file the pages the bulk load left uncached; the second found
  // the first one's pages in memory.
  EXPECT_GT(file_reads[0], n / 8);
  EXPECT_EQ(file_reads[1], 0u);
  auto reader = Btree::open(root, TreeFormat{}, 1, std::make_shared<ReadPageSource>(pm));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  for (uint32_t i = 0; i < n; i += 7) {
    auto got = reader->get(b(key_of(i)));
    ASSERT_TRUE(got.has_value() && got->has_value()) << i;
    ASSERT_EQ(str((*got)->value()), value(i, 2)) << i;
  }
}

// A bulk load that looks up committed keys as it goes reads their pages again and again but
// frees only the few on its way: its flush keeps none of the pages it added.
TEST(WritePageSource, ABulkLoadThatReadsCommittedKeysKeepsNothing) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file, uint64_t{1} << 30);
  pm->init_empty_allocator_state();
  CachedFile& cache = pm->storage();
  // Ten keys, each with a leaf of its own, that the load's keys all sort after.
  std::optional<BtreeHeader> root;
  {
    WriteTxn txn(pm, std::nullopt);
    for (uint32_t i = 0; i < 10; ++i) txn.put(key_of(i), std::string(3000, static_cast<char>('a' + i)));
    root = txn.commit(1);
  }
  const uint32_t n = static_cast<uint32_t>(2 * CachedFile::LARGE_FLUSH_BYTES / 1000);
  WriteTxn txn(pm, root);
  for (uint32_t i = 0; i < n; ++i) {
    txn.put(key_of(1000 + i), std::string(900, 'v'));
    ASSERT_EQ(txn.get(key_of(i % 10)), std::string(3000, static_cast<char>('a' + i % 10)));
  }
  EXPECT_LT(cache.committed_freed_bytes(), 4 * PS);
  root = txn.commit(2);
  EXPECT_LT(cache.read_cache_bytes(), CachedFile::LARGE_FLUSH_BYTES / 4);
}

TEST(WritePageSource, DamagedPageNumbersAreRefused) {
  Store s;
  struct Case {
    PageNumber number;
    const char* message;
  };
  const Case cases[] = {
      {PageNumber(0, 0, 21), "Page r0.0/21 has order greater than the maximum of 20"},
      {PageNumber(0, 1, 20), "lies outside a region of"},
      {PageNumber(5, 3, 0), "lies beyond the end of the database file"},
  };
  for (const Case& c : cases) {
    auto mut = s.source->get_page_mut(c.number);
    ASSERT_FALSE(mut.has_value()) << c.number.to_string();
    EXPECT_TRUE(mut.error().is<StorageError::Corrupted>()) << mut.error().to_string();
    EXPECT_NE(mut.error().to_string().find(c.message), std::string::npos) << mut.error().to_string();
    auto read = s.source->get_page(c.number, 0);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is<StorageError::Corrupted>()) << read.error().to_string();
  }
  EXPECT_EQ(s.source->lent_page_count(), 0u);
  EXPECT_FALSE(s.pm->storage_failed());
}

TEST(WritePageSource, PageOverlappingALentRunIsCorrupted) {
  Store s;
  auto big = s.source->allocate(2 * PS);  // order 1 at index i covers order-0 index 2i
  ASSERT_TRUE(big.has_value());
  PageNumber inner(big->number().region, big->number().page_index * 2, 0);
  auto read = s.source->get_page(inner, 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<StorageError::Corrupted>());
  auto mut = s.source->get_page_mut(inner);
  ASSERT_FALSE(mut.has_value());
  EXPECT_TRUE(mut.error().is<StorageError::Corrupted>());
}

TEST(WritePageSource, RollbackAfterTheLendsEndGivesEveryPageBack) {
  Store s;
  const uint64_t before = s.pm->count_allocated_pages();
  WriteTxn txn(s.pm, std::nullopt);
  for (uint32_t i = 0; i < 400; ++i) txn.put(key_of(i), value_of(i, 0));
  EXPECT_GT(s.pm->count_allocated_pages(), before);
  txn.tree.reset();
  txn.source->return_lent_pages();
  txn.source->allocator().rollback_uncommitted();
  EXPECT_EQ(s.pm->count_allocated_pages(), before);
}

TEST(ReadPageSource, ReadsCommittedPagesAndRefusesWrites) {
  Store s;
  auto page = s.source->allocate(PS);
  ASSERT_TRUE(page.has_value());
  PageNumber number = page->number();
  page->bytes()[0] = 0x42;
  page->release();
  s.source->return_lent_pages();
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());

  ReadPageSource reader(s.pm);
  EXPECT_EQ(reader.page_size(), PS);
  for (uint8_t hint : {uint8_t{0}, uint8_t{1}}) {
    auto got = reader.get_page(number, hint);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes()[0], 0x42);
    EXPECT_EQ(got->number(), number);
  }
  EXPECT_FALSE(reader.uncommitted(number));
  auto mut = reader.get_page_mut(number);
  ASSERT_FALSE(mut.has_value());
  EXPECT_TRUE(mut.error().is<StorageError::Unsupported>());
  auto alloc = reader.allocate(10);
  ASSERT_FALSE(alloc.has_value());
  EXPECT_TRUE(alloc.error().is<StorageError::Unsupported>());
  std::vector<PageNumber> queued;
  reader.free_if_uncommitted(number, queued);
  EXPECT_EQ(queued, std::vector<PageNumber>{number});
  EXPECT_DEATH(reader.free(number), "freed through a read transaction");
  auto bad = reader.get_page(PageNumber(0, 0, 21), 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<StorageError::Corrupted>());
}

// Trees of one write transaction used from several threads at once share the source: every
// tree reads back its own entries after the commit, and the pages in use are exactly the tracked.
TEST(TreeOverPageStore, TreesOfOneTransactionOnSeveralThreads) {
  Store s(uint64_t{1} << 18);
  auto state = std::make_shared<WriteTransactionState>();
  constexpr int THREADS = 4, N = 600;
  std::vector<std::optional<BtreeHeader>> roots(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      MutableBtree tree(std::nullopt, TreeFormat{}, s.source, state);
      for (int i = 0; i < N; ++i) {
        auto r = tree.insert(b(fmt::format("t{}-{:05}", t, (i * 7919) % N)), b(value_of(i, t)));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // Guards taken and dropped while other threads edit their pages.
        if (i % 50 == 0) {
          ASSERT_TRUE(tree.get(b(fmt::format("t{}-{:05}", t, 0))).has_value());
        }
      }
      tree.flush_freed_pages();
      auto root = tree.finalize_root();
      ASSERT_TRUE(root.has_value());
      roots[t] = *root;
    });
  }
  for (auto& th : threads) th.join();
  s.source->return_lent_pages();
  ASSERT_TRUE(s.pm->commit(roots[0], std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  auto reader = std::make_shared<ReadPageSource>(s.pm);
  std::set<PageNumber> reached;
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_TRUE(roots[t].has_value());
    auto tree = Btree::open(roots[t], TreeFormat{}, 1, reader);
    ASSERT_TRUE(tree.has_value());
    for (int i = 0; i < N; ++i) {
      auto got = tree->get(b(fmt::format("t{}-{:05}", t, (i * 7919) % N)));
      ASSERT_TRUE(got.has_value() && got->has_value());
      ASSERT_EQ(str((*got)->value()), value_of(i, t));
    }
    RawBtree raw(roots[t], {}, reader, 1);
    EXPECT_TRUE(raw.verify().value());
    auto pages = tree_pages(*reader, roots[t], {});
    reached.insert(pages.begin(), pages.end());
  }
  auto tracked = s.tracker->close();
  ASSERT_TRUE(tracked.has_value());
  EXPECT_EQ(std::set<PageNumber>(tracked->begin(), tracked->end()), reached);
}

// A read source keeps the branch pages it meets (never a leaf) and hands out the same memory,
// counted by its own holder, on every later read; readers on several threads sharing one source
// read every value, and the values they hold stay readable once the source is gone.
TEST(ReadPageSource, KeepsBranchPagesOnlyAndSharesThemAcrossThreads) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_pm(file, uint64_t{1} << 24);
  pm->init_empty_allocator_state();
  constexpr uint32_t N = 30000;
  std::optional<BtreeHeader> root;
  {
    WriteTxn txn(pm, std::nullopt);
    for (uint32_t i = 0; i < N; ++i) txn.put(key_of(i), fmt::format("value-{}", i));
    root = txn.commit(1);
  }
  ASSERT_TRUE(root.has_value());
  std::set<PageNumber> branches, leaves;
  {
    auto census = std::make_shared<ReadPageSource>(pm);
    for (PageNumber p : tree_pages(*census, root, {})) {
      auto page = census->get_page(p, 1);
      ASSERT_TRUE(page.has_value());
      (page->bytes()[0] == BRANCH_PAGE ? branches : leaves).insert(p);
    }
    EXPECT_EQ(census->kept_page_count(), branches.size());
  }
  ASSERT_GE(branches.size(), 3u);  // a root and at least two branches below it

  auto source = std::make_shared<ReadPageSource>(pm);
  {
    auto first = source->get_page(*branches.begin(), 1);
    auto again = source->get_page(*branches.begin(), 1);
    ASSERT_TRUE(first.has_value() && again.has_value());
    EXPECT_EQ(first->bytes().data(), again->bytes().data());
    EXPECT_EQ(first->memory().use_count(), 3);  // the kept copy and the two handed out
    auto leaf = source->get_page(*leaves.begin(), 1);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(source->kept_page_count(), 1u);
    // A damaged number whose packed form is the kept branch's (an index, a region or an order
    // past the bits the packing keeps) is not answered with that branch: it is refused as
    // without anything kept, and nothing more is kept.
    const PageNumber kept = *branches.begin();
    const PageNumber damaged_numbers[] = {
        PageNumber(kept.region, kept.page_index + (uint32_t{1} << 20), kept.page_order),
        PageNumber(kept.region + (uint32_t{1} << 20), kept.page_index, kept.page_order),
        PageNumber(kept.region, kept.page_index, static_cast<uint8_t>(kept.page_order + 32)),
    };
    for (const PageNumber& alike : damaged_numbers) {
      ASSERT_EQ(alike.to_packed(), kept.to_packed()) << alike.to_string();
      auto damaged = source->get_page(alike, 1);
      ASSERT_FALSE(damaged.has_value()) << alike.to_string();
      EXPECT_TRUE(damaged.error().is<StorageError::Corrupted>()) << damaged.error().to_string();
      EXPECT_EQ(source->kept_page_count(), 1u) << alike.to_string();
    }
  }

  constexpr uint32_t THREADS = 8;
  std::vector<std::optional<AccessGuard>> held(THREADS);
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < THREADS; ++t) {
    readers.emplace_back([&, t] {
      auto tree = Btree::open(root, TreeFormat{}, 1, source);
      ASSERT_TRUE(tree.has_value());
      for (uint32_t i = t; i < N; i += THREADS) {
        auto got = tree->get(b(key_of(i)));
        ASSERT_TRUE(got.has_value() && got->has_value()) << i;
        ASSERT_EQ(str((*got)->value()), fmt::format("value-{}", i));
        held[t] = std::move(*got);
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(source->kept_page_count(), branches.size());
  source.reset();
  for (uint32_t t = 0; t < THREADS; ++t) {
    ASSERT_TRUE(held[t].has_value());
    uint32_t last = t + (N - 1 - t) / THREADS * THREADS;
    EXPECT_EQ(str(held[t]->value()), fmt::format("value-{}", last));
  }
}

// Page r0.0/0 packs as zero, the key of a free slot: kept as a branch, it is still found, so
// every later read hands out the same memory and the source keeps it once.
TEST(ReadPageSource, KeepsABranchAtTheFirstPageOfTheFile) {
  Store s;
  auto page = s.source->allocate(PS);
  ASSERT_TRUE(page.has_value());
  const PageNumber number = page->number();
  ASSERT_EQ(number, PageNumber(0, 0, 0));
  ASSERT_EQ(number.to_packed(), 0u);
  page->bytes()[0] = BRANCH_PAGE;
  page->release();
  s.source->return_lent_pages();
  ASSERT_TRUE(s.pm->commit(std::nullopt, std::nullopt, 1, true, ShrinkPolicy::Never).has_value());

  ReadPageSource reader(s.pm);
  auto first = reader.get_page(number, 1);
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 3; ++i) {
    auto again = reader.get_page(number, 1);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes().data(), first->bytes().data());
    EXPECT_EQ(reader.kept_page_count(), 1u);
  }
  EXPECT_EQ(first->memory().use_count(), 2);  // the kept copy and the first read's
  auto seen = reader.get_page_if_cached(number);
  EXPECT_EQ(seen.bytes().data(), first->bytes().data());
  EXPECT_EQ(reader.kept_page_count(), 1u);
}

TEST(TreeOverPageStoreCopyOnWrite, ALiveGuardForcesACopyOfTheLeaf) {
  Store s;
  WriteTxn txn(s.pm, std::nullopt);
  txn.put("alpha", "one");
  PageNumber first = txn.tree->root()->root;
  // Without a reader the leaf of this transaction is edited in place.
  txn.put("beta", "two");
  EXPECT_EQ(txn.tree->root()->root, first);

  auto guard = txn.tree->get(b("alpha"));
  ASSERT_TRUE(guard.has_value() && guard->has_value());
  txn.put("gamma", "three");
  PageNumber second = txn.tree->root()->root;
  EXPECT_NE(second, first);                  // written to a new page
  EXPECT_FALSE(txn.source->uncommitted(first));  // the old one freed at once
  EXPECT_EQ(str((**guard).value()), "one");  // the guard's bytes untouched
  txn.put("alpha", "uno");
  EXPECT_EQ(str((**guard).value()), "one");
  guard->reset();
  txn.put("delta", "four");
  EXPECT_EQ(txn.tree->root()->root, second);  // in place again
  EXPECT_EQ(txn.get("alpha"), "uno");
  EXPECT_EQ(txn.get("gamma"), "three");
}

// A write source that notes, in order, the pages whose slots it is asked to load and the pages
// it is asked to read.
class WriteRecorder final : public PageSource {
 public:
  explicit WriteRecorder(std::shared_ptr<WritePageSource> inner) : inner_(std::move(inner)) {}
  uint32_t page_size() const override { return inner_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override {
    events.emplace_back(false, number);
    return inner_->get_page(number, hint);
  }
  void prefetch(PageNumber number, PrefetchReach reach) override {
    if (reach == PrefetchReach::Slot) events.emplace_back(true, number);
    inner_->prefetch(number, reach);
  }
  Result<MutablePage> get_page_mut(PageNumber number) override {
    events.emplace_back(false, number);
    return inner_->get_page_mut(number);
  }
  MutablePage lent_page_mut(PageNumber number) override { return inner_->lent_page_mut(number); }
  Result<MutablePage> get_page_mut_to_finish(PageNumber number) override {
    return inner_->get_page_mut_to_finish(number);
  }
  std::optional<uint64_t> page_changes() const override { return inner_->page_changes(); }
  Result<MutablePage> allocate(uint64_t bytes) override { return inner_->allocate(bytes); }
  Result<MutablePage> allocate_unset(uint64_t bytes) override { return inner_->allocate_unset(bytes); }
  bool uncommitted(PageNumber number) const override { return inner_->uncommitted(number); }
  bool list_uncommitted(std::vector<PageNumber>& out, size_t at_most) const override {
    return inner_->list_uncommitted(out, at_most);
  }
  void free(PageNumber number) override { inner_->free(number); }
  void free_if_uncommitted(PageNumber number, std::vector<PageNumber>& committed_freed) override {
    inner_->free_if_uncommitted(number, committed_freed);
  }

  // (true, page): a prefetch of the page's slot; (false, page): a read of the page.
  std::vector<std::pair<bool, PageNumber>> events;

 private:
  std::shared_ptr<WritePageSource> inner_;
};

// The pages from the root to the leaf that holds `key`, read through `source`.
std::vector<PageNumber> path_to(PageSource& source, PageNumber root, const std::string& key) {
  std::vector<PageNumber> path{root};
  for (;;) {
    auto page = source.get_page(path.back(), 0);
    EXPECT_TRUE(page.has_value());
    if (!page || page->bytes()[0] != BRANCH_PAGE) return path;
    auto view = BranchPageView::make(page->bytes(), TreeWidths{}.key);
    EXPECT_TRUE(view.has_value());
    if (!view) return path;
    uint32_t i = 0;
    while (i < view->num_keys() && str(*view->key(i)) < key) ++i;
    path.push_back(*view->child_page(i));
  }
}

// An insert's descent asks for the slot of each child it goes to before it reads the child,
// in a committed tree of three levels and in one whose pages the write changed; a branch naming
// a child no file holds still gives a corrupted error.
TEST(WritePageSource, AnInsertPrefetchesEachChildsSlotBeforeReadingIt) {
  Store s;
  const std::string pad(400, 'p');  // long keys: few children per branch, a deep tree
  WriteTxn load(s.pm, std::nullopt);
  for (uint32_t i = 0; i < 1500; ++i) load.put(key_of(i * 2) + pad, "v");
  auto root = load.commit(1);
  ASSERT_TRUE(root.has_value());

  auto source = std::make_shared<WritePageSource>(s.pm, PageAllocator(s.pm, false), PageTracker::tracking());
  auto recorder = std::make_shared<WriteRecorder>(source);
  MutableBtree tree(root, TreeFormat{}, recorder, std::make_shared<WriteTransactionState>());
  size_t checked = 0;
  for (uint32_t i : {1u, 1501u, 2999u, 1503u}) {
    const std::string key = key_of(i) + pad;
    SCOPED_TRACE(key);
    ASSERT_TRUE(tree.root().has_value());
    const auto path = path_to(*source, tree.root()->root, key);
    ASSERT_GE(path.size(), 3u);
    recorder->events.clear();
    auto r = tree.insert(b(key), b("w"));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto& ev = recorder->events;
    for (size_t depth = 1; depth < path.size(); ++depth) {
      const auto slot = std::find(ev.begin(), ev.end(), std::pair{true, path[depth]});
      const auto read = std::find(ev.begin(), ev.end(), std::pair{false, path[depth]});
      EXPECT_NE(slot, ev.end()) << "no prefetch of " << path[depth].to_string();
      EXPECT_NE(read, ev.end()) << "no read of " << path[depth].to_string();
      EXPECT_LT(slot, read) << path[depth].to_string();
      ++checked;
    }
  }
  EXPECT_GE(checked, 8u);

  // A child number of order 0 past any region the file holds, in a branch the write
  // owns (so no checksum of it is looked at).
  const auto path = path_to(*source, tree.root()->root, key_of(1) + pad);
  ASSERT_TRUE(source->uncommitted(path[1]));
  for (const PageNumber wrong : {PageNumber(60000, 5, 0)}) {
    SCOPED_TRACE(wrong.to_string());
    auto branch = source->get_page_mut(path[1]);
    ASSERT_TRUE(branch.has_value());
    auto bytes = branch->bytes();
    auto view = BranchPageView::make(bytes, TreeWidths{}.key);
    ASSERT_TRUE(view.has_value());
    const uint32_t n = view->num_keys();
    for (uint32_t c = 0; c <= n; ++c) {
      const uint64_t packed = wrong.to_packed();
      std::memcpy(bytes.data() + 24 + 16 * uint64_t(n) + 8 * uint64_t(c), &packed, 8);
    }
    branch->release();
    ASSERT_EQ(*BranchPageView::make(source->get_page(path[1], 0)->bytes(), TreeWidths{}.key)->child_page(0), wrong);
    recorder->events.clear();
    auto r = tree.insert(b(key_of(1) + pad), b("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<StorageError::Corrupted>()) << r.error().to_string();
    EXPECT_NE(std::find(recorder->events.begin(), recorder->events.end(), std::pair{true, wrong}),
              recorder->events.end());
  }
}

}  // namespace
}  // namespace kelb
