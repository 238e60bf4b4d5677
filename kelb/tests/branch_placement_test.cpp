// Commits of scattered changes large enough that their branches are placed apart from their
// leaves (RegionAllocators::allocate): through inserts, overwrites, removals, aborts, readers held
// across commits and reopens every read gives what a model of the data holds and the integrity
// check finds every page whole; such commits write their branches side by side; a file emptied
// by a large delete still shrinks; and a power cut at any write, length change or sync of such
// commits reopens at a durable commit with every page it names intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/placement_bed.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/test_scale.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"

namespace kelb {
namespace {

using testing::key_of;
using testing::length_of;
// Its small pages make a tree of three levels with dozens of branches from a few thousand keys.
using testing::open_small;
using testing::PAGE;
using testing::passes_integrity_check;
using testing::read_all;
using testing::read_latest;
using testing::RecordingBackend;
using testing::runs_of;
using testing::TABLE;
using testing::TableModel;
using testing::WriteLog;
using testing::write_changes;

// A value of 20 to 119 bytes that differs with the step that wrote it.
std::string value_of(uint64_t n, uint64_t step) { return testing::step_value(n, step, 20, 100); }

// Random transactions over keys spread through a tree of three levels, each changing 20 to 100
// keys (most of them in leaves of their own, so that most commits place far more than
// BRANCHES_APART_AFTER runs), committed or aborted; readers are taken and kept across later
// commits, and the file is closed and opened again now and then.
TEST(BranchPlacement, RandomCommitsMatchAModelAndPassTheIntegrityCheck) {
  std::mt19937_64 rng(test::test_seed(57));
  auto file = std::make_shared<testing::MemoryFile>();
  std::optional<Database> db;
  auto reopen = [&](bool create) {
    db.reset();
    auto opened = open_small(std::make_unique<testing::MemoryBackend>(file), create);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
  };
  reopen(true);
  ASSERT_TRUE(db.has_value());
  TableModel model;
  {
    std::vector<std::pair<std::string, std::optional<std::string>>> first;
    for (uint64_t n = 0; n < 6000; n += 2) first.emplace_back(key_of(n), value_of(n, 0));
    ASSERT_TRUE(write_changes(*db, first, false).has_value());
    for (auto& [k, v] : first) model[k] = *v;
  }
  struct Held {
    ReadTransaction read;
    TableModel seen;
  };
  std::vector<Held> held;
  uint64_t max_length = 0;
  uint64_t last_length = length_of(*file);
  uint64_t peak_allocated = 0;
  const int steps = 80 * static_cast<int>(test::test_scale());
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    TableModel next = model;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    const int count = 20 + static_cast<int>(rng() % 81);
    for (int i = 0; i < count; ++i) {
      const uint64_t n = rng() % 6000;
      if (rng() % 4 == 0) {
        changes.emplace_back(key_of(n), std::nullopt);
        next.erase(key_of(n));
      } else {
        changes.emplace_back(key_of(n), value_of(n, static_cast<uint64_t>(step)));
        next[key_of(n)] = *changes.back().second;
      }
    }
    if (rng() % 5 == 0) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table(TABLE);
        ASSERT_TRUE(table.has_value());
        for (const auto& [k, v] : changes) {
          if (v) {
            ASSERT_TRUE(table->insert(k, *v).has_value());
          } else {
            ASSERT_TRUE(table->remove(k).has_value());
          }
        }
      }
      ASSERT_TRUE(txn->abort().has_value());
    } else {
      ASSERT_TRUE(write_changes(*db, changes, rng() % 2 == 0).has_value());
      model = std::move(next);
    }
    TableModel got;
    ASSERT_TRUE(read_latest(*db, got));
    ASSERT_EQ(got, model);
    if (rng() % 3 == 0) {
      auto read = db->begin_read();
      ASSERT_TRUE(read.has_value());
      held.push_back(Held{std::move(*read), model});
    }
    // A held reader still sees the commit it began on, whatever was committed after it.
    if (!held.empty() && (held.size() > 3 || rng() % 4 == 0)) {
      ASSERT_TRUE(read_all(held.front().read, got));
      ASSERT_EQ(got, held.front().seen);
      held.erase(held.begin());
    }
    // The file grows only when no page of it is free: a commit that made it longer leaves at
    // least nine in ten of the earlier length in use (the rest: pages of its own that it gave
    // back, and the pages it freed of the commit before it once that was no longer read).
    const uint64_t length = length_of(*file);
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      auto stats = txn->stats();
      ASSERT_TRUE(stats.has_value());
      if (length > last_length) {
        EXPECT_GE(stats->allocated_page_count * PAGE * 10, last_length * 9) << "the file grew with room left";
      }
      peak_allocated = std::max<uint64_t>(peak_allocated, stats->allocated_page_count);
      ASSERT_TRUE(txn->abort().has_value());
    }
    last_length = length;
    max_length = std::max(max_length, length);
    if (step % 10 == 0) {
      held.clear();
      EXPECT_TRUE(passes_integrity_check(*db));
    }
    if (step % 25 == 0) {
      held.clear();
      reopen(false);
      ASSERT_TRUE(read_latest(*db, got));
      ASSERT_EQ(got, model);
    }
  }
  // The live data stays near 3,000 keys of about 80 bytes: the pages its commits stop using are
  // used again, and growth, which at most doubles the file, never took it past twice the most
  // pages in use.
  EXPECT_LE(max_length, 2 * peak_allocated * PAGE);
  RecordProperty("max_length", std::to_string(max_length));
  RecordProperty("peak_allocated", std::to_string(peak_allocated));
}

