// Write and read transactions over a page store in memory: commits seen by later transactions,
// tables opened twice, abort and release restoring the last commit and the file length, read
// transactions keeping their commit while a writer replaces everything, and the poisoned commit.
#include <gtest/gtest.h>

#include <string>

#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

using testing::TxnDb;
using testing::value_of;

// Key number and generation are both in the text, so a value from the wrong key or the wrong round
// is noticed: value_for(7, 1) starts with "value-1-7". The padding makes the tables spread over
// more pages.
std::string value_for(int i, int generation) { return "value-" + std::to_string(generation) + "-" + std::to_string(i) + std::string(60, 'x'); }
// Adding 100000 gives six digits to every number up to 899999, so keys sort by bytes in the order
// of their numbers: key100009 comes before key100010. The range tests count on this.
std::string key_for(int i) { return "key" + std::to_string(100000 + i); }

// The table as an optional handle, so that a test can release it early.
std::optional<Table> open(WriteTransaction& txn, std::string_view name) {
  auto table = txn.open_table(name);
  // An ASSERT returns without a value and does not compile in a function that returns one, hence
  // the EXPECT with an explicit nullopt after it.
  EXPECT_TRUE(table.has_value()) << table.error().to_string();
  if (!table) return std::nullopt;
  return std::move(*table);
}

// The handle is released on return, so the caller can open the table again or commit. A failed
// ASSERT leaves this function but not the calling test.
void fill(WriteTransaction& txn, std::string_view table_name, int count, int generation) {
  auto table = txn.open_table(table_name);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  for (int i = 0; i < count; ++i) {
    auto r = table->insert(key_for(i), value_for(i, generation));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
}

TEST(WriteTransaction, CommittedTablesAreSeenByLaterTransactions) {
  TxnDb db;
  {
    // The blocks end one transaction before the next begins. The write slot admits one writer, so
    // a second begin_write on this thread would otherwise wait for ever.
    auto txn = db.begin_write();
    fill(txn, "records_v1", 500, 1);
    auto other = open(txn, "other");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->insert("only", "one").has_value());
    other.reset();
    ASSERT_TRUE(txn.commit().has_value());
  }
  {
    auto read = db.begin_read();
    auto table = read.open_table("records_v1");
    ASSERT_TRUE(table.has_value()) << table.error().to_string();
    EXPECT_EQ(table->len(), 500u);
    // Samples both ends and the middle of the 500 keys.
    for (int i : {0, 1, 250, 499}) EXPECT_EQ(value_of(*table, key_for(i)), value_for(i, 1));
    auto other = read.open_table("other");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(value_of(*other, "only"), "one");
  }
  {
    // The next writer starts from the commit and sees it too.
    auto txn = db.begin_write();
    auto table = open(txn, "records_v1");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->len(), 500u);
    EXPECT_EQ(value_of(*table, key_for(42)), value_for(42, 1));
    ASSERT_TRUE(table->insert(key_for(42), "changed").has_value());
    table.reset();
    ASSERT_TRUE(txn.commit().has_value());
  }
  auto read = db.begin_read();
  auto table = read.open_table("records_v1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(value_of(*table, key_for(42)), "changed");
  EXPECT_EQ(value_of(*table, key_for(43)), value_for(43, 1));
}

TEST(WriteTransaction, SecondOpenNamesTheFirstOpenersLocation) {
  TxnDb db;
  auto txn = db.begin_write();
  // A known location passed by hand can be compared exactly with the one in the error.
  const Location first_site = Location::current();
  auto first_opened = txn.open_table("records_v1", first_site);
  ASSERT_TRUE(first_opened.has_value());
  // Held in an optional so that the handle can be released halfway through the test.
  std::optional<Table> first(std::move(*first_opened));
  ASSERT_TRUE(first->insert("a", "1").has_value());

  // Called without a location, so the error would differ from first_site if the second caller were
  // recorded in place of the first.
  auto second = txn.open_table("records_v1");
  ASSERT_FALSE(second.has_value());
  const auto* already = second.error().get_if<TableError::TableAlreadyOpen>();
  ASSERT_NE(already, nullptr) << second.error().to_string();
  EXPECT_EQ(already->table, "records_v1");
  EXPECT_EQ(already->location, first_site);
  EXPECT_EQ(second.error().to_string(), "Table 'records_v1' already opened at: " + first_site.to_string());

  // A third attempt from elsewhere still names the first opener, not the second.
  auto third = txn.open_table("records_v1");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().get_if<TableError::TableAlreadyOpen>()->location, first_site);

  // Another table opens meanwhile; once the first handle is released the table opens again
  // and shows the changes made through it.
  EXPECT_TRUE(txn.open_table("other").has_value());
  first.reset();
  auto again = txn.open_table("records_v1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->len(), 1u);
  EXPECT_EQ(value_of(*again, "a"), "1");
}

