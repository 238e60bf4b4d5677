// Database compaction of the workspace store: the threshold test before any collection, the
// estimate's arithmetic on injected sizes and statistics, the sole-holder test, and real runs that
// shrink a file full of garbage while its live records stay exactly as they were.
#include "engine/compaction.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/daemon_state.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using test_support::message_of;
using test_support::StoreFixture;

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;


// An empty prefix lists all records. The ordered map makes two dumps comparable whatever order the
// listing uses. A failed listing is reported and gives an empty map, as ASSERT cannot be used in a
// function that returns a value.
std::map<std::string, std::string> dump(kelb::Database& db, std::string_view prefix = "") {
  std::map<std::string, std::string> out;
  auto list = list_records(db, prefix);
  EXPECT_TRUE(list.has_value());
  if (list) {
    for (auto& [k, v] : *list) out.emplace(k, v);
  }
  return out;
}

std::uint64_t file_size(StoreFixture& f) { return std::filesystem::file_size(f.dir.path() / "workspaces.kelb"); }

// `count` revisions with a payload of `payload` bytes each; "w/live" keeps every fourth chain.
void fill(StoreFixture& f, int count, std::size_t payload) {
  auto txn = f.db().begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    // The inner block ends the table handle's life before the transaction is committed.
    auto table = txn->open_table(RECORDS_TABLE);
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < count; ++i) {
      // No parent is set, so each revision is a chain of its own and stays live only if a
      // workspace points at it.
      Revision revision{.id = fmt::format("r{:06}", i), .repo = "r", .parent = std::nullopt, .base = "c",
                        .changes = {}, .message = std::string(payload, static_cast<char>('a' + i % 26)),
                        .timestamp = 1};
      std::string text;
      revision.write_json(text);
      ASSERT_TRUE(table->insert("v/" + revision.id, text).has_value());
      // Revisions 0, 4, 8 and so on become workspace heads. The other three quarters are garbage
      // for the collector.
      if (i % 4 == 0) {
        std::string ws;
        Workspace{.id = fmt::format("w{:06}", i), .repo = "r", .head = revision.id}.write_json(ws);
        ASSERT_TRUE(table->insert(fmt::format("w/w{:06}", i), ws).has_value());
      }
    }
  }
  ASSERT_TRUE(txn->commit().has_value());
}

TEST(CompactionEstimate, Arithmetic) {
  struct Case {
    const char* name;
    std::uint64_t size, pages, page_size, expected;
  };
  // The estimate is size minus allocated bytes minus a margin of 1 MiB plus 1 MiB per whole GiB of
  // size, and never below 0. For 3.5 GiB with 3 GiB allocated, 512 MiB are free and the margin is
  // 4 MiB, which leaves 508 MiB. In the saturation case 2^60 pages of 2^20 bytes would wrap to 0
  // in 64 bits and make the whole file look free.
  const Case cases[] = {
      {"3.5 GiB with 3 GiB allocated", 3 * GIB + GIB / 2, 3 * GIB / 4096, 4096, 508 * MIB},
      {"allocated above the size", GIB, GIB / 4096 + 1, 4096, 0},
      {"pages times page size saturates", 10 * GIB, std::uint64_t{1} << 60, 1 << 20, 0},
      {"free exactly the margin", 10 * MIB, 0, 4096, 9 * MIB},
      {"under one MiB free", MIB, 0, 4096, 0},
      {"one GiB adds a MiB of margin", GIB, 0, 4096, GIB - 2 * MIB},
      {"empty file", 0, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimate_reclaimable_bytes(c.size, c.pages, c.page_size), c.expected);
  }
}

TEST(CompactDatabase, SizeExactlyAtTheThresholdCollectsNothing) {
  StoreFixture f;
  fill(f, 40, 100);
  const std::uint64_t size = file_size(f);
  f.engine->config.compact_min_reclaim_bytes = size;
  const auto before = dump(f.db());
  auto result = compact_database(*f.engine);
  ASSERT_TRUE(result.has_value()) << message_of(result);
  // The whole object is compared, so an estimate member would fail the test: the run must end
  // before it computes one.
  EXPECT_EQ(*result, (nlohmann::json{{"compacted", false}, {"reason", "below_threshold"}, {"before_bytes", size},
                                     {"after_bytes", size}, {"reclaimed_bytes", 0}, {"threshold_bytes", size}}));
  EXPECT_EQ(dump(f.db()), before);  // the garbage is still there
}

TEST(CompactDatabase, OneByteAboveCollectsAndEstimates) {
  StoreFixture f;
  fill(f, 40, 100);
  const std::uint64_t size = file_size(f);
  // One byte under the file size is enough to pass the first test and start the collection. The
  // estimate that follows takes off its margin and falls short, so the run stops before
  // compacting.
  f.engine->config.compact_min_reclaim_bytes = size - 1;
  auto result = compact_database(*f.engine);
  ASSERT_TRUE(result.has_value()) << message_of(result);
  EXPECT_EQ((*result)["reason"], "below_threshold");
  EXPECT_EQ((*result)["before_bytes"], size);
  // Measured again, because the collection has written to the file since before_bytes was taken.
  EXPECT_EQ((*result)["after_bytes"], file_size(f));
  EXPECT_TRUE(result->contains("estimated_reclaimable_bytes"));
  EXPECT_FALSE(result->contains("integrity_checked"));
  // Of 40 revisions, the 10 with an index divisible by 4 are workspace heads.
  EXPECT_EQ(dump(f.db(), "v/").size(), 10u);  // collected: only the workspace heads remain
}