// A load of 40,000 keys of 100 bytes in key order in commits of 400, of which the upper nine in
// ten are then removed in commits of 400 keys from all over that range, and 40 commits of 60
// updates of the keys left after it: the file ends well below its loaded length without a
// compaction. Once half of the file is free, the branch series keeps below its middle and its
// free end, which grows until a commit cuts it. (A series from the top of the free space put a
// branch on the file's last page at every commit, and the file grew to twice its loaded length:
// 16,844,800 bytes against 8,422,400.)
TEST(BranchPlacement, TheFileShrinksAfterALargeDeleteInScatteredCommits) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto opened = open_small(std::make_unique<testing::MemoryBackend>(file), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database db = std::move(*opened);
  constexpr uint64_t KEYS = 40000;
  constexpr uint64_t KEPT = KEYS / 10;
  constexpr size_t COMMIT_KEYS = 400;
  std::mt19937_64 rng(test::test_seed(61));
  auto value = [](uint64_t n, uint64_t step) { return std::string(100, static_cast<char>('a' + (n + step) % 26)); };
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (uint64_t n = 0; n < KEYS; n += COMMIT_KEYS) {
    changes.clear();
    for (uint64_t k = n; k < n + COMMIT_KEYS; ++k) changes.emplace_back(key_of(k), value(k, 0));
    ASSERT_TRUE(write_changes(db, changes, false).has_value());
  }
  const uint64_t loaded = length_of(*file);
  std::vector<uint64_t> doomed(KEYS - KEPT);
  std::iota(doomed.begin(), doomed.end(), KEPT);
  std::shuffle(doomed.begin(), doomed.end(), rng);
  for (size_t i = 0; i < doomed.size(); i += COMMIT_KEYS) {
    changes.clear();
    for (size_t j = i; j < i + COMMIT_KEYS; ++j) changes.emplace_back(key_of(doomed[j]), std::nullopt);
    ASSERT_TRUE(write_changes(db, changes, false).has_value());
  }
  const uint64_t deleted = length_of(*file);
  TableModel model;
  for (uint64_t n = 0; n < KEPT; ++n) model[key_of(n)] = value(n, 0);
  for (uint64_t step = 1; step <= 40; ++step) {
    changes.clear();
    for (int j = 0; j < 60; ++j) {
      const uint64_t n = rng() % KEPT;
      changes.emplace_back(key_of(n), value(n, step));
      model[key_of(n)] = value(n, step);
    }
    ASSERT_TRUE(write_changes(db, changes, false).has_value());
  }
  const uint64_t updated = length_of(*file);
  RecordProperty("loaded", std::to_string(loaded));
  RecordProperty("deleted", std::to_string(deleted));
  RecordProperty("updated", std::to_string(updated));
  // With one series for every page the file came to between an eighth and two fifths of its
  // loaded length, depending on the order of the removals.
  EXPECT_LE(updated * 2, loaded);
  TableModel got;
  ASSERT_TRUE(read_latest(db, got));
  EXPECT_EQ(got, model);
  EXPECT_TRUE(passes_integrity_check(db));
}

