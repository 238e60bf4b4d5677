// The read side's walk down a tree: a point lookup through a read transaction's source reads the
// branches that source keeps without a hold of its own and starts loading the lines a search
// reads before it reads them; a scan loads the leaves ahead of it in steps. None of that may
// change an answer: lookups give what a source without kept pages gives, on random trees and
// random key sequences, while other threads commit, evict and reuse the pages behind them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/btree_fixture.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_manager.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::str;

constexpr uint64_t PS = 1024;

// A test's source of committed pages: every write is refused.
class ReadOnlySource : public PageSource {
 public:
  Result<MutablePage> get_page_mut(PageNumber) override { return std::unexpected(StorageError::unsupported()); }
  Result<MutablePage> allocate(uint64_t) override { return std::unexpected(StorageError::unsupported()); }
  bool uncommitted(PageNumber) const override { return false; }
  void free(PageNumber) override { ADD_FAILURE() << "free through a read source"; }
};

// Committed pages read straight from the page manager, with nothing kept: the plain path, through
// the default `visit_page` (a fetch and a hold for every page).
class PlainSource final : public ReadOnlySource {
 public:
  explicit PlainSource(std::shared_ptr<PageManager> pm) : pm_(std::move(pm)) {}
  uint32_t page_size() const override { return pm_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t) override {
    auto page = pm_->get_page(number, ReadHint::Clean);
    if (!page) return std::unexpected(page.error());
    const size_t length = page->buffer->size();
    const uint8_t* data = page->buffer->data();
    return ReadOnlyPage(number, std::shared_ptr<const uint8_t>(std::move(page->buffer), data), length);
  }

 private:
  std::shared_ptr<PageManager> pm_;
};

// A read source that counts how each page a walk visits is answered: from the source's kept
// branches (no fetch and no hold) or fetched into the walk's own handle, and how many pages are
// fetched through `get_page` instead.
class CountingSource final : public ReadOnlySource {
 public:
  explicit CountingSource(std::shared_ptr<ReadPageSource> inner) : inner_(std::move(inner)) {}
  uint32_t page_size() const override { return inner_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override {
    ++gets;
    return inner_->get_page(number, hint);
  }
  Result<const ReadOnlyPage*> visit_page(PageNumber number, uint8_t hint, ReadOnlyPage& fetched) override {
    auto got = inner_->visit_page(number, hint, fetched);
    if (!got) return got;
    if ((*got)->number() != number) ADD_FAILURE() << "visit of " << number.to_string() << " answered another page";
    ++(*got == &fetched ? fetched_visits : kept_visits);
    return got;
  }
  ReadOnlyPage get_page_if_cached(PageNumber number) override { return inner_->get_page_if_cached(number); }
  void prefetch(PageNumber number, PrefetchReach reach) override { inner_->prefetch(number, reach); }

  uint64_t gets = 0;
  uint64_t kept_visits = 0;
  uint64_t fetched_visits = 0;

 private:
  std::shared_ptr<ReadPageSource> inner_;
};

std::string random_key(std::mt19937_64& rng) {
  std::string k(1 + rng() % 40, ' ');
  // A small alphabet makes long shared prefixes, so separators and compares go deep into keys.
  for (char& c : k) c = static_cast<char>('a' + rng() % 3);
  return k;
}

std::string random_value(std::mt19937_64& rng) {
  // Mostly small; some values span several pages, so leaves of several pages occur.
  const size_t length = rng() % 53 == 0 ? 1500 + rng() % 4000 : rng() % 120;
  std::string v(length, ' ');
  for (char& c : v) c = static_cast<char>(rng());
  return v;
}

// One committed version of a tree and its model.
struct Version {
  std::optional<BtreeHeader> root;
  std::map<std::string, std::string> model;
};

// Writes `changes` random inserts and removals over `base` and commits them as transaction `id`.
Version commit_version(const std::shared_ptr<PageManager>& pm, const Version& base, size_t changes,
                       std::mt19937_64& rng, TransactionId id) {
  Version next = base;
  auto tracker = PageTracker::tracking();
  auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), tracker);
  auto state = std::make_shared<WriteTransactionState>();
  MutableBtree tree(base.root, TreeFormat{}, source, state);
  for (size_t i = 0; i < changes; ++i) {
    if (!next.model.empty() && rng() % 5 == 0) {
      auto it = next.model.lower_bound(random_key(rng));
      if (it == next.model.end()) it = next.model.begin();
      auto removed = tree.remove(b(it->first));
      EXPECT_TRUE(removed.has_value() && removed->has_value());
      next.model.erase(it);
    } else {
      std::string k = random_key(rng), v = random_value(rng);
      EXPECT_TRUE(tree.insert(b(k), b(v)).has_value());
      next.model[k] = v;
    }
  }
  tree.flush_freed_pages();
  auto root = tree.finalize_root();
  EXPECT_TRUE(root.has_value()) << (root ? "" : root.error().to_string());
  source->return_lent_pages();
  // The pages the earlier version stopped using are not freed: a reader of it may still walk them.
  EXPECT_TRUE(pm->commit(*root, std::nullopt, id, true, ShrinkPolicy::Never).has_value());
  next.root = *root;
  return next;
}

