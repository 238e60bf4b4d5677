// The guards a range hands out come from a lease on their leaf that the range charges in
// batches: each guard, and each copy of one, keeps its bytes however long it lives, wherever it
// is moved and released, and the leaf's last hold goes with the last of them. Random steps from
// both ends with guards kept, split, copied and dropped in random order read as the plain
// cursor's entries and the model, and leave every page's count as it was; scans on several
// threads that keep guards across commits and release them on another thread read their snapshot
// while a writer rewrites every value and a small cache evicts and reuses the pages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "support/btree_fixture.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::str;
using testing::TreeBed;

// Every page's count of holders besides the store's own handle and the one taken to read it.
std::map<PageNumber, long> holder_counts(testing::MemoryPageStore& store) {
  std::map<PageNumber, long> counts;
  for (const auto& [number, hash] : store.committed_hashes()) {
    auto page = store.get_page(number, 0);
    EXPECT_TRUE(page.has_value());
    if (page) counts[number] = page->memory().use_count();
  }
  return counts;
}

OwnedBound random_bound(std::mt19937_64& rng, const std::vector<std::string>& keys) {
  const std::string key = keys[rng() % keys.size()] + (rng() % 2 == 0 ? "" : "~");
  switch (rng() % 3) {
    case 0: return OwnedBound::included(b(key));
    case 1: return OwnedBound::excluded(b(key));
    default: return OwnedBound::unbounded();
  }
}

// A guard kept by the test and the bytes it must keep showing.
struct Kept {
  AccessGuard guard;
  std::string want;
};

TEST(RangeGuards, RandomStepsAndKeptGuardsReadAsThePlainCursor) {
  for (uint64_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(test::test_seed(77) + seed);
    // Small pages and entries of every size: leaves of one entry and leaves of dozens, and
    // leaves that take more than one batch of units.
    TreeBed bed(seed % 2 == 0 ? 512 : 4096);
    std::map<std::string, std::string> model;
    const size_t count = 50 + rng() % 700;
    for (size_t i = 0; i < count; ++i) {
      std::string k = fmt::format("k{:06}", rng() % 100000);
      std::string v(rng() % 4 == 0 ? rng() % 300 : rng() % 12, char('a' + i % 26));
      bed.put(k, v);
      model[k] = v;
    }
    bed.commit();
    std::vector<std::string> keys;
    for (const auto& [k, v] : model) keys.push_back(k);
    const auto baseline = holder_counts(*bed.store);

    std::vector<Kept> kept;
    std::vector<PairGuard> pairs;
    std::vector<std::pair<std::string, std::string>> pair_wants;
    auto run_rounds = [&] {
      for (int round = 0; round < 8; ++round) {
        auto view = bed.tree->view();
        ASSERT_TRUE(view.has_value());
        OwnedBound start = random_bound(rng, keys), end = random_bound(rng, keys);
        RangeCursor plain(start, end, view->root()->root, view->format(), view->page_source(), view->hint());
        RangeIter it = range(*view, start, end);
        // A range whose start lies above its end is used up from the start; any other gives what
        // the cursor gives from either end, each entry once.
        const bool empty_range = start.has_key() && end.has_key() && [&] {
          auto c = str(start.key()) <=> str(end.key());
          const bool both = start.kind() == OwnedBound::Kind::Included && end.kind() == OwnedBound::Kind::Included;
          return both ? c > 0 : c >= 0;
        }();
        for (;;) {
          const Side side = rng() % 3 == 0 ? Side::Back : Side::Front;
          auto got = side == Side::Front ? it.next() : it.next_back();
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          std::optional<LeafEntry> want_entry;
          if (!empty_range) {
            auto want = plain.next_side(side);
            ASSERT_TRUE(want.has_value());
            want_entry = std::move(*want);
          }
          ASSERT_EQ(got->has_value(), want_entry.has_value());
          if (!*got) break;
          const std::string key = str((**got).key.value()), value = str((**got).value.value());
          ASSERT_EQ(key, str(want_entry->key()));
          ASSERT_EQ(value, str(want_entry->value()));
          ASSERT_EQ(model.at(key), value);
          ASSERT_EQ((**got).value.backing(), AccessGuard::Backing::ReadOnlyPage);
          switch (rng() % 6) {
            case 0:
              pairs.push_back(std::move(**got));
              pair_wants.emplace_back(key, value);
              break;
            case 1: kept.push_back({std::move((**got).value), value}); break;
            case 2: kept.push_back({(**got).key, key}); break;
            case 3: {
              PairGuard copy = **got;
              kept.push_back({std::move(copy.key), key});
              break;
            }
            default: break;
          }
          if (!kept.empty() && rng() % 4 == 0) kept.erase(kept.begin() + static_cast<long>(rng() % kept.size()));
          if (!pairs.empty() && rng() % 5 == 0) {
            const size_t at = rng() % pairs.size();
            pairs.erase(pairs.begin() + static_cast<long>(at));
            pair_wants.erase(pair_wants.begin() + static_cast<long>(at));
          }
          // Sometimes the range goes before its end, its last guards still held.
          if (rng() % 97 == 0) break;
        }
      }
    };
    // Once every guard and range has gone, every page is held as before: a unit never given
    // back would keep its leaf.
    run_rounds();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(kept.size() + pairs.size(), 0u);
    kept.clear();
    pairs.clear();
    pair_wants.clear();
    EXPECT_EQ(holder_counts(*bed.store), baseline);
    // Kept guards outlive their pages: every value is rewritten and committed, so the store
    // frees and forgets the old pages and only the guards hold their memory (a guard that lost
    // its hold reads freed memory).
    run_rounds();
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [k, v] : model) bed.put(k, v + "!");
    bed.commit();
    for (const Kept& k : kept) EXPECT_EQ(str(k.guard.value()), k.want);
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(str(pairs[i].key.value()), pair_wants[i].first);
      EXPECT_EQ(str(pairs[i].value.value()), pair_wants[i].second);
    }
  }
}

