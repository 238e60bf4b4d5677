// The read side's walk down a tree: a point lookup through a read transaction's source reads the
// branches that source keeps without a hold of its own and starts loading the lines a search
// reads before it reads them; a scan loads the leaves ahead of it in steps. None of that may
// change an answer: lookups give what a source without kept pages gives, on random trees and
// random key sequences, while other threads commit, evict and reuse the pages behind them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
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

// Committed pages read straight from the page manager, with nothing kept: the plain path, through
// the default `visit_page` (a fetch and a hold for every page).
class PlainSource final : public PageSource {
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
  Result<MutablePage> get_page_mut(PageNumber) override { return std::unexpected(StorageError::unsupported()); }
  Result<MutablePage> allocate(uint64_t) override { return std::unexpected(StorageError::unsupported()); }
  bool uncommitted(PageNumber) const override { return false; }
  void free(PageNumber) override { ADD_FAILURE() << "free through a read source"; }


 private:
  std::shared_ptr<PageManager> pm_;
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

// Random lookups of present and absent keys, over random trees of several versions and cache
// sizes (a small cache evicts pages between lookups): the kept-page walk of a read source gives
// what the plain walk gives and what the model holds, and a guard it hands out outlives the
// source and every later lookup.
TEST(ReadWalk, KeptPageLookupsGiveThePlainAnswers) {
  for (uint64_t cache : {uint64_t{1} << 24, uint64_t{1} << 15}) {
    SCOPED_TRACE(fmt::format("cache {}", cache));
    std::mt19937_64 rng(test::test_seed(4242) + cache);
    auto pm = testing::open_memory_page_manager(std::make_shared<testing::MemoryFile>(), PS, cache);
    pm->init_empty_allocator_state();
    std::vector<Version> versions{Version{}};
    const size_t rounds = 3 * test::test_scale();
    for (size_t r = 0; r < rounds; ++r) versions.push_back(commit_version(pm, versions.back(), 2500, rng, r + 1));

    for (size_t v = 0; v < versions.size(); ++v) {
      const Version& version = versions[v];
      auto kept = std::make_shared<ReadPageSource>(pm);
      auto plain = std::make_shared<PlainSource>(pm);
      std::vector<std::pair<std::string, AccessGuard>> held;
      {
        auto fast = Btree::open(version.root, TreeFormat{}, 1, kept);
        auto slow = Btree::open(version.root, TreeFormat{}, 1, plain);
        ASSERT_TRUE(fast.has_value() && slow.has_value());
        for (size_t i = 0; i < 4000; ++i) {
          std::string key;
          if (!version.model.empty() && rng() % 3 != 0) {
            auto it = version.model.lower_bound(random_key(rng));
            key = it == version.model.end() ? version.model.begin()->first : it->first;
          } else {
            key = random_key(rng);
          }
          auto want = version.model.find(key);
          auto got = lookup(*fast, key);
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
      }
      // Every version but the empty one is deep enough that lookups met kept branches below the
      // root: the walk through them without holds was taken.
      if (v > 0) {
        EXPECT_GT(kept->kept_page_count(), 1u);
      }
      kept.reset();
      for (const auto& [key, guard] : held) EXPECT_EQ(str(guard.value()), version.model.at(key)) << key;
    }
  }
}

// The prefetches of the page cache change nothing: for cached, never cached and evicted pages,
// what is cached and what a read answers stay as they were.
TEST(ReadWalk, CachePrefetchesChangeNothing) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto pm = testing::open_memory_page_manager(file, PS, uint64_t{1} << 15);
  pm->init_empty_allocator_state();
  std::mt19937_64 rng(test::test_seed(99));
  Version v = commit_version(pm, Version{}, 3000, rng, 1);
  ASSERT_TRUE(v.root.has_value());
  CachedFile& cache = pm->storage();
  auto length = cache.storage().len();
  ASSERT_TRUE(length.has_value());
  for (uint64_t offset = 0; offset + PS <= *length; offset += PS) {
    const uint64_t cached = cache.read_cache_bytes();
    const bool held = cache.holds_clean(offset);
    cache.prefetch(offset, PrefetchReach::Slot);
    cache.prefetch(offset, PrefetchReach::Page);
    EXPECT_EQ(cache.read_cache_bytes(), cached);
    EXPECT_EQ(cache.holds_clean(offset), held);
  }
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
      if (!table) continue;  // before the first commit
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
  std::vector<std::thread> readers;
  for (uint64_t t = 0; t < 4; ++t) readers.emplace_back(reader, test::test_seed(31) + t);

  for (uint64_t g = 1; g <= generations; ++g) {
    testing::commit_generation(*db, "items", g, [&](auto& table) {
      for (size_t i = 0; i < ITEMS; ++i) ASSERT_TRUE(table.insert(item_key(i), item_value(g, i)).has_value());
    });
    ASSERT_FALSE(HasFatalFailure());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(lookups.load(), 0u);
}

}  // namespace
}  // namespace kelb