std::optional<std::string> lookup(const Btree& tree, const std::string& key) {
  auto got = tree.get(b(key));
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  if (!got || !*got) return std::nullopt;
  return str((**got).value());
}

// Every branch page of the tree under `root` with its bytes, read through the plain path.
std::map<PageNumber, std::vector<uint8_t>> branch_pages(const std::shared_ptr<PageManager>& pm, PageNumber root) {
  std::map<PageNumber, std::vector<uint8_t>> branches;
  auto census = std::make_shared<PlainSource>(pm);
  std::vector<PageNumber> todo{root};
  while (!todo.empty()) {
    auto page = census->get_page(todo.back(), 1);
    todo.pop_back();
    EXPECT_TRUE(page.has_value());
    if (!page || page->bytes()[0] != BRANCH_PAGE) continue;
    branches.emplace(page->number(), std::vector<uint8_t>(page->bytes().begin(), page->bytes().end()));
    auto view = BranchPageView::make(page->bytes(), std::nullopt);
    EXPECT_TRUE(view.has_value());
    if (!view) continue;
    for (uint32_t c = 0; c < view->count_children(); ++c) todo.push_back(*view->child_page(c));
  }
  return branches;
}

// What is wrong with a kept or fetched handle of branch `number`, or nothing: it must name the
// branch and give all of its bytes.
std::string wrong_branch(const ReadOnlyPage& page, PageNumber number, const std::vector<uint8_t>& bytes) {
  if (page.number() != number) return "a handle of " + number.to_string() + " names " + page.number().to_string();
  if (page.bytes().size() != bytes.size()) {
    return fmt::format("a handle of {} has {} bytes instead of {}", number.to_string(), page.bytes().size(), bytes.size());
  }
  if (std::memcmp(page.bytes().data(), bytes.data(), bytes.size()) != 0) return "a handle of " + number.to_string() + " has other bytes";
  return "";
}

