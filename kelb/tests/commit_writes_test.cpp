// What a commit writes: a commit whose replaced pages no reader needs writes the pages of its own
// tree path and the header, leaves the engine's tables alone and frees the replaced pages once
// it is durable; when a reader still sees the commit before it, the pages are listed and freed
// by a later commit instead.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

using testing::TxnDb;
using testing::value_of;

std::string key_of(int i) { return "key" + std::to_string(100000 + i); }

void load(TxnDb& db, int keys, size_t value_size) {
  auto txn = db.begin_write();
  {
    auto table = txn.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < keys; ++i) ASSERT_TRUE(table->insert(key_of(i), std::string(value_size, 'a')).has_value());
  }
  ASSERT_TRUE(txn.commit().has_value());
}

// Commits one changed key; gives the transaction's id.
TransactionId put_one(TxnDb& db, int key, char fill, size_t value_size) {
  auto txn = db.begin_write();
  const TransactionId id = txn.transaction_id();
  {
    auto table = txn.open_table("t");
    EXPECT_TRUE(table.has_value());
    if (table) {
      EXPECT_TRUE(table->insert(key_of(key), std::string(value_size, fill)).has_value());
    }
  }
  EXPECT_TRUE(txn.commit().has_value());
  return id;
}

// Enough commits for the file to stop shrinking after the load.
void settle(TxnDb& db, size_t value_size) {
  for (int i = 0; i < 12; ++i) put_one(db, i, 'b', value_size);
}

// Pages on the path from the data catalogue's root to a leaf of the deepest table.
uint32_t tree_depth(TxnDb& db) {
  auto txn = db.begin_write();
  auto stats = txn.stats();
  EXPECT_TRUE(stats.has_value());
  EXPECT_TRUE(txn.abort().has_value());
  return stats ? stats->depth : 0;
}

TEST(OneKeyCommit, WritesItsTreePathAndTheHeaderAndNothingElse) {
  struct Case {
    const char* name;
    int keys;
    size_t value_size;
    uint32_t min_depth;
  };
  const std::vector<Case> cases = {
      {"one leaf", 5, 20, 2},
      {"two levels", 400, 100, 3},
      {"three levels", 6000, 400, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnDb db;
    load(db, c.keys, c.value_size);
    settle(db, c.value_size);
    const uint32_t depth = tree_depth(db);
    ASSERT_GE(depth, c.min_depth);

    for (int i = 0; i < 5; ++i) {
      const auto system_root = db.pm->latest_system_root();
      const uint64_t allocated = db.pm->count_allocated_pages();
      const uint64_t writes = db.file->counters.writes.load();
      const uint64_t syncs = db.file->counters.syncs.load();
      const TransactionId id = put_one(db, (i * 37) % c.keys, char('c' + i), c.value_size);
      EXPECT_EQ(db.file->counters.writes.load() - writes, depth + 1u) << "pages of the path plus the header";
      EXPECT_EQ(db.file->counters.syncs.load() - syncs, 1u);
      EXPECT_EQ(db.pm->latest_system_root(), system_root) << "the engine's tables were rewritten";
      // No second commit: the replaced pages went back to the allocator directly.
      EXPECT_EQ(db.pm->latest_transaction_id().value(), id);
      EXPECT_FALSE(db.pm->secondary_slot_is_latest());
      EXPECT_EQ(db.pm->count_allocated_pages(), allocated);
    }
    db.reopen();
    auto read = db.begin_read();
    auto table = read.open_table("t");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(value_of(*table, key_of((4 * 37) % c.keys)), std::string(c.value_size, 'g'));
  }
}

// A reader of the commit before keeps the replaced pages: they are listed by a second commit
// and reused only after the reader has gone.
TEST(OneKeyCommit, AReaderOfThePreviousCommitKeepsTheReplacedPages) {
  constexpr int KEYS = 400;
  TxnDb db;
  load(db, KEYS, 100);
  settle(db, 100);

  std::optional<ReadTransaction> reader = db.begin_read();
  auto opened = reader->open_table("t");
  ASSERT_TRUE(opened.has_value());
  std::optional<ReadOnlyTable> old_table = std::move(*opened);
  std::vector<std::optional<std::string>> old_values;
  for (int i = 0; i < KEYS; ++i) old_values.push_back(value_of(*old_table, key_of(i)));

  const TransactionId id = put_one(db, 7, 'x', 100);
  EXPECT_EQ(db.pm->latest_transaction_id().value(), id + 1) << "the replaced pages are listed by a second commit";
  EXPECT_TRUE(db.pm->secondary_slot_is_latest());
  // Commits spread over the tree: a page the reader still uses, if handed out again, would be
  // overwritten under it.
  for (int i = 0; i < 8; ++i) put_one(db, (i * 53 + 11) % KEYS, 'y', 100);
  for (int i = 0; i < KEYS; ++i) ASSERT_EQ(value_of(*old_table, key_of(i)), old_values[i]) << key_of(i);
  old_table.reset();
  reader.reset();

  // The next commit releases what was listed, the one after has nothing listed left.
  const uint64_t allocated = db.pm->count_allocated_pages();
  put_one(db, 20, 'z', 100);
  EXPECT_LT(db.pm->count_allocated_pages(), allocated);
  const TransactionId last = put_one(db, 21, 'z', 100);
  EXPECT_EQ(db.pm->latest_transaction_id().value(), last);
  auto txn = db.begin_write();
  auto waiting = txn.unreachable_tables_not_empty();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(*waiting);
}

}  // namespace
}  // namespace kelb
