// A database stays whole when the power is cut in the middle of a compaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_model.hpp"
#include "kelb/tests/support/power_loss_backend.hpp"
#include "kelb/tests/support/test_scale.hpp"

namespace kelb {
namespace {

using testing::check_read;
using testing::DbModel;
using testing::Gen;
using testing::TABLE_NAMES;
using testing::TableModel;
using testing::PowerCutDiskBackend;
using testing::PowerCutPlan;

// Compaction cut short by a power loss at every point of its run: the next open repairs or loads
// a state holding exactly the data, which the integrity check then finds consistent.
TEST(DatabaseModel, PowerCutDuringCompactionKeepsTheData) {
  Gen gen(test::test_seed(31), 800);
  DbModel model;
  std::vector<uint8_t> image;
  {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    auto db =
        DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::PowerLossBackend>(disk), true);
    ASSERT_TRUE(db.has_value());
    // Fill, then remove most of it in several commits, so the live pages are spread out.
    for (int round = 0; round < 6; ++round) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      for (const auto& name : {TABLE_NAMES[0], TABLE_NAMES[1]}) {
        auto table = txn->open_table(name);
        ASSERT_TRUE(table.has_value());
        TableModel& m = model[name];
        for (int i = 0; i < 80; ++i) {
          std::string k = gen.random_key();
          if (round >= 3 && !m.empty()) {
            k = std::next(m.begin(), static_cast<long>(gen.below(m.size())))->first;
            ASSERT_TRUE(table->remove(k).has_value());
            m.erase(k);
          } else {
            std::string v = gen.value();
            ASSERT_TRUE(table->insert(k, v).has_value());
            m[k] = v;
          }
        }
      }
      ASSERT_TRUE(txn->commit().has_value());
    }
    Database::release_handle(std::move(*db));
    image = disk->current_image();
  }

  auto run = [&](std::optional<uint64_t> cut_at, uint64_t seed, uint64_t& ticks) -> std::vector<uint8_t> {
    auto plan = std::make_shared<PowerCutPlan>();
    plan->disk = std::make_shared<testing::PowerLossDisk>(image);
    plan->seed = seed;
    auto db = DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<PowerCutDiskBackend>(plan), false);
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    if (!db) return {};
    plan->ticks = 0;
    plan->remaining = cut_at;
    auto compacted = compact(*db);
    if (!cut_at) {
      EXPECT_TRUE(compacted.has_value()) << compacted.error().to_string();
      if (compacted) {
        EXPECT_TRUE(*compacted) << "nothing moved: the test needs a spread-out file";
      }
    }
    ticks = plan->ticks;
    Database::release_handle(std::move(*db));
    return plan->image ? *plan->image : plan->disk->current_image();
  };

  uint64_t total = 0;
  std::vector<uint8_t> whole = run(std::nullopt, 0, total);
  ASSERT_GT(total, 0u);
  std::printf("compaction made %llu storage calls\n", static_cast<unsigned long long>(total));
  EXPECT_LT(whole.size(), image.size()) << "compaction did not shrink the file";
  // Every storage call of the run is a cut point; each cut keeps a different random part of the
  // unsynced writes.
  for (uint64_t at = 0; at <= total; ++at) {
    for (uint64_t variant = 0; variant < test::test_scale(); ++variant) {
      SCOPED_TRACE("power cut at storage call " + std::to_string(at) + " of " + std::to_string(total));
      uint64_t ticks = 0;
      auto crashed = run(at, at * 7919 + variant * 104729 + 1, ticks);
      auto disk = std::make_shared<testing::PowerLossDisk>(crashed);
      auto db =
          DatabaseBuilder().set_page_size(1024).open_backend(std::make_unique<testing::PowerLossBackend>(disk), false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      {
        auto read = db->begin_read();
        ASSERT_TRUE(read.has_value());
        ASSERT_TRUE(check_read(*read, model, gen));
      }
      auto checked = check_integrity(*db);
      ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
      EXPECT_TRUE(*checked);
    }
  }
}

}  // namespace
}  // namespace kelb
