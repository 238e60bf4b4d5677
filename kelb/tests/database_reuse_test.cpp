// Pages freed by later commits are reused while readers still hold older commits: the pages in
// use and the file stop growing over cycles of inserts and removals (with clean closes or unclean
// stops between them), and readers on other threads keep seeing whole commits while the writer
// reuses the pages behind them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using testing::drain;
using testing::Gen;
using testing::TABLE_NAMES;
using testing::to_string;

// Pages in use by the database as a write transaction sees it (the transaction is rolled back).
uint64_t allocated_pages(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return 0;
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value()) << stats.error().to_string();
  return stats ? stats->allocated_page_count : 0;
}

// The same data inserted and removed again and again, sometimes with a reader holding an older
// commit and across clean reopens: pages freed by the removals are reused, so neither the pages
// in use nor the file keeps growing.
class InsertRemoveCycles : public ::testing::TestWithParam<bool> {};

TEST_P(InsertRemoveCycles, ReusePages) {
  const bool unclean = GetParam();
  testing::TempDir dir;
  int repairs = 0;
  const auto path = dir / "cycles.db";
  const uint64_t cycles = 16 * test::test_scale();
  Gen gen(test::test_seed(77), 600);
  auto open = [&] {
    auto b = FileBackend::open(path, FileBackend::Options{.create = true});
    EXPECT_TRUE(b.has_value());
    return DatabaseBuilder()
        .set_page_size(1024)
        .set_repair_callback([&](RepairSession&) { ++repairs; })
        .open_backend(std::move(*b), true);
  };
  auto db = open();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  std::vector<std::pair<std::string, std::string>> data;
  for (uint64_t i = 0; i < 300; ++i) data.emplace_back(gen.key(i * 2), gen.value());

  std::vector<uint64_t> pages_after, file_after;
  for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::optional<ReadTransaction> reader;
    // Fill in a few commits; a reader sometimes pins the half-full state.
    for (size_t part = 0; part < 3; ++part) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(TABLE_NAMES[cycle % 2]);
        ASSERT_TRUE(table.has_value());
        for (size_t i = part; i < data.size(); i += 3) {
          auto r = table->insert(data[i].first, data[i].second);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
      if (part == 1 && cycle % 3 == 1) {
        auto read = db->begin_read();
        ASSERT_TRUE(read.has_value());
        reader.emplace(std::move(*read));
      }
    }
    // Empty it again, in two commits.
    for (size_t part = 0; part < 2; ++part) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(TABLE_NAMES[cycle % 2]);
        ASSERT_TRUE(table.has_value());
        for (size_t i = part; i < data.size(); i += 2) {
          auto r = table->remove(data[i].first);
          ASSERT_TRUE(r.has_value()) << r.error().to_string();
          ASSERT_TRUE(r->has_value());
        }
        if (part == 1) {
          ASSERT_EQ(table->len(), 0u);
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    if (reader) {
      auto t = reader->open_table(TABLE_NAMES[cycle % 2]);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->len(), 200u);
      reader.reset();
    }
    // Every fourth cycle the database is reopened while freed pages still wait for their
    // release: after a clean close, or after a stop that leaves the file as a killed process
    // would (then the open repairs).
    if (cycle % 4 == 3) {
      if (unclean) {
        auto copy = dir / ("copy" + std::to_string(cycle) + ".db");
        std::filesystem::copy_file(path, copy);
        Database::release_handle(std::move(*db));
        std::filesystem::remove(path);
        std::filesystem::rename(copy, path);
      } else {
        Database::release_handle(std::move(*db));
      }
      repairs = 0;
      db = open();
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      EXPECT_EQ(repairs > 0, unclean);
    }
    // One more commit lets the pages the reader held go back.
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      ASSERT_TRUE(txn->commit().has_value());
    }
    pages_after.push_back(allocated_pages(*db));
    file_after.push_back(std::filesystem::file_size(path));
  }
  std::string trail;
  for (size_t i = 0; i < pages_after.size(); ++i) {
    trail += std::to_string(pages_after[i]) + "/" + std::to_string(file_after[i]) + " ";
  }
  // Every cycle ends with the table empty: the pages in use come back to the same count, give or
  // take the engine's own tables.
  EXPECT_LE(*std::max_element(pages_after.begin(), pages_after.end()), pages_after.front() + 16)
      << "pages in use / file bytes per cycle: " << trail;
  // The file neither grows from one half of the run to the next nor after the clean reopens
  // (every fourth cycle).
  const size_t half = file_after.size() / 2;
  const uint64_t first_half = *std::max_element(file_after.begin(), file_after.begin() + half);
  const uint64_t second_half = *std::max_element(file_after.begin() + half, file_after.end());
  EXPECT_LE(second_half, first_half + first_half / 2) << "pages in use / file bytes per cycle: " << trail;
  std::vector<uint64_t> reopened;
  for (size_t i = 3; i < file_after.size(); i += 4) reopened.push_back(file_after[i]);
  EXPECT_LE(reopened.back(),
            *std::max_element(reopened.begin(), reopened.begin() + (reopened.size() + 1) / 2) + 16 * 1024)
      << "pages in use / file bytes per cycle: " << trail;
  std::printf("pages in use / file bytes per cycle: %s\n", trail.c_str());
}