// Random lookups of present and absent keys, over random trees of several versions and cache
// sizes (a small cache evicts pages between lookups), through read sources that keep every
// branch they meet and ones that may keep only a few: the kept-page walk gives what the plain
// walk gives and what the model holds, every branch it has kept answers its visits without a
// fetch, a source at its limit fetches the branches beyond it, and a guard it hands out outlives
// the source and every later lookup.
TEST(ReadWalk, KeptPageLookupsGiveThePlainAnswers) {
  for (uint64_t cache : {uint64_t{1} << 24, uint64_t{1} << 15}) {
    std::mt19937_64 rng(test::test_seed(4242) + cache);
    auto pm = testing::open_memory_page_manager(std::make_shared<testing::MemoryFile>(), PS, cache);
    pm->init_empty_allocator_state();
    std::vector<Version> versions{Version{}};
    const size_t rounds = 3 * test::test_scale();
    for (size_t r = 0; r < rounds; ++r) versions.push_back(commit_version(pm, versions.back(), 2500, rng, r + 1));

    for (size_t v = 0; v < versions.size(); ++v) {
      for (size_t limit : {ReadPageSource::MAX_KEPT_PAGES, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(fmt::format("cache {}, version {}, at most {} kept", cache, v, limit));
        const Version& version = versions[v];
        auto kept = std::make_shared<ReadPageSource>(pm, limit);
        auto counting = std::make_shared<CountingSource>(kept);
        auto plain = std::make_shared<PlainSource>(pm);
        std::vector<std::pair<std::string, AccessGuard>> held;
        // Visits of branches beyond the limit, which come from the shared cache each time.
        uint64_t beyond_limit = 0;
        {
          auto fast = Btree::open(version.root, TreeFormat{}, 1, counting);
          auto slow = Btree::open(version.root, TreeFormat{}, 1, plain);
          ASSERT_TRUE(fast.has_value() && slow.has_value());
          // Opening keeps a branch root; below a branch root every walk ends in a fetched leaf.
          const uint64_t leaf = kept->kept_page_count();
          ASSERT_LE(leaf, 1u);
          const uint64_t gets = counting->gets;
          for (size_t i = 0; i < 4000; ++i) {
            std::string key;
            if (!version.model.empty() && rng() % 3 != 0) {
              auto it = version.model.lower_bound(random_key(rng));
              key = it == version.model.end() ? version.model.begin()->first : it->first;
            } else {
              key = random_key(rng);
            }
            auto want = version.model.find(key);
            const uint64_t kept_before = kept->kept_page_count();
            const uint64_t fetched_before = counting->fetched_visits;
            auto got = lookup(*fast, key);
            const uint64_t newly_kept = kept->kept_page_count() - kept_before;
            const uint64_t fetched = counting->fetched_visits - fetched_before;
            // Below the limit every branch met is kept from its first fetch on.
            if (kept->kept_page_count() < limit) {
              ASSERT_EQ(fetched, leaf + newly_kept) << key;
            } else {
              ASSERT_GE(fetched, leaf + newly_kept) << key;
              beyond_limit += fetched - leaf - newly_kept;
            }
            ASSERT_EQ(got, lookup(*slow, key)) << key;
            ASSERT_EQ(got.has_value(), want != version.model.end()) << key;
            if (got) {
              ASSERT_EQ(*got, want->second) << key;
            }
            if (got && i % 97 == 0) {
              auto guard = fast->get(b(key));
              ASSERT_TRUE(guard.has_value() && guard->has_value());
              held.emplace_back(key, std::move(**guard));
            }
          }
          // The lookups walked by visits alone.
          EXPECT_EQ(counting->gets, gets);
        }
        // Every version but the empty one is deep enough that lookups met several branches
        // below the root, more than a limited source keeps: kept ones answered walks, and
        // walks mixing kept and fetched branches were taken.
        if (v > 0) {
          EXPECT_GT(counting->kept_visits, 0u);
          if (limit == ReadPageSource::MAX_KEPT_PAGES) {
            EXPECT_GT(kept->kept_page_count(), 5u);
            EXPECT_EQ(beyond_limit, 0u);
          } else {
            EXPECT_EQ(kept->kept_page_count(), limit);
            EXPECT_GT(beyond_limit, 0u);
          }
        }
        counting.reset();
        kept.reset();
        for (const auto& [key, guard] : held) EXPECT_EQ(str(guard.value()), version.model.at(key)) << key;
      }
    }
  }
}

// One read source shared by eight threads, over a tree of far more branches than its first
// table of kept pages holds, so that the table grows several times while the others walk it,
// in a cache smaller than the tree, while a writer commits new versions beside it: every lookup
// gives what the plain walk and the model give, and in the end the source keeps every branch.
TEST(ReadWalk, SharedSourceGrowsItsKeptBranchesUnderManyReaders) {
  std::mt19937_64 rng(test::test_seed(777));
  auto pm = testing::open_memory_page_manager(std::make_shared<testing::MemoryFile>(), PS, uint64_t{1} << 16);
  pm->init_empty_allocator_state();
  const Version base = commit_version(pm, Version{}, 24000, rng, 1);
  const auto branches = branch_pages(pm, base.root->root);
  // The first table holds 32 kept pages: it grows at least twice.
  ASSERT_GT(branches.size(), 64u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : base.model) keys.push_back(k);

  auto shared = std::make_shared<ReadPageSource>(pm);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::mt19937_64 wrng(test::test_seed(778));
    Version v = base;
    for (TransactionId id = 2; id < 6; ++id) v = commit_version(pm, v, 400, wrng, id);
    writing = false;
  });
  constexpr int THREADS = 8;
  std::vector<std::string> failures(THREADS);
  std::vector<std::thread> readers;
  // The readers start walking together, so the table grows while all of them walk it.
  std::latch start(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 trng(test::test_seed(800 + t));
      auto slow = Btree::open(base.root, TreeFormat{}, 1, std::make_shared<PlainSource>(pm));
      start.arrive_and_wait();
      auto fast = Btree::open(base.root, TreeFormat{}, 1, shared);
      if (!fast || !slow) return void(failures[t] = "open failed");
      for (int i = 0; i < 3000 || writing.load(); ++i) {
        const std::string key = trng() % 4 == 0 ? random_key(trng) : keys[trng() % keys.size()];
        auto want = base.model.find(key);
        auto got = fast->get(b(key));
        auto plain = slow->get(b(key));
        if (!got || !plain) return void(failures[t] = "lookup failed for " + key);
        const std::optional<std::string> answer =
            *got ? std::optional<std::string>(str((**got).value())) : std::nullopt;
        const std::optional<std::string> plain_answer =
            *plain ? std::optional<std::string>(str((**plain).value())) : std::nullopt;
        const std::optional<std::string> model =
            want == base.model.end() ? std::nullopt : std::optional<std::string>(want->second);
        if (answer != plain_answer || answer != model) return void(failures[t] = "wrong answer for " + key);
      }
    });
  }
  for (auto& r : readers) r.join();
  writer.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], "") << t;
  EXPECT_EQ(shared->kept_page_count(), branches.size());
}

