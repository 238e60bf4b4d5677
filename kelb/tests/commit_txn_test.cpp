// Commits of write transactions that meet I/O errors: a failure before the commit is durable is
// reported and leaves the previous commit on disk; a failure after it (giving file space back)
// is an honest success. Either way the in-memory allocator state is discarded.
#include <gtest/gtest.h>

#include <string>

#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

using testing::FaultPlan;
using testing::TxnDb;
using testing::value_of;

void put(WriteTransaction& txn, std::string_view name, int from, int to, size_t value_size) {
  auto table = txn.open_table(name);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE(table->insert("k" + std::to_string(100000 + i), std::string(value_size, char('a' + i % 26))).has_value());
  }
}

// A database with one commit of 20 entries in "t", placed at the front of the file.
void first_commit(TxnDb& db) {
  auto txn = db.begin_write(true);
  put(txn, "t", 0, 20, 10);
  ASSERT_TRUE(txn.commit().has_value());
}

std::optional<std::string> committed_value(TxnDb& db, std::string_view key) {
  auto read = db.begin_read();
  auto table = read.open_table("t");
  EXPECT_TRUE(table.has_value());
  if (!table) return std::nullopt;
  return value_of(*table, key);
}

struct FailureCase {
  const char* name;
  FaultPlan::Op op;
};

class CommitFailsBeforeDurable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CommitFailsBeforeDurable, ReportsTheErrorAndKeepsThePreviousCommit) {
  TxnDb db;
  first_commit(db);
  const TransactionId previous = db.pm->latest_transaction_id().value();

  auto txn = db.begin_write();
  put(txn, "t", 0, 20, 30);
  db.faults->fail_nth(GetParam().op, 1, true);
  auto result = txn.commit();
  ASSERT_FALSE(result.has_value());
  const auto* storage = result.error().get_if<CommitError::Storage>();
  ASSERT_NE(storage, nullptr) << result.error().to_string();
  EXPECT_TRUE(storage->error.is<StorageError::Io>()) << storage->error.to_string();
  EXPECT_TRUE(db.pm->allocator_state_invalidated());
  EXPECT_EQ(db.pm->latest_transaction_id().value(), previous);

  // A reopened file holds the previous commit whole, or (when only the sync failed and the
  // writes reached the file) the new one whole; never a mixture.
  db.faults->clear();
  db.reopen();
  auto value = committed_value(db, "k100005");
  ASSERT_TRUE(value.has_value());
  if (GetParam().op == FaultPlan::Op::Write) {
    EXPECT_EQ(*value, std::string(10, 'f'));
  } else {
    EXPECT_TRUE(*value == std::string(10, 'f') || *value == std::string(30, 'f')) << *value;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CommitFailsBeforeDurable,
                         ::testing::Values(FailureCase{"write", FaultPlan::Op::Write},
                                           FailureCase{"sync", FaultPlan::Op::Sync}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommitFailsAfterDurable, AFailedShrinkIsReportedAsTheSuccessItIs) {
  TxnDb db;
  // A file with 600 free pages at its end, which the commits give back.
  const DatabaseLayout layout = db.pm->current_layout();
  ASSERT_TRUE(layout.trailing_region_layout().has_value());
  RegionLayout trailing = *layout.trailing_region_layout();
  trailing.num_pages += 600;
  const DatabaseLayout grown(layout.full_region_layout(), layout.full_region_count(), trailing);
  ASSERT_TRUE(db.pm->storage().resize(grown.len()).has_value());
  ASSERT_TRUE(db.pm->with_state([&](PageManagerState& s) { s.header.set_layout(grown); }).has_value());
  db.pm->reset_allocator_state();
  first_commit(db);

  auto txn = db.begin_write(true);
  txn.settings().shrink_policy = ShrinkPolicy::Maximum;
  put(txn, "t", 5, 6, 7);
  const TransactionId id = txn.transaction_id();
  db.faults->fail_nth(FaultPlan::Op::SetLen, 1, true);
  auto result = txn.commit();
  EXPECT_EQ(db.faults->set_len.failures.load(), 1u) << "the commit did not try to shrink the file";
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(db.pm->allocator_state_invalidated());
  EXPECT_EQ(db.pm->latest_transaction_id().value(), id);

  db.faults->clear();
  db.reopen();
  EXPECT_EQ(db.pm->latest_transaction_id().value(), id);
  EXPECT_EQ(committed_value(db, "k100005"), std::string(7, 'f'));
  EXPECT_EQ(committed_value(db, "k100006"), std::string(10, 'g'));
}

TEST(Commit, ATableStillOpenAtCommitIsRefusedRatherThanLost) {
  TxnDb db;
  first_commit(db);
  const TransactionId previous = db.pm->latest_transaction_id().value();
  auto txn = db.begin_write();
  auto table = txn.open_table("t");
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(table->insert("k100001", "lost?").has_value());
  auto result = txn.commit();
  ASSERT_FALSE(result.has_value());
  const auto* storage = result.error().get_if<CommitError::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_NE(storage->error.to_string().find("Table 't' opened at "), std::string::npos) << storage->error.to_string();
  EXPECT_FALSE(db.pm->allocator_state_invalidated());
  EXPECT_EQ(db.pm->latest_transaction_id().value(), previous);
}

}  // namespace
}  // namespace kelb