// Keys of `count` items; generation g's value of item i names g and i.
std::string item_key(size_t i) { return fmt::format("item-{:05}", i); }
std::string item_value(uint64_t g, size_t i) {
  return fmt::format("g{}:{}:{}", g, i, std::string((g + i) % 11 == 0 ? 700 : (g * 5 + i) % 60, 'v'));
}

TEST(RangeGuards, ScansKeepTheirSnapshotWhileWritersReusePages) {
  auto db = DatabaseBuilder()
                .set_page_size(1024)
                .set_cache_size(uint64_t{1} << 17)
                .open_backend(std::make_unique<testing::MemoryBackend>(std::make_shared<testing::MemoryFile>()), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  constexpr size_t ITEMS = 1200;
  const uint64_t generations = 20 * test::test_scale();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> entries{0};
  std::mutex failure_mutex;
  std::string failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failure_mutex);
    if (failure.empty()) failure = std::move(what);
  };

  struct Handed {
    PairGuard pair;
    std::string key, value;
  };
  // Guards the readers hand over, released by another thread than the one that took them.
  std::mutex handed_mutex;
  std::condition_variable handed_ready;
  std::deque<Handed> handed;
  bool readers_done = false;
  std::thread dropper([&] {
    std::unique_lock lock(handed_mutex);
    for (;;) {
      handed_ready.wait(lock, [&] { return readers_done || !handed.empty(); });
      if (handed.empty()) return;
      Handed h = std::move(handed.front());
      handed.pop_front();
      lock.unlock();
      if (str(h.pair.key.value()) != h.key || str(h.pair.value.value()) != h.value) fail("handed guard changed");
      lock.lock();
    }
  });

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Kept> held;
    while (!done.load()) {
      auto read = db->begin_read();
      if (!read) return fail("begin_read: " + read.error().to_string());
      auto table = read->open_table("items");
      if (!table) return fail("open_table: " + table.error().to_string());
      auto gen = table->get("gen");
      if (!gen || !*gen) return fail("no generation");
      const uint64_t g = std::stoull(str((**gen).value()));
      const size_t first = rng() % ITEMS;
      auto scan = table->range_from(item_key(first));
      std::optional<PairGuard> previous;
      for (size_t i = first; i < ITEMS; ++i) {
        auto next = scan.next();
        if (!next) return fail("range: " + next.error().to_string());
        if (!*next) return fail(fmt::format("generation {}: scan ended before item {}", g, i));
        const std::string want = item_value(g, i);
        if (str((**next).key.value()) != item_key(i) || str((**next).value.value()) != want) {
          return fail(fmt::format("generation {}: item {} wrong", g, i));
        }
        // The entry before stays readable after the step past it.
        if (previous && str(previous->value.value()) != item_value(g, i - 1)) {
          return fail(fmt::format("generation {}: item {} changed after the next step", g, i - 1));
        }
        entries.fetch_add(1);
        if (rng() % 40 == 0) held.push_back({(**next).value, want});
        if (rng() % 60 == 0) {
          std::lock_guard lock(handed_mutex);
          handed.push_back({**next, item_key(i), want});
          handed_ready.notify_one();
        }
        previous = std::move(**next);
        if (rng() % 300 == 0) break;
      }
      if (held.size() > 60) held.erase(held.begin(), held.begin() + 30);
    }
    for (const Kept& h : held) {
      if (str(h.guard.value()) != h.want) return fail("held value changed");
    }
  };
  {
    // The thread that releases handed guards stops after the readers, however they stop.
    struct StopDropper {
      std::mutex& handed_mutex;
      std::condition_variable& handed_ready;
      bool& readers_done;
      std::thread& dropper;
      ~StopDropper() {
        {
          std::lock_guard lock(handed_mutex);
          readers_done = true;
        }
        handed_ready.notify_all();
        dropper.join();
      }
    } stop_dropper{handed_mutex, handed_ready, readers_done, dropper};
    testing::commit_generations_beside_readers(
        *db, "items", generations,
        [&](auto& table, uint64_t g) {
          for (size_t i = 0; i < ITEMS; ++i) ASSERT_TRUE(table.insert(item_key(i), item_value(g, i)).has_value());
        },
        done, 4, test::test_seed(41), reader);
  }
  EXPECT_EQ(failure, "");
  EXPECT_GT(entries.load(), 0u);
}

}  // namespace
}  // namespace kelb