TEST(CompactDatabase, InjectedSizesDecideAgainstTheThreshold) {
  struct Case {
    const char* name;
    std::uint64_t threshold;
    const char* reason;
  };
  // The injected numbers give an estimate of 508 MiB, and it must exceed the threshold, not just
  // reach it. "compacted_or_already" is never returned; it selects the branch that accepts either
  // outcome, since the real file is tiny and may have nothing to move.
  const Case cases[] = {
      {"estimate equal to the threshold", 508 * MIB, "below_threshold"},
      {"estimate one byte above", 508 * MIB - 1, "compacted_or_already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    fill(f, 8, 10);
    f.engine->config.compact_min_reclaim_bytes = c.threshold;
    CompactionProbes probes = default_compaction_probes();
    probes.file_size = [](const std::filesystem::path&) -> Result<std::uint64_t> { return 3 * GIB + GIB / 2; };
    probes.stats = [](kelb::Database&) -> Result<kelb::DatabaseStats> {
      kelb::DatabaseStats stats;
      stats.allocated_page_count = 3 * GIB / 4096;
      stats.page_size = 4096;
      return stats;
    };
    auto result = compact_database(*f.engine, probes);
    ASSERT_TRUE(result.has_value()) << message_of(result);
    EXPECT_EQ((*result)["estimated_reclaimable_bytes"], 508 * MIB);
    // The size probe returns the same number before and after, so the difference is 0 whatever
    // happens to the real file.
    EXPECT_EQ((*result)["reclaimed_bytes"], 0);
    if (std::string(c.reason) == "below_threshold") {
      EXPECT_EQ((*result)["reason"], "below_threshold");
      EXPECT_FALSE(result->contains("integrity_checked"));
    } else {
      EXPECT_EQ((*result)["integrity_checked"], true);
      EXPECT_EQ((*result)["compacted"], (*result)["reason"] == "compacted");
    }
  }
}

TEST(CompactDatabase, AnotherHolderOfTheHandleDefers) {
  StoreFixture f;
  fill(f, 8, 10);
  f.engine->config.compact_min_reclaim_bytes = 0;
  // A second shared_ptr to the database means the engine is no longer its sole holder, which is
  // the condition under test.
  std::shared_ptr<kelb::Database> reader = f.engine->database;  // as a Git object view holds it
  const auto before = file_size(f);
  // Sizes that put the estimate far above the threshold, so only the holder test can refuse.
  CompactionProbes probes = default_compaction_probes();
  probes.file_size = [](const std::filesystem::path&) -> Result<std::uint64_t> { return GIB; };
  probes.stats = [](kelb::Database&) -> Result<kelb::DatabaseStats> {
    kelb::DatabaseStats stats;
    stats.page_size = 4096;
    return stats;
  };
  auto result = compact_database(*f.engine, probes);
  // The deferral is an error, not a result with a reason, and the file keeps its size.
  EXPECT_EQ(message_of(result), "database readers remain; compaction deferred");
  EXPECT_EQ(file_size(f), before);
}

TEST(CompactDatabase, RealRunOverGarbageShrinksTheFileAndKeepsTheLiveRecords) {
  StoreFixture f;
  // About 4 MB of messages, three quarters of it garbage, so the gain is well above the estimate's
  // margin.
  fill(f, 2000, 2000);
  // What is live: the workspaces and their heads.
  std::map<std::string, std::string> live;
  for (auto& [k, v] : dump(f.db())) {
    if (k.starts_with("w/")) live.emplace(k, v);
  }
  for (auto& [k, v] : dump(f.db(), "v/")) {
    // Skips "v/r", so "v/r000012" gives 12, which is divisible by 4 and therefore live.
    const int n = std::stoi(k.substr(3));
    if (n % 4 == 0) live.emplace(k, v);
  }
  const std::uint64_t before = file_size(f);
  // A quarter of the file size is below both the file size and the space the garbage frees, so the
  // run passes both threshold tests on real numbers.
  f.engine->config.compact_min_reclaim_bytes = before / 4;
  auto result = compact_database(*f.engine);
  ASSERT_TRUE(result.has_value()) << message_of(result);
  EXPECT_EQ((*result)["reason"], "compacted");
  EXPECT_EQ((*result)["compacted"], true);
  EXPECT_EQ((*result)["integrity_checked"], true);
  const std::uint64_t after = file_size(f);
  EXPECT_EQ((*result)["after_bytes"], after);
  EXPECT_EQ((*result)["before_bytes"], before);
  EXPECT_EQ((*result)["reclaimed_bytes"], before - after);
  EXPECT_LT(after, before / 2);
  // Compares the complete store, so a lost live record and a surviving piece of garbage would both
  // show up.
  EXPECT_EQ(dump(f.db()), live);

  // Nothing left to move: forced past the threshold, the run finds the file already compact.
  f.engine->config.compact_min_reclaim_bytes = 0;
  CompactionProbes probes = default_compaction_probes();
  // A threshold of 0 is not enough by itself, because an estimate of 0 does not exceed it. The
  // replaced statistics set only the page size and no allocated pages, which lifts the estimate,
  // while the file size stays real.
  probes.stats = [](kelb::Database&) -> Result<kelb::DatabaseStats> {
    kelb::DatabaseStats stats;
    stats.page_size = 4096;
    return stats;
  };
  auto again = compact_database(*f.engine, probes);
  ASSERT_TRUE(again.has_value()) << message_of(again);
  EXPECT_EQ((*again)["reason"], "already_compact");
  EXPECT_EQ((*again)["compacted"], false);
  EXPECT_EQ((*again)["integrity_checked"], true);
  EXPECT_EQ(dump(f.db()), live);
}

}  // namespace
}  // namespace trelm