TEST(WriteTransaction, AbortRestoresTheLastCommitAndTheFileLength) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 50, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  // These baselines are taken after the commit, so they describe the state that the abort has to
  // bring back.
  const uint64_t length = db.file_length();
  const DatabaseLayout layout = db.pm->current_layout();
  const uint64_t allocated = db.pm->count_allocated_pages();

  auto txn = db.begin_write();
  // Replaces the 50 committed entries and adds 50 more, so the abort has both changed and new keys
  // to undo.
  fill(txn, "records_v1", 100, 2);
  {
    auto big = open(txn, "new_table");
    ASSERT_TRUE(big.has_value());
    // 600 values of 3000 bytes make 1800000 bytes, enough to make the file grow.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(big->insert(key_for(i), std::string(3000, 'b')).has_value());
  }
  // Without this growth the length checks after the abort would pass without proving anything.
  ASSERT_GT(db.pm->current_layout().len(), layout.len());
  ASSERT_TRUE(txn.abort().has_value());

  EXPECT_EQ(db.pm->current_layout().len(), layout.len());
  EXPECT_EQ(db.file_length(), length);
  EXPECT_EQ(db.pm->count_allocated_pages(), allocated);
  EXPECT_FALSE(db.pm->rollback_incomplete());

  auto read = db.begin_read();
  auto table = read.open_table("records_v1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 50u);
  // Key 7 was overwritten with generation 2 before the abort, so finding generation 1 shows that
  // the old value is back.
  EXPECT_EQ(value_of(*table, key_for(7)), value_for(7, 1));
  auto created = read.open_table("new_table");
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().is<TableError::TableDoesNotExist>());
}

// Leaving the block without a commit has to undo the work just as abort() does, with no caller
// there to receive an error.
TEST(WriteTransaction, ReleaseWithoutCommitRollsBackAndFreesTheSlot) {
  TxnDb db;
  const uint64_t allocated = db.pm->count_allocated_pages();
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 2000, 1);
  }
  EXPECT_EQ(db.pm->count_allocated_pages(), allocated);
  EXPECT_FALSE(db.tracker->is_write_active());
  auto txn = db.begin_write();  // would wait for ever if the slot were still taken
  auto table = txn.open_table("records_v1");
  ASSERT_TRUE(table.has_value());
  // A write transaction creates a missing table when opening it, so the rolled back table shows up
  // as empty and not as an error.
  EXPECT_TRUE(table->is_empty());
}

TEST(WriteTransaction, ReleasedTableAfterTheTransactionKeepsTheSlotUntilItGoes) {
  TxnDb db;
  std::optional<Table> table;
  {
    auto txn = db.begin_write();
    auto opened = txn.open_table("t");
    ASSERT_TRUE(opened.has_value());
    // Moves the handle out of the block, so that it outlives the transaction it came from.
    table.emplace(std::move(*opened));
  }
  // The transaction was rolled back; the handle still holds the write slot.
  EXPECT_TRUE(db.tracker->is_write_active());
  table.reset();
  EXPECT_FALSE(db.tracker->is_write_active());
}

TEST(WriteTransaction, PoisonedTransactionRefusesToCommit) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 10, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  const uint64_t length = db.file_length();
  const TransactionId committed = db.pm->latest_transaction_id().value();
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 300, 2);
    // Marks the transaction as failed. Its 300 inserts succeeded, so the refusal below comes from
    // this mark alone.
    txn.poison();
    auto result = txn.commit();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<CommitError::TransactionPoisoned>());
    EXPECT_EQ(result.error().to_string(), "Transaction was poisoned by a panic or a failed operation");
  }
  // Checked after the transaction object has gone, so whatever its destructor does is covered as
  // well: the last commit, the file length and the allocator state must be as before.
  EXPECT_EQ(db.pm->latest_transaction_id().value(), committed);
  EXPECT_EQ(db.file_length(), length);
  EXPECT_FALSE(db.pm->allocator_state_invalidated());
  auto read = db.begin_read();
  auto table = read.open_table("records_v1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 10u);
  EXPECT_EQ(value_of(*table, key_for(3)), value_for(3, 1));
}