// A tree of far more branches than a read source's first table of kept pages holds (it holds 32,
// and grows at twice that), in a cache smaller than the tree.
struct ManyBranches {
  ManyBranches() {
    std::mt19937_64 rng(test::test_seed(901));
    pm = testing::open_memory_page_manager(std::make_shared<testing::MemoryFile>(), PS, uint64_t{1} << 16);
    pm->init_empty_allocator_state();
    root = *commit_version(pm, Version{}, 24000, rng, 1).root;
    branches = branch_pages(pm, root.root);
    for (const auto& [number, bytes] : branches) numbers.push_back(number);
  }
  std::shared_ptr<PageManager> pm;
  BtreeHeader root;
  std::map<PageNumber, std::vector<uint8_t>> branches;
  std::vector<PageNumber> numbers;
};

// A handle a read source gives for a kept branch stays whole after the source's table of kept
// branches has grown past the table it was found in, several times: a walk may still hold it.
TEST(ReadWalk, KeptBranchHandlesOutliveTheTablesTheyWereFoundIn) {
  ManyBranches tree;
  // The table grows at least twice.
  ASSERT_GT(tree.numbers.size(), 64u);
  auto source = std::make_shared<ReadPageSource>(tree.pm);
  std::vector<std::pair<PageNumber, const ReadOnlyPage*>> held;
  for (const PageNumber number : tree.numbers) {
    // The first visit fetches the branch and keeps it; the second finds it kept.
    ReadOnlyPage fetched;
    auto first = source->visit_page(number, 1, fetched);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(wrong_branch(**first, number, tree.branches.at(number)), "");
    ReadOnlyPage unused;
    auto kept = source->visit_page(number, 1, unused);
    ASSERT_TRUE(kept.has_value());
    ASSERT_NE(*kept, &unused) << number.to_string();
    held.emplace_back(number, *kept);
  }
  EXPECT_EQ(source->kept_page_count(), tree.numbers.size());
  for (const auto& [number, page] : held) EXPECT_EQ(wrong_branch(*page, number, tree.branches.at(number)), "");
}