// Batch b overwrites 60 keys all over the tree, adds 20 and removes 10: each commit places
// dozens of leaves and branches, and frees pages the commit before it names.
std::vector<std::pair<std::string, std::optional<std::string>>> batch_changes(int b) {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::mt19937_64 rng(1000 + static_cast<uint64_t>(b));
  for (int i = 0; i < 60; ++i) {
    const uint64_t n = rng() % 3000 * 2;
    changes.emplace_back(key_of(n), value_of(n, 100 + static_cast<uint64_t>(b)));
  }
  for (int i = 0; i < 20; ++i) {
    const uint64_t n = rng() % 3000 * 2 + 1;
    changes.emplace_back(key_of(n), value_of(n, 100 + static_cast<uint64_t>(b)));
  }
  for (int i = 0; i < 10; ++i) changes.emplace_back(key_of(rng() % 3000 * 2), std::nullopt);
  return changes;
}

constexpr int CUT_BATCHES = 3;

// The model after the base load and the first `n` batches.
TableModel model_after(int n) {
  TableModel model;
  for (uint64_t k = 0; k < 6000; k += 2) model[key_of(k)] = value_of(k, 0);
  for (int b = 0; b < n; ++b) {
    for (const auto& [k, v] : batch_changes(b)) {
      if (v) {
        model[k] = *v;
      } else {
        model.erase(k);
      }
    }
  }
  return model;
}

// A power cut at every write, length change and sync of three such commits, synced in place or
// in the background: the reopened file holds the data of a commit at least as late as the last
// one known durable and no later than the one under way, and the integrity check finds every page
// it names whole, which it would not if a page the last durable commit names had been reused.
class BranchPlacementCut : public ::testing::TestWithParam<bool> {};

TEST_P(BranchPlacementCut, PowerCutAtEveryCallReopensAtADurableCommit) {
  const bool in_background = GetParam();
  std::vector<uint8_t> image;
  {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(disk), true);
    ASSERT_TRUE(db.has_value());
    std::vector<std::pair<std::string, std::optional<std::string>>> base;
    for (uint64_t n = 0; n < 6000; n += 2) base.emplace_back(key_of(n), value_of(n, 0));
    ASSERT_TRUE(write_changes(*db, base, false).has_value());
    Database::release_handle(std::move(*db));
    image = disk->current_image();
  }

  // Uncut, each commit writes its branches side by side: in one series with the leaves, nearly
  // every branch was a run of its own.
  auto log = std::make_shared<WriteLog>();
  std::vector<std::vector<uint64_t>> branches_per_commit;
  const testing::CommitWrite write = [](Database& db, int b, bool background) {
    return write_changes(db, batch_changes(b), background).has_value();
  };
  const testing::CommitWrite write_and_note = [&](Database& db, int b, bool background) {
    const size_t logged = log->size();
    if (!write(db, b, background)) return false;
    branches_per_commit.push_back(log->branches(logged, log->size()));
    return true;
  };
  std::vector<TableModel> models;
  for (int n = 0; n <= CUT_BATCHES; ++n) models.push_back(model_after(n));
  testing::CutRun whole =
      testing::run_cut(image, CUT_BATCHES, in_background, std::nullopt, 0, write_and_note,
                       [&](std::unique_ptr<StorageBackend> inner) -> std::unique_ptr<StorageBackend> {
                         return std::make_unique<RecordingBackend>(std::move(inner), log);
                       });
  ASSERT_EQ(whole.committed, CUT_BATCHES);
  for (const std::vector<uint64_t>& branches : branches_per_commit) {
    ASSERT_GE(branches.size(), 8u) << "a commit too small to place its branches apart";
    EXPECT_LE(runs_of(branches) * 2, branches.size()) << "branches written apart from each other";
    RecordProperty("branch_runs", std::to_string(runs_of(branches)) + " of " + std::to_string(branches.size()));
  }
  testing::check_every_cut(image, in_background, whole.ticks, models, write);
}

INSTANTIATE_TEST_SUITE_P(Commits, BranchPlacementCut, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InBackground" : "InPlace"); });

}  // namespace
}  // namespace kelb