TEST(ReadTransaction, KeepsItsCommitWhileAWriterReplacesEveryKey) {
  TxnDb db;
  constexpr int N = 400;
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", N, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Opened before the later writers, so it must go on seeing generation 1 through three more
  // commits.
  auto old_read = db.begin_read();
  auto old_table = old_read.open_table("records_v1");
  ASSERT_TRUE(old_table.has_value());

  // Several commits follow, not one, to give the store a chance to reuse old pages. A page taken
  // from this reader too early would show up as a wrong value below.
  for (int generation = 2; generation <= 4; ++generation) {
    auto txn = db.begin_write();
    fill(txn, "records_v1", N, generation);
    fill(txn, "added_later", 3, generation);
    ASSERT_TRUE(txn.commit().has_value());
  }

  for (int i = 0; i < N; ++i) ASSERT_EQ(value_of(*old_table, key_for(i)), value_for(i, 1)) << i;
  // A read table hands out its range directly, while range_from on a write table returns a result
  // that must be checked first.
  auto all = old_table->range_from("");
  int seen = 0;
  while (true) {
    auto next = all.next();
    ASSERT_TRUE(next.has_value());
    // Two layers: the outer result reports an error, and an empty inner value marks the end of the
    // range.
    if (!*next) break;
    // The running count doubles as the key number, because the keys come back in the order of
    // their numbers.
    EXPECT_EQ(testing::text((*next)->value.value()), value_for(seen, 1));
    ++seen;
  }
  EXPECT_EQ(seen, N);
  auto later = old_read.open_table("added_later");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is<TableError::TableDoesNotExist>());

  auto new_read = db.begin_read();
  auto new_table = new_read.open_table("records_v1");
  ASSERT_TRUE(new_table.has_value());
  EXPECT_EQ(value_of(*new_table, key_for(17)), value_for(17, 4));
}

TEST(ReadTransaction, AnIteratorOutlivingItsTransactionPinsTheCommit) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 100, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Declared outside the block so that the range outlives both the table and the transaction it
  // was made from.
  std::optional<TableRange> range;
  TransactionId pinned;
  {
    auto read = db.begin_read();
    pinned = read.transaction_id();
    auto table = read.open_table("records_v1");
    ASSERT_TRUE(table.has_value());
    // Starts at key 90 of 0 to 99, so ten entries are left to read after the transaction has
    // ended.
    range.emplace(table->range_from(key_for(90)));
  }
  // count() on the map tells whether the commit is present at all, 1 or 0, and not how many
  // references it has.
  EXPECT_EQ(db.tracker->snapshot().read_references.count(pinned), 1u);
  EXPECT_EQ(db.tracker->oldest_live_read(), pinned);
  {
    // Replaces every entry the range has yet to read, so a commit that was not pinned would show
    // generation 2 or damaged pages.
    auto txn = db.begin_write();
    fill(txn, "records_v1", 100, 2);
    ASSERT_TRUE(txn.commit().has_value());
  }
  int i = 90;
  while (true) {
    auto next = range->next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    EXPECT_EQ(testing::text((*next)->value.value()), value_for(i, 1));
    ++i;
  }
  // Ten steps from 90 end at 100, so the range neither stopped early nor ran past the last key.
  EXPECT_EQ(i, 100);
  // The range was the last holder of the read, so its release takes the pinned commit out of the
  // counts.
  range.reset();
  EXPECT_EQ(db.tracker->snapshot().read_references.count(pinned), 0u);
  // What stays is the engine's own hold of its non-durable commit that listed the pages the
  // reader kept; no reader is live.
  EXPECT_FALSE(db.tracker->has_live_reads());
}