INSTANTIATE_TEST_SUITE_P(DatabaseModel, InsertRemoveCycles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UncleanStops" : "CleanCloses";
                         });


// Generation g of the shared table: keys 0 .. count(g)-1, each value naming g and its key, plus
// "gen" holding g.
size_t generation_count(uint64_t g) { return 40 + (g * 37) % 90; }
std::string generation_key(size_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "item%05zu", i);
  return std::string(buf) + std::string(i % 5 == 0 ? 700 : i % 3, 'k');
}
std::string generation_value(uint64_t g, size_t i) {
  std::string v = "g" + std::to_string(g) + ":" + std::to_string(i) + ":";
  v.append((g + i) % 11 == 0 ? 2500 : (g + i) % 60, static_cast<char>('a' + (g + i) % 26));
  return v;
}

// One snapshot is one whole generation: the value of "gen", the length and every entry agree.
::testing::AssertionResult check_generation(const ReadOnlyTable& table) {
  auto gen = table.get("gen");
  if (!gen) return ::testing::AssertionFailure() << "get gen: " << gen.error().to_string();
  if (!gen->has_value()) return ::testing::AssertionFailure() << "no generation recorded";
  const uint64_t g = std::stoull(to_string((*gen)->value()));
  if (table.len() != generation_count(g) + 1) {
    return ::testing::AssertionFailure() << "generation " << g << ": len " << table.len();
  }
  auto range = table.range(OwnedBound::excluded(as_bytes("gen")), OwnedBound::unbounded());
  std::vector<std::pair<std::string, std::string>> got;
  auto drained = drain(range, got);
  if (!drained) return drained;
  if (got.size() != generation_count(g)) {
    return ::testing::AssertionFailure() << "generation " << g << ": " << got.size() << " items";
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].first != generation_key(i) || got[i].second != generation_value(g, i)) {
      return ::testing::AssertionFailure() << "generation " << g << ": item " << i << " is not of it";
    }
  }
  return ::testing::AssertionSuccess();
}

// Readers on other threads take snapshots while a writer replaces the whole table commit after
// commit: each snapshot stays one whole generation for as long as it is held, although the pages
// the writer frees are reused behind it.
TEST(DatabaseModel, ConcurrentReadersSeeWholeCommits) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto db = DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::MemoryBackend>(file), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  const uint64_t generations = 60 * test::test_scale();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> snapshots{0};
  std::mutex failure_mutex;
  std::string failure;

  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<ReadOnlyTable> held;
    while (!done.load()) {
      auto read = db->begin_read();
      if (!read) {
        std::lock_guard lock(failure_mutex);
        failure = "begin_read: " + read.error().to_string();
        return;
      }
      auto table = read->open_table("shared");
      if (!table) {
        std::lock_guard lock(failure_mutex);
        failure = "open_table: " + table.error().to_string();
        return;
      }
      auto r = check_generation(*table);
      if (r) {
        held.push_back(std::move(*table));
        // Check a snapshot again later, after the writer moved on.
        if (held.size() > 3 || rng() % 4 == 0) {
          size_t i = rng() % held.size();
          r = check_generation(held[i]);
          held.erase(held.begin() + static_cast<long>(i));
        }
      }
      if (!r) {
        std::lock_guard lock(failure_mutex);
        failure = r.message();
        return;
      }
      snapshots.fetch_add(1);
    }
    for (auto& t : held) {
      auto r = check_generation(t);
      if (!r) {
        std::lock_guard lock(failure_mutex);
        failure = std::string("at the end: ") + r.message();
      }
    }
  };
  testing::commit_generations_beside_readers(
      *db, "shared", generations,
      [](auto& table, uint64_t g) {
        for (size_t i = 0; i < generation_count(g); ++i) {
          ASSERT_TRUE(table.insert(generation_key(i), generation_value(g, i)).has_value());
        }
        for (size_t i = generation_count(g); i < generation_count(g - 1); ++i) {
          ASSERT_TRUE(table.remove(generation_key(i)).has_value());
        }
      },
      done, 3, test::test_seed(5), reader);
  EXPECT_EQ(failure, "");
  EXPECT_GT(snapshots.load(), 0u);
}

}  // namespace
}  // namespace kelb
