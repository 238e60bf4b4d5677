// Commits of about a hundred keys scattered over a table of three levels, one after another in a
// file that is nearly full: they write their branches side by side in few runs (in a free
// stretch of any alignment when no large block is left, and apart from the leaves from the
// first branch on when the transaction before was as large), while the file grows only with
// nearly every page in use and stays within a bound of the pages in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/placement_bed.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using testing::Changes;
using testing::key_of;
using testing::length_of;
using testing::open_small;
using testing::PAGE;
using testing::passes_integrity_check;
using testing::read_latest;
using testing::RecordingBackend;
using testing::runs_of;
using testing::TableModel;
using testing::WriteLog;
using testing::write_changes;

// A value of 60 to 99 bytes that differs with the step that wrote it: about eight to a leaf.
std::string value_of(uint64_t n, uint64_t step) { return testing::step_value(n, step, 60, 40); }

uint64_t allocated_pages(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return 0;
  auto stats = txn->stats();
  EXPECT_TRUE(stats.has_value());
  const uint64_t pages = stats ? stats->allocated_page_count : 0;
  EXPECT_TRUE(txn->abort().has_value());
  return pages;
}

// 12,000 keys, then commits of 100 changes each (three in four overwrite a key, the rest add a
// new one) at random places: each commit replaces about a hundred leaves and most of the
// branches. Over the last 40 of 120 such commits, the branches of a commit reach the file in a
// mean of at most 0.12 runs a branch (0.09 here; 0.22 when the series looked only for aligned
// blocks of sixteen and then took the highest lone pages, with 15 of the 40 commits above a
// quarter), and each commit writes them in at most a quarter as many runs as branches. The file
// grows only with nine in ten of its pages in use, and growth, which at most doubles it, keeps it
// within twice the pages in use.
TEST(ScatteredCommitPlacement, BranchesOfScatteredCommitsGoSideBySideAndTheFileStaysTight) {
  auto file = std::make_shared<testing::MemoryFile>();
  auto log = std::make_shared<WriteLog>();
  auto opened =
      open_small(std::make_unique<RecordingBackend>(std::make_unique<testing::MemoryBackend>(file), log), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database db = std::move(*opened);
  constexpr uint64_t KEYS = 12000;
  TableModel model;
  {
    Changes load;
    for (uint64_t n = 0; n < KEYS; ++n) load.emplace_back(key_of(4 * n), value_of(4 * n, 0));
    ASSERT_TRUE(write_changes(db, load, false).has_value());
    for (const auto& [k, v] : load) model[k] = *v;
  }
  std::mt19937_64 rng(test::test_seed(83));
  constexpr int COMMITS = 120;
  constexpr int COUNTED = 40;
  size_t branches = 0;
  size_t branch_runs = 0;
  uint64_t last_length = length_of(*file);
  for (int step = 1; step <= COMMITS; ++step) {
    SCOPED_TRACE("commit " + std::to_string(step));
    Changes changes;
    for (int i = 0; i < 100; ++i) {
      const uint64_t n = 4 * (rng() % KEYS) + (rng() % 4 == 0 ? 1 + rng() % 3 : 0);
      changes.emplace_back(key_of(n), value_of(n, static_cast<uint64_t>(step)));
      model[key_of(n)] = *changes.back().second;
    }
    const size_t from = log->size();
    ASSERT_TRUE(write_changes(db, changes, false).has_value());
    const uint64_t length = length_of(*file);
    if (length > last_length) {
      EXPECT_GE(allocated_pages(db) * PAGE * 10, last_length * 9) << "the file grew with room left";
    }
    last_length = length;
    if (step <= COMMITS - COUNTED) continue;
    const std::vector<uint64_t> written = log->branches(from, log->size());
    ASSERT_GE(written.size(), 40u) << "a commit that replaced few branches";
    EXPECT_LE(runs_of(written) * 4, written.size()) << "a commit wrote its branches apart";
    branches += written.size();
    branch_runs += runs_of(written);
  }
  const double share = double(branch_runs) / double(branches);
  RecordProperty("branch_runs_per_branch", std::to_string(share));
  EXPECT_LE(share, 0.12);
  EXPECT_LE(length_of(*file), 2 * allocated_pages(db) * PAGE);
  TableModel got;
  ASSERT_TRUE(read_latest(db, got));
  EXPECT_EQ(got, model);
  EXPECT_TRUE(passes_integrity_check(db));
}

}  // namespace
}  // namespace kelb