// Opening for reading reports a missing table in both situations: before the test has committed
// anything, and when another table exists beside it.
TEST(ReadTransaction, MissingTablesAreNotCreated) {
  TxnDb db;
  {
    auto read = db.begin_read();
    auto table = read.open_table("records_v1");
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().to_string(), "Table 'records_v1' does not exist");
    EXPECT_EQ(read.debug_string(), "ReadTransaction");
  }
  {
    auto txn = db.begin_write();
    fill(txn, "present", 1, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  auto read = db.begin_read();
  EXPECT_TRUE(read.open_table("present").has_value());
  auto missing = read.open_table("records_v1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<TableError::TableDoesNotExist>());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

TEST(WriteTransactionStats, EmptyDatabaseCountsOnlyFreeSpace) {
  TxnDb db;
  auto txn = db.begin_write();
  auto stats = txn.stats();
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  EXPECT_EQ(stats->depth, 0u);
  EXPECT_EQ(stats->leaf_page_count, 0u);
  EXPECT_EQ(stats->branch_page_count, 0u);
  EXPECT_EQ(stats->stored_bytes, 0u);
  EXPECT_EQ(stats->overhead_bytes, 0u);
  EXPECT_EQ(stats->page_size, 4096u);
  // Guards the next check, which would hold trivially if both sides were 0.
  EXPECT_GT(db.pm->count_free_pages(), 0u);
  // Every free page counts in full as slack, so with no tables the slack is the number of free
  // pages times 4096.
  EXPECT_EQ(stats->slack_bytes, db.pm->count_free_pages() * 4096);
  EXPECT_EQ(stats->allocated_page_count, db.pm->count_allocated_pages());
}

TEST(WriteTransactionStats, CountsStagedRootsOfTablesClosedInTheTransaction) {
  TxnDb db;
  auto txn = db.begin_write();
  uint64_t table_bytes = 0;
  {
    auto table = txn.open_table("small");
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < 10; ++i) {
      // Keys k0 to k9 take 2 bytes each and the values grow from 20 to 29 bytes, so table_bytes
      // ends at 20 + 245 = 265.
      std::string key = "k" + std::to_string(i), value(20 + i, 'v');
      table_bytes += key.size() + value.size();
      ASSERT_TRUE(table->insert(key, value).has_value());
    }
  }
  // Measured on a definition without a root or entries; the exact sum below relies on the stored
  // definition having the same size.
  const uint64_t definition_bytes =
      StoredTableDefinition::new_program_table(TableType::Normal, std::nullopt, 0).to_bytes().size();
  auto small = txn.stats();
  ASSERT_TRUE(small.has_value()) << small.error().to_string();
  // One catalogue leaf above one table leaf; the catalogue holds the name and its definition.
  EXPECT_EQ(small->depth, 2u);
  EXPECT_EQ(small->leaf_page_count, 2u);
  EXPECT_EQ(small->branch_page_count, 0u);
  // Adds 265 bytes of entries, 5 bytes for the name "small" and the size of its definition.
  EXPECT_EQ(small->stored_bytes, table_bytes + std::string("small").size() + definition_bytes);

  {
    auto table = txn.open_table("small");
    ASSERT_TRUE(table.has_value());
    for (int i = 10; i < 2000; ++i) ASSERT_TRUE(table->insert("k" + std::to_string(i), std::string(50, 'w')).has_value());
  }
  auto big = txn.stats();
  ASSERT_TRUE(big.has_value());
  // The table has outgrown one leaf: a catalogue leaf, a table branch and the table leaves make
  // three levels.
  EXPECT_EQ(big->depth, 3u);
  // Keys and values come to 108635 bytes, which cannot fit in fewer than 27 pages of 4096, so 20
  // is a loose lower bound.
  EXPECT_GT(big->leaf_page_count, 20u);
  EXPECT_GE(big->branch_page_count, 1u);
  // The first ten values are shorter than 50 bytes, so the values alone make 99745. The 8890 bytes
  // of keys lift the total above 100000.
  EXPECT_GT(big->stored_bytes, 2000u * 50);
  // Every byte of every used page is stored, overhead or slack; the free pages are slack too.
  EXPECT_EQ(big->stored_bytes + big->overhead_bytes + big->slack_bytes,
            (big->leaf_page_count + big->branch_page_count) * 4096 + db.pm->count_free_pages() * 4096);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

TEST(WriteTransaction, RemovalsAreCommittedAndOlderReadersStillSeeTheEntries) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    fill(txn, "records_v1", 200, 1);
    ASSERT_TRUE(txn.commit().has_value());
  }
  // Pins the commit before the removals. Its table is opened only after they are committed, which
  // shows that the transaction holds the old state and not the table handle.
  auto before = db.begin_read();
  {
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("records_v1");
      ASSERT_TRUE(table.has_value());
      for (int i = 0; i < 200; i += 2) {
        auto removed = table->remove(key_for(i));
        ASSERT_TRUE(removed.has_value());
        // The outer result reports errors and the inner one holds the removed value. An absent key
        // is therefore no error but an empty inner value, as checked below.
        ASSERT_TRUE(removed->has_value());
        EXPECT_EQ(testing::text((*removed)->value()), value_for(i, 1));
      }
      auto absent = table->remove("no such key");
      ASSERT_TRUE(absent.has_value());
      EXPECT_FALSE(absent->has_value());
      // The 100 even keys are gone and the 100 odd ones remain; the failed removal did not lower
      // the length.
      EXPECT_EQ(table->len(), 100u);
    }
    ASSERT_TRUE(txn.commit().has_value());
  }
  auto after = db.begin_read();
  auto table = after.open_table("records_v1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 100u);
  EXPECT_EQ(value_of(*table, key_for(10)), std::nullopt);
  EXPECT_EQ(value_of(*table, key_for(11)), value_for(11, 1));

  auto old_table = before.open_table("records_v1");
  ASSERT_TRUE(old_table.has_value());
  EXPECT_EQ(old_table->len(), 200u);
  EXPECT_EQ(value_of(*old_table, key_for(10)), value_for(10, 1));
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// A range over a table of a write transaction stops, with a clear error at its next step, once
// the table is changed: through the same handle or a later one of the same table. Ranges over
// other tables go on.
TEST(WriteTransaction, ARangeStopsOnceItsTableIsChanged) {
  // Compared in full, table name included, so a change to the message has to be made here too.
  const std::string stopped =
      "I/O error: Table 'records' was changed after this range over it was made; make a new range";
  enum class Change { InsertSameHandle, RemoveSameHandle, InsertLaterHandle, ReplaceOne };
  for (Change change :
       {Change::InsertSameHandle, Change::RemoveSameHandle, Change::InsertLaterHandle, Change::ReplaceOne}) {
    SCOPED_TRACE(static_cast<int>(change));
    // A new database for each kind of change, so no case sees the effects of the one before.
    TxnDb db;
    auto txn = db.begin_write();
    fill(txn, "records", 300, 1);  // pages of this transaction: changed in place, freed at once
    auto table = open(txn, "records");
    ASSERT_TRUE(table.has_value());
    auto range = table->range_from("");
    ASSERT_TRUE(range.has_value());
    // Reads five entries first, so the change meets a range that is already under way and not one
    // yet to begin.
    for (int i = 0; i < 5; ++i) {
      auto next = range->next();
      ASSERT_TRUE(next.has_value() && next->has_value());
      EXPECT_EQ(testing::text((*next)->key.value()), key_for(i));
    }
    switch (change) {
      case Change::InsertSameHandle:
        // The values grow from about 70 to 300 bytes, so the leaves can no longer keep the entries
        // they had.
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(table->insert(key_for(i), std::string(300, 'n')).has_value());
        break;
      case Change::RemoveSameHandle:
        for (int i = 0; i < 300; i += 2) ASSERT_TRUE(table->remove(key_for(i)).has_value());
        break;
      case Change::InsertLaterHandle: {
        // Released first because a table that is still open cannot be opened again. The range
        // stays alive without the handle.
        table.reset();
        auto again = open(txn, "records");
        ASSERT_TRUE(again.has_value());
        ASSERT_TRUE(again->insert(key_for(7), "new").has_value());
        break;
      }
      // Generation 2 in place of 1 alters a single digit, so neither the number of entries nor
      // their sizes move. A check based on those would miss this change.
      case Change::ReplaceOne:
        // One value of the same length replaced in a leaf this transaction wrote.
        ASSERT_TRUE(table->insert(key_for(3), value_for(3, 2)).has_value());
        break;
    }
    // Asks twice to show that the error persists: the second step must not look like the normal
    // end of the range.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto next = range->next();
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().to_string(), stopped);
    }
    // A range made after the change reads the table as it is now.
    std::optional<Table> current = table ? std::move(table) : open(txn, "records");
    // After InsertLaterHandle the first handle is gone and the table has been opened anew; in the
    // other cases this is still the handle that made the change.
    auto fresh = current->range_from("");
    ASSERT_TRUE(fresh.has_value());
    uint64_t seen = 0;
    while (true) {
      auto next = fresh->next();
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      if (!*next) break;
      ++seen;
    }
    // Gives 300 entries after the inserts and the replacement, and 150 after the removals.
    EXPECT_EQ(seen, current->len());
  }
}

TEST(WriteTransaction, ARangeGoesOnWhileOtherTablesChange) {
  TxnDb db;
  auto txn = db.begin_write();
  fill(txn, "source", 200, 1);
  auto source = open(txn, "source");
  // Opening creates "copy", and both handles stay open together, which is allowed for different
  // tables.
  auto copy = open(txn, "copy");
  ASSERT_TRUE(source.has_value() && copy.has_value());
  auto range = source->range_from("");
  ASSERT_TRUE(range.has_value());
  int i = 0;
  while (true) {
    auto next = range->next();
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    if (!*next) break;
    EXPECT_EQ(testing::text((*next)->key.value()), key_for(i));
    // Writes to one table between the steps of a range over another in the same transaction; the
    // range must notice changes to its own table alone.
    ASSERT_TRUE(copy->insert(testing::text((*next)->key.value()), (*next)->value.value()).has_value());
    ++i;
  }
  // All 200 keys were seen once and in order, since the count was also matched against each key on
  // the way.
  EXPECT_EQ(i, 200);
  EXPECT_EQ(copy->len(), 200u);
}

}  // namespace
}  // namespace kelb
