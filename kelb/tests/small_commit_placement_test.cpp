// Commits of a few keys, whose pages start in a stretch of free pages side by side
// (RegionAllocators::allocate): they reach the file in few runs of adjacent pages, and their file
// stops growing once it has the shape they give it; through inserts, overwrites, removals,
// aborts, readers held across commits and reopens every read gives what a model of the data
// holds and the integrity check finds every page whole; and a power cut at any write, length
// change or sync of such commits reopens at a durable commit with every page it names intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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

namespace kelb {
namespace {

using testing::Changes;
using testing::key_of;
using testing::length_of;
// Its small pages make a table of dozens of leaves from a thousand keys.
using testing::open_small;
using testing::passes_integrity_check;
using testing::read_all;
using testing::read_latest;
using testing::RecordingBackend;
using testing::TableModel;
using testing::WriteLog;
using testing::write_changes;

// A value of 20 to 69 bytes that differs with the step that wrote it.
std::string value_of(uint64_t n, uint64_t step) { return testing::step_value(n, step, 20, 50); }

// Commits of one key each into a table of two levels, adding new keys or overwriting keys in a
// file that is nearly full: their leaf, the table's branches and the catalogue's leaf start in a
// stretch of free pages side by side, where a new series took a lone hole or the lowest large
// block and the pages of a commit landed apart (2.8 to 3.2 runs of data pages a commit over seven
// seeds, against 1.4 to 1.6 now, for the new keys and for the overwrites alike). Once the
// overwrites have given the file its shape, a thousand more of them do not make it longer.
TEST(SmallCommitPlacement, OneKeyCommitsWriteTheirPagesSideBySideAndTheFileStopsGrowing) {
  struct Case {
    const char* name;
    bool new_keys;
    uint64_t keys;  // in the table at the start
  };
  const Case cases[] = {{"new keys", true, 800}, {"overwrites", false, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t KEYS = c.keys;
    auto file = std::make_shared<testing::MemoryFile>();
    auto log = std::make_shared<WriteLog>();
    auto opened = open_small(std::make_unique<RecordingBackend>(std::make_unique<testing::MemoryBackend>(file), log),
                             true);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    Database db = std::move(*opened);
    Changes load;
    for (uint64_t n = 0; n < KEYS; ++n) load.emplace_back(key_of(2 * n), value_of(2 * n, 0));
    ASSERT_TRUE(write_changes(db, load, false).has_value());
    std::mt19937_64 rng(test::test_seed(71));
    auto one_key = [&](uint64_t step) {
      const uint64_t n = 2 * (rng() % KEYS) + (c.new_keys ? 1 : 0);
      return Changes{{key_of(n), value_of(n, step)}};
    };
    for (uint64_t step = 1; step <= 100; ++step) ASSERT_TRUE(write_changes(db, one_key(step), false).has_value());
    size_t runs = 0;
    constexpr uint64_t COUNTED = 300;
    for (uint64_t step = 101; step <= 100 + COUNTED; ++step) {
      const size_t from = log->size();
      ASSERT_TRUE(write_changes(db, one_key(step), false).has_value());
      runs += log->data_runs(from, log->size());
    }
    const double per_commit = double(runs) / COUNTED;
    EXPECT_LE(per_commit, 2.0);
    RecordProperty(std::string("runs_") + (c.new_keys ? "new_keys" : "overwrites"), std::to_string(per_commit));
    if (c.new_keys) continue;
    const uint64_t settled = length_of(*file);
    for (uint64_t step = 1000; step < 2000; ++step) ASSERT_TRUE(write_changes(db, one_key(step), false).has_value());
    EXPECT_EQ(length_of(*file), settled) << "the file grew under overwrites";
    EXPECT_TRUE(passes_integrity_check(db));
  }
}

// Random transactions of one to three changes (inserts of new keys, overwrites, removals), most
// committed, some aborted, synced in place or in the background; readers are taken and kept
// across later commits, and the file is closed and opened again now and then. Every read matches
// the model, held readers keep what they saw, and the integrity check finds every page whole.
TEST(SmallCommitPlacement, RandomSmallCommitsMatchAModelAndPassTheIntegrityCheck) {
  std::mt19937_64 rng(test::test_seed(73));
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
    Changes first;
    for (uint64_t n = 0; n < 1500; n += 2) first.emplace_back(key_of(n), value_of(n, 0));
    ASSERT_TRUE(write_changes(*db, first, false).has_value());
    for (auto& [k, v] : first) model[k] = *v;
  }
  struct Held {
    ReadTransaction read;
    TableModel seen;
  };
  std::vector<Held> held;
  const int steps = 400 * static_cast<int>(test::test_scale());
  for (int step = 1; step <= steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    TableModel next = model;
    Changes changes;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      const uint64_t n = rng() % 1500;
      if (rng() % 4 == 0) {
        changes.emplace_back(key_of(n), std::nullopt);
        next.erase(key_of(n));
      } else {
        changes.emplace_back(key_of(n), value_of(n, static_cast<uint64_t>(step)));
        next[key_of(n)] = *changes.back().second;
      }
    }
    const bool abort = rng() % 6 == 0;
    ASSERT_TRUE(write_changes(*db, changes, rng() % 2 == 0, abort).has_value());
    if (!abort) model = std::move(next);
    TableModel got;
    ASSERT_TRUE(read_latest(*db, got));
    ASSERT_EQ(got, model);
    if (rng() % 5 == 0) {
      auto read = db->begin_read();
      ASSERT_TRUE(read.has_value());
      held.push_back(Held{std::move(*read), model});
    }
    if (!held.empty() && (held.size() > 4 || rng() % 6 == 0)) {
      ASSERT_TRUE(read_all(held.front().read, got));
      ASSERT_EQ(got, held.front().seen);
      held.erase(held.begin());
    }
    if (step % 50 == 0) {
      held.clear();
      EXPECT_TRUE(passes_integrity_check(*db));
    }
    if (step % 120 == 0) {
      held.clear();
      reopen(false);
      ASSERT_TRUE(read_latest(*db, got));
      ASSERT_EQ(got, model);
    }
  }
}

// Commit b changes one or two keys: an overwrite, and every other commit a new key.
Changes commit_changes(int b) {
  Changes changes;
  const uint64_t n = (uint64_t(b) * 389 + 17) % 1000 * 2;
  changes.emplace_back(key_of(n), value_of(n, 100 + static_cast<uint64_t>(b)));
  if (b % 2 == 1) changes.emplace_back(key_of(n + 1), value_of(n + 1, 100 + static_cast<uint64_t>(b)));
  return changes;
}

constexpr int CUT_COMMITS = 6;

// The model after the base load and the first `n` commits.
TableModel model_after(int n) {
  TableModel model;
  for (uint64_t k = 0; k < 2000; k += 2) model[key_of(k)] = value_of(k, 0);
  for (int b = 0; b < n; ++b) {
    for (const auto& [k, v] : commit_changes(b)) model[k] = *v;
  }
  return model;
}

// A power cut at every write, length change and sync of six such commits, synced in place or in
// the background: the reopened file holds the data of a commit at least as late as the last one
// known durable and no later than the one under way, and the integrity check finds every page it
// names whole, which it would not if a page the last durable commit names had been reused.
class SmallCommitCut : public ::testing::TestWithParam<bool> {};

TEST_P(SmallCommitCut, PowerCutAtEveryCallReopensAtADurableCommit) {
  const bool in_background = GetParam();
  std::vector<uint8_t> image;
  {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto db = open_small(std::make_unique<testing::PowerLossBackend>(disk), true);
    ASSERT_TRUE(db.has_value());
    Changes base;
    for (uint64_t n = 0; n < 2000; n += 2) base.emplace_back(key_of(n), value_of(n, 0));
    ASSERT_TRUE(write_changes(*db, base, false).has_value());
    // A few small commits first, so that the file holds the free pages such commits give back.
    // The count of runs the series before placed is not stored in the file: after the reopen
    // below, the first commit cut has none to go by and keeps to the old rules, and only the
    // commits after it (1 to 5), each following a small commit of the same process, can start in
    // a stretch.
    for (int b = 0; b < 4; ++b) {
      Changes warm = {{key_of(2 * uint64_t(b)), value_of(2 * uint64_t(b), 0)}};
      ASSERT_TRUE(write_changes(*db, warm, false).has_value());
    }
    Database::release_handle(std::move(*db));
    image = disk->current_image();
  }

  const testing::CommitWrite write = [](Database& db, int b, bool background) {
    return write_changes(db, commit_changes(b), background).has_value();
  };
  std::vector<TableModel> models;
  for (int n = 0; n <= CUT_COMMITS; ++n) models.push_back(model_after(n));
  testing::CutRun whole = testing::run_cut(image, CUT_COMMITS, in_background, std::nullopt, 0, write);
  ASSERT_EQ(whole.committed, CUT_COMMITS);
  testing::check_every_cut(image, in_background, whole.ticks, models, write);
}

INSTANTIATE_TEST_SUITE_P(Commits, SmallCommitCut, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InBackground" : "InPlace"); });

}  // namespace
}  // namespace kelb
