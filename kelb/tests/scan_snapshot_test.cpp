// Range scans of read transactions against their snapshots: forward through a table's ranges
// (whose steps inside one leaf take the inline way) and backward and from both ends through a
// range over the same root, with bounds of every kind, while a writer commits generation after
// generation that changes every value and adds and removes keys, and relocation passes move
// pages down, in a cache smaller than the tree so that pages are evicted, read again and their
// blocks reused. Every scan gives exactly its snapshot's entries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"
#include "support/test_scale.hpp"

namespace kelb {
namespace {

std::string str(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string item_key(size_t i) { return fmt::format("item-{:05}-{}", i * 7919 % 10007, std::string(i % 5, 'k')); }
// Present in generation g unless every fifth by a shift of g; some values span pages.
bool present(uint64_t g, size_t i) { return (i + g) % 5 != 0; }
std::string item_value(uint64_t g, size_t i) {
  return fmt::format("g{}:{}:{}", g, i, std::string((g + i) % 17 == 0 ? 900 : (g * 3 + i) % 60, 'v'));
}

struct Case {
  uint64_t page_size;
  size_t items;
  uint64_t cache;
};

class ScanSnapshot : public ::testing::TestWithParam<Case> {};

TEST_P(ScanSnapshot, ScansGiveTheirSnapshotWhileWritersAndRelocationRun) {
  const Case c = GetParam();
  auto db = DatabaseBuilder()
                .set_page_size(c.page_size)
                .set_cache_size(c.cache)
                .open_backend(std::make_unique<testing::MemoryBackend>(std::make_shared<testing::MemoryFile>()), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // Every key in key order, with its item number ("gen" lies among them by its own bytes).
  std::map<std::string, size_t> order;
  for (size_t i = 0; i < c.items; ++i) order.emplace(item_key(i), i);
  const uint64_t generations = 12 * test::test_scale();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> scans{0};
  std::atomic<uint64_t> relocations{0};
  // The entries of the forward scans and how many of them came from the inline step.
  std::atomic<uint64_t> forward_entries{0};
  std::atomic<uint64_t> inline_entries{0};
  std::mutex failure_mutex;
  std::string failure;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failure_mutex);
    if (failure.empty()) failure = std::move(what);
  };

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!done.load()) {
      auto read = db->begin_read();
      if (!read) return fail("begin_read: " + read.error().to_string());
      auto table = read->open_table("items");
      if (!table) return fail("open_table: " + table.error().to_string());
      auto gen = table->get("gen");
      if (!gen || !*gen) return fail("no generation");
      const uint64_t g = std::stoull(str((**gen).value()));
      // The snapshot's entries in key order.
      std::vector<std::pair<std::string, std::string>> want;
      for (const auto& [key, i] : order) {
        if (key > "gen" && (want.empty() || want.back().first < "gen")) want.emplace_back("gen", std::to_string(g));
        if (present(g, i)) want.emplace_back(key, item_value(g, i));
      }
      if (want.empty() || want.back().first < "gen") want.emplace_back("gen", std::to_string(g));
      for (int n = 0; n < 6; ++n) {
        // Bounds at keys of the table (stored or removed), or none.
        const auto pick = [&] { return item_key(rng() % c.items); };
        std::string lo = pick(), hi = pick();
        if (lo > hi) std::swap(lo, hi);
        const int kinds = static_cast<int>(rng() % 9);
        const auto bound = [](int kind, const std::string& key) {
          return kind == 0 ? OwnedBound::included(as_bytes(key))
                           : kind == 1 ? OwnedBound::excluded(as_bytes(key)) : OwnedBound::unbounded();
        };
        const int lo_kind = kinds % 3, hi_kind = kinds / 3;
        auto inside = [&](const std::string& key) {
          if (lo_kind == 0 && key < lo) return false;
          if (lo_kind == 1 && key <= lo) return false;
          if (hi_kind == 0 && key > hi) return false;
          if (hi_kind == 1 && key >= hi) return false;
          return true;
        };
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& e : want) {
          if (inside(e.first)) expected.push_back(e);
        }
        std::vector<std::pair<std::string, std::string>> got;
        const int way = static_cast<int>(rng() % 3);
        if (way == 0) {
          // Forward through the table's range.
          auto range = table->range(bound(lo_kind, lo), bound(hi_kind, hi));
          for (;;) {
            auto next = range.next();
            if (!next) return fail("range: " + next.error().to_string());
            if (!*next) break;
            got.emplace_back(str((**next).key.value()), str((**next).value.value()));
          }
          forward_entries.fetch_add(got.size());
          inline_entries.fetch_add(range.inline_steps());
        } else {
          // Backward, or from both ends in turn, over the same root through a source of the
          // transaction's pages; the transaction keeps the snapshot.
          auto source = std::make_shared<ReadPageSource>(detail::DatabaseInternals::page_manager(*db));
          auto tree = Btree::open(table->root(), TreeFormat::program_table(), READ_TRANSACTION_HINT, source);
          if (!tree) return fail("open: " + tree.error().to_string());
          auto it = range(*tree, bound(lo_kind, lo), bound(hi_kind, hi));
          std::vector<std::pair<std::string, std::string>> front, back;
          for (size_t step = 0;; ++step) {
            const bool from_back = way == 1 || step % 2 == 1;
            auto next = from_back ? it.next_back() : it.next();
            if (!next) return fail("range: " + next.error().to_string());
            if (!*next) break;
            (from_back ? back : front).emplace_back(str((**next).key.value()), str((**next).value.value()));
          }
          got = std::move(front);
          got.insert(got.end(), back.rbegin(), back.rend());
        }
        if (got != expected) {
          // The first entry that differs, or where the shorter of the two ends.
          size_t at = 0;
          while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
          auto shown = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
            return at < entries.size() ? fmt::format("{} = {}", entries[at].first, entries[at].second)
                                       : std::string("(none)");
          };
          return fail(fmt::format("generation {}: scan {} of [{} {}, {} {}] gave {} entries, want {}; entry {} is {}, "
                                  "want {}",
                                  g, way, lo_kind, lo, hi_kind, hi, got.size(), expected.size(), at, shown(got),
                                  shown(expected)));
        }
        scans.fetch_add(1);
      }
    }
  };
  auto write = [&](auto& table, uint64_t g) {
    for (size_t i = 0; i < c.items; ++i) {
      if (present(g, i)) {
        ASSERT_TRUE(table.insert(item_key(i), item_value(g, i)).has_value());
      } else {
        ASSERT_TRUE(table.remove(item_key(i)).has_value());
      }
    }
  };
  // After every other generation a relocation pass moves the highest pages down, and the places
  // it leaves go to the next commits.
  auto relocate = [&] {
    auto txn = detail::DatabaseInternals::begin_write(*db, nullptr, true);
    ASSERT_TRUE(txn.has_value());
    txn->settings().record_allocator_state = false;
    auto moved = compact_relocate_pass(*txn);
    ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
    if (*moved) {
      ASSERT_TRUE(txn->commit().has_value());
      relocations.fetch_add(1);
    } else {
      ASSERT_TRUE(txn->abort().has_value());
    }
  };
  testing::commit_generation(*db, "items", 1, [&](auto& table) { write(table, 1); });
  ASSERT_FALSE(HasFatalFailure());
  {
    // The readers are stopped and joined however the writer's loop ends.
    std::vector<std::thread> readers;
    struct JoinReaders {
      std::atomic<bool>& done;
      std::vector<std::thread>& readers;
      ~JoinReaders() {
        done.store(true);
        for (auto& t : readers) t.join();
      }
    } join_readers{done, readers};
    for (uint64_t t = 0; t < 4; ++t) readers.emplace_back([&reader, s = test::test_seed(47) + t] { reader(s); });
    for (uint64_t g = 2; g <= generations; ++g) {
      testing::commit_generation(*db, "items", g, [&](auto& table) { write(table, g); });
      ASSERT_FALSE(HasFatalFailure());
      if (g % 2 == 0) {
        ASSERT_NO_FATAL_FAILURE(relocate());
      }
    }
  }
  EXPECT_GT(relocations.load(), 0u);
  EXPECT_EQ(failure, "");
  EXPECT_GT(scans.load(), 0u);
  // Most entries of a forward scan lie after another of their leaf: the inline step gave them.
  // This measures that step only; the read source's table of kept branches, its probe runs,
  // growth and the order of its slots, is exercised by the walks of read_walk_test, which keep
  // far more branches than this test or the kept-branch test of tree_page_source_test do.
  ASSERT_GT(forward_entries.load(), 0u) << "no forward scan returned an entry";
  EXPECT_GT(2 * inline_entries.load(), forward_entries.load());
  EXPECT_LE(inline_entries.load(), forward_entries.load());
}

INSTANTIATE_TEST_SUITE_P(Trees, ScanSnapshot,
                         ::testing::Values(Case{512, 900, uint64_t{1} << 16}, Case{1024, 1500, uint64_t{1} << 17},
                                           Case{4096, 2500, uint64_t{1} << 18}),
                         [](const auto& info) {
                           return fmt::format("page{}_items{}", info.param.page_size, info.param.items);
                         });

}  // namespace
}  // namespace kelb