// In each of many rounds a fresh read source is shared by four walkers, which visit every branch
// in orders of their own so that branches are kept and the table of kept branches grows while
// the others look in it, and four pollers, which keep asking for the branches the walkers are
// about to keep, so that they look at slots while they are being set. All start together. Every
// answer names its branch and has all its bytes the moment it is given (a slot is seen as set
// only once its handle is whole), the handles a walker found early stay whole after the table
// grew past them, and the source ends keeping every branch. A ThreadSanitizer build
// (-DTRELM_TSAN=ON) checks the same order of a slot's writes: run it with
// TSAN_OPTIONS='detect_deadlocks=0 halt_on_error=1', since a cache flush holds every shard's lock
// at once, more than the deadlock detector follows, and a race report otherwise only changes the
// exit status (to 66) while every test is reported passed.
TEST(ReadWalk, ReadersOfAGrowingSourceSeeOnlyWholeKeptBranches) {
  ManyBranches tree;
  constexpr int WALKERS = 4, POLLERS = 4;
  const int rounds = 40;
  uint64_t polled = 0;
  for (int round = 0; round < rounds; ++round) {
    auto source = std::make_shared<ReadPageSource>(tree.pm);
    std::vector<std::vector<PageNumber>> orders(WALKERS, tree.numbers);
    for (int w = 0; w < WALKERS; ++w) {
      std::mt19937_64 wrng(test::test_seed(1000 + round * WALKERS + w));
      std::shuffle(orders[w].begin(), orders[w].end(), wrng);
    }
    // Where each walker is in its order, and how many still walk.
    std::vector<std::atomic<size_t>> at(WALKERS);
    std::atomic<int> walking{WALKERS};
    std::atomic<uint64_t> answered{0};
    std::vector<std::string> failures(WALKERS + POLLERS);
    std::latch start(WALKERS + POLLERS);
    auto walk = [&](int w) -> std::string {
      std::vector<std::pair<PageNumber, const ReadOnlyPage*>> held;
      for (size_t i = 0; i < orders[w].size(); ++i) {
        at[w].store(i, std::memory_order_relaxed);
        const PageNumber number = orders[w][i];
        const auto& bytes = tree.branches.at(number);
        ReadOnlyPage fetched;
        std::string wrong;
        if (i % 4 == 3) {
          auto page = source->get_page(number, 1);
          if (!page) return "get of " + number.to_string() + " failed";
          wrong = wrong_branch(*page, number, bytes);
        } else {
          auto page = source->visit_page(number, 1, fetched);
          if (!page) return "visit of " + number.to_string() + " failed";
          wrong = wrong_branch(**page, number, bytes);
          if (*page != &fetched && held.size() < 16) held.emplace_back(number, *page);
        }
        if (!wrong.empty()) return wrong;
      }
      for (const auto& [number, page] : held) {
        const std::string wrong = wrong_branch(*page, number, tree.branches.at(number));
        if (!wrong.empty()) return "held: " + wrong;
      }
      return "";
    };
    auto poll = [&]() -> std::string {
      uint64_t answers = 0;
      while (walking.load() > 0) {
        for (int w = 0; w < WALKERS; ++w) {
          const size_t i = at[w].load(std::memory_order_relaxed);
          for (size_t j = i; j < std::min(i + 2, orders[w].size()); ++j) {
            const PageNumber number = orders[w][j];
            ReadOnlyPage page = source->get_page_if_cached(number);
            if (!page) continue;
            ++answers;
            const std::string wrong = wrong_branch(page, number, tree.branches.at(number));
            if (!wrong.empty()) return "polled: " + wrong;
          }
        }
      }
      answered += answers;
      return "";
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < WALKERS + POLLERS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (t < WALKERS) {
          failures[t] = walk(t);
          walking.fetch_sub(1);
        } else {
          failures[t] = poll();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < WALKERS + POLLERS; ++t) ASSERT_EQ(failures[t], "") << "round " << round << ", thread " << t;
    ASSERT_EQ(source->kept_page_count(), tree.numbers.size()) << round;
    polled += answered.load();
  }
  // The pollers were answered, from kept slots or the cache.
  EXPECT_GT(polled, 0u);
}

// The prefetches of the page cache change nothing: for cached, never cached and evicted pages,
// what is cached, what the file is asked for, which page is evicted next and what a read
// answers stay as they were.
TEST(ReadWalk, CachePrefetchesChangeNothing) {
  {
    auto file = std::make_shared<testing::MemoryFile>();
    file->bytes.resize(3 * CachedFile::SHARDS * PS + PS);
    for (size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = static_cast<uint8_t>(i * 131 + i / PS);
    // Room for two pages; three pages of one shard, so reading the third evicts one of the
    // other two, and a page of another shard that is never read.
    CachedFile cache(std::make_unique<testing::MemoryBackend>(file), PS, 2 * PS);
    const uint64_t first = 0, second = CachedFile::SHARDS * PS, third = 2 * CachedFile::SHARDS * PS;
    const uint64_t elsewhere = 5 * PS;
    auto read = [&](uint64_t offset) {
      auto page = cache.read_page(offset, PS, ReadHint::Clean);
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      EXPECT_TRUE(std::equal((*page)->begin(), (*page)->end(), file->bytes.begin() + offset)) << offset;
    };
    auto prefetch_all = [&] {
      for (uint64_t offset : {first, second, third, elsewhere}) {
        cache.prefetch(offset, PrefetchReach::Slot);
        cache.prefetch(offset, PrefetchReach::Page);
      }
    };
    prefetch_all();  // into an empty cache
    EXPECT_EQ(cache.read_cache_bytes(), 0u);
    read(first);
    read(second);
    const uint64_t reads = file->counters.reads.load();
    ASSERT_EQ(cache.read_cache_bytes(), 2 * PS);
    // Neither cached page counts as read since it came in, prefetched or not: the first one in
    // is the one the third read evicts.
    prefetch_all();
    EXPECT_EQ(cache.read_cache_bytes(), 2 * PS);
    EXPECT_EQ(file->counters.reads.load(), reads);
    read(third);
    EXPECT_EQ(file->counters.reads.load(), reads + 1);
    EXPECT_FALSE(cache.holds_clean(first));
    EXPECT_TRUE(cache.holds_clean(second));
    EXPECT_TRUE(cache.holds_clean(third));
    EXPECT_FALSE(cache.holds_clean(elsewhere));
    prefetch_all();
    read(second);
    read(third);
    EXPECT_EQ(file->counters.reads.load(), reads + 1);
  }

  auto file = std::make_shared<testing::MemoryFile>();
  auto pm = testing::open_memory_page_manager(file, PS, uint64_t{1} << 15);
  pm->init_empty_allocator_state();
  std::mt19937_64 rng(test::test_seed(99));
  Version v = commit_version(pm, Version{}, 3000, rng, 1);
  ASSERT_TRUE(v.root.has_value());
  // The tree reads back whole through a scan that prefetches its leaves, twice (the second time
  // over pages the first one evicted and cached again).
  for (int pass = 0; pass < 2; ++pass) {
    auto source = std::make_shared<ReadPageSource>(pm);
    auto tree = Btree::open(v.root, TreeFormat{}, 1, source);
    ASSERT_TRUE(tree.has_value());
    auto it = range(*tree, OwnedBound::unbounded(), OwnedBound::unbounded());
    auto want = v.model.begin();
    for (;;) {
      auto next = it.next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      ASSERT_NE(want, v.model.end());
      ASSERT_EQ(str((**next).key.value()), want->first);
      ASSERT_EQ(str((**next).value.value()), want->second);
      ++want;
    }
    EXPECT_EQ(want, v.model.end());
  }
}

// Generation g of the table: keys of `count` items, each value naming g and its key.
std::string item_key(size_t i) { return fmt::format("item-{:05}-{}", i * 7919 % 10007, std::string(i % 7, 'x')); }
std::string item_value(uint64_t g, size_t i) {
  return fmt::format("g{}:{}:{}", g, i, std::string((g + i) % 13 == 0 ? 1500 : (g * 3 + i) % 50, 'v'));
}

// Readers on other threads look keys up in their snapshots (lookups walk kept branches without
// holding them) while a writer rewrites every value commit after commit, in a cache small enough
// that pages are evicted and read again all the time, and the pages freed behind the readers are
// reused: each lookup gives its snapshot's value, and guards held across commits keep theirs.
TEST(ReadWalk, LookupsKeepTheirSnapshotWhileWritersReusePages) {
  auto db = DatabaseBuilder()
                .set_page_size(PS)
                .set_cache_size(uint64_t{1} << 17)
                .open_backend(std::make_unique<testing::MemoryBackend>(std::make_shared<testing::MemoryFile>()), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  constexpr size_t ITEMS = 1500;
  const uint64_t generations = 25 * test::test_scale();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> lookups{0};
  std::mutex failure_mutex;
  std::string failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failure_mutex);
    if (failure.empty()) failure = std::move(what);
  };

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    struct Held {
      uint64_t g;
      size_t i;
      AccessGuard guard;
    };
    std::vector<Held> held;
    while (!done.load()) {
      auto read = db->begin_read();
      if (!read) return fail("begin_read: " + read.error().to_string());
      auto table = read->open_table("items");
      if (!table) return fail("open_table: " + table.error().to_string());
      auto gen = table->get("gen");
      if (!gen || !*gen) return fail("no generation");
      const uint64_t g = std::stoull(str((**gen).value()));
      for (int n = 0; n < 200; ++n) {
        const size_t i = rng() % (ITEMS + 50);
        auto got = table->get(i < ITEMS ? item_key(i) : fmt::format("absent-{}", i));
        if (!got) return fail("get: " + got.error().to_string());
        if (i >= ITEMS) {
          if (*got) return fail(fmt::format("absent key {} found", i));
          continue;
        }
        if (!*got) return fail(fmt::format("generation {}: item {} missing", g, i));
        if (str((**got).value()) != item_value(g, i)) return fail(fmt::format("generation {}: item {} wrong", g, i));
        if (n % 50 == 0) held.push_back(Held{g, i, std::move(**got)});
        lookups.fetch_add(1);
      }
      if (held.size() > 40) held.erase(held.begin(), held.begin() + 20);
    }
    for (const Held& h : held) {
      if (str(h.guard.value()) != item_value(h.g, h.i)) return fail(fmt::format("held item {} changed", h.i));
    }
  };
  testing::commit_generations_beside_readers(
      *db, "items", generations,
      [&](auto& table, uint64_t g) {
        for (size_t i = 0; i < ITEMS; ++i) ASSERT_TRUE(table.insert(item_key(i), item_value(g, i)).has_value());
      },
      done, 4, test::test_seed(31), reader);
  EXPECT_EQ(failure, "");
  EXPECT_GT(lookups.load(), 0u);
}

}  // namespace
}  // namespace kelb
