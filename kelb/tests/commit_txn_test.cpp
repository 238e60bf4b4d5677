// Commits of write transactions: I/O errors (a failure before the commit is durable is reported
// and leaves the previous commit on disk; a failure after it is an honest success; either way
// the in-memory allocator state is discarded), the pages a commit frees (kept while a reader
// can see them, then given back by a follow-up commit) and the engine's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tree_store/system_trees.hpp"
#include "kelb/tree_store/table_tree.hpp"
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

// ---- freed pages and the release that follows a commit ----

namespace kelb {
namespace {

constexpr int KEYS = 300;

std::string key_of(int i) { return "key" + std::to_string(10000 + i); }
std::string value_of_generation(int i, int generation) {
  return std::to_string(generation) + ":" + std::to_string(i) + std::string(100, 'v');
}

void replace_all(TxnDb& db, int generation) {
  auto txn = db.begin_write();
  {
    auto table = txn.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < KEYS; ++i) ASSERT_TRUE(table->insert(key_of(i), value_of_generation(i, generation)).has_value());
  }
  ASSERT_TRUE(txn.commit().has_value());
}

// Every page of a tree of program-table form.
std::set<PageNumber> pages_of(TxnDb& db, const std::optional<BtreeHeader>& root) {
  std::vector<PageNumber> pages;
  if (root) {
    auto source = std::make_shared<ReadPageSource>(db.pm);
    auto visited = RawBtree(root, TreeWidths{}, source, 1).visit_all_pages(list_pages_visitor(pages));
    EXPECT_TRUE(visited.has_value());
  }
  return {pages.begin(), pages.end()};
}

std::optional<BtreeHeader> latest_table_root(TxnDb& db) {
  auto read = db.begin_read();
  auto table = read.open_table("t");
  EXPECT_TRUE(table.has_value());
  return table ? table->root() : std::nullopt;
}

// The names of the engine's tables in the latest commit.
std::vector<std::string> system_table_names(TxnDb& db) {
  auto catalogue = TableTree::open(db.pm->latest_system_root(), std::make_shared<ReadPageSource>(db.pm), 1);
  EXPECT_TRUE(catalogue.has_value());
  if (!catalogue) return {};
  auto names = catalogue->list_table_names(TableType::Normal).collect();
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

TEST(FreedPages, AreNotReusedWhileAReaderCanSeeThem) {
  TxnDb db;
  replace_all(db, 1);
  auto reader = db.begin_read();
  auto old_table = reader.open_table("t");
  ASSERT_TRUE(old_table.has_value());
  const std::set<PageNumber> old_pages = pages_of(db, old_table->root());
  ASSERT_GT(old_pages.size(), 5u);

  for (int generation = 2; generation <= 5; ++generation) {
    replace_all(db, generation);
    for (PageNumber page : pages_of(db, latest_table_root(db))) {
      EXPECT_FALSE(old_pages.contains(page)) << "page " << page.to_string() << " reused in generation " << generation;
    }
  }
  for (int i = 0; i < KEYS; i += 7) EXPECT_EQ(testing::value_of(*old_table, key_of(i)), value_of_generation(i, 1));
}

TEST(FreedPages, AreReleasedOnceTheLastReaderGoes) {
  TxnDb db;
  replace_all(db, 1);
  replace_all(db, 2);
  const uint64_t steady = db.pm->count_allocated_pages();
  {
    auto reader = db.begin_read();
    auto table = reader.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int generation = 3; generation <= 6; ++generation) replace_all(db, generation);
    // Every generation's pages are kept for the reader (and the ones after it).
    EXPECT_GT(db.pm->count_allocated_pages(), steady + 2 * pages_of(db, table->root()).size());
  }
  replace_all(db, 7);
  replace_all(db, 8);
  EXPECT_LE(db.pm->count_allocated_pages(), steady + 4);
  // Without readers the file does not grow from one generation to the next.
  const uint64_t before = db.pm->count_allocated_pages();
  for (int generation = 9; generation <= 14; ++generation) replace_all(db, generation);
  EXPECT_LE(db.pm->count_allocated_pages(), before + 4);
}

TEST(FreedPages, TheReleaseCommitAdvancesTheIdByOneMore) {
  TxnDb db;
  replace_all(db, 1);  // frees nothing: the next id follows at once
  const TransactionId first = db.pm->latest_transaction_id().value();
  // The pages the next commit replaces are listed while this reader sees them.
  auto reader = db.begin_read();
  auto txn = db.begin_write();
  EXPECT_EQ(txn.transaction_id(), first + 1);
  {
    auto table = txn.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < KEYS; ++i) ASSERT_TRUE(table->insert(key_of(i), value_of_generation(i, 2)).has_value());
  }
  ASSERT_TRUE(txn.commit().has_value());
  // The replaced pages are listed through a second commit.
  EXPECT_EQ(db.pm->latest_transaction_id().value(), first + 2);
  EXPECT_TRUE(db.pm->secondary_slot_is_latest());
  auto next = db.begin_write();
  EXPECT_EQ(next.transaction_id(), first + 3);
}

TEST(FreedPages, AProgramCommitSyncsOnceAndAReopenSeesItsData) {
  TxnDb db;
  replace_all(db, 1);
  const uint64_t syncs = db.file->counters.syncs.load();
  replace_all(db, 2);
  EXPECT_EQ(db.file->counters.syncs.load() - syncs, 1u);
  // The release commit is not durable; the durable commit before it holds the same data.
  db.reopen();
  auto read = db.begin_read();
  auto table = read.open_table("t");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(testing::value_of(*table, key_of(5)), value_of_generation(5, 2));
}

TEST(SystemTables, AnEmptyCommitCreatesThePageListsAndNoAllocatorState) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.commit().has_value());
  }
  auto names = system_table_names(db);
  EXPECT_EQ(names, (std::vector<std::string>{"data_pages_allocated", "data_pages_unreachable"}));
}

TEST(SystemTables, ARecordedAllocatorStateIsDeletedByTheNextCommit) {
  TxnDb db;
  replace_all(db, 1);
  {
    auto txn = db.begin_write();
    txn.settings().record_allocator_state = true;
    txn.settings().skip_post_commit_release = true;
    const uint64_t syncs = db.file->counters.syncs.load();
    ASSERT_TRUE(txn.commit().has_value());
    EXPECT_EQ(db.file->counters.syncs.load() - syncs, 2u);
  }
  auto names = system_table_names(db);
  EXPECT_NE(std::find(names.begin(), names.end(), "allocator_state"), names.end());
  replace_all(db, 2);
  names = system_table_names(db);
  EXPECT_EQ(std::find(names.begin(), names.end(), "allocator_state"), names.end());
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

TEST(SystemTables, UnreachablePagesWaitingForAReaderAreReported) {
  TxnDb db;
  {
    auto txn = db.begin_write();
    auto waiting = txn.unreachable_tables_not_empty();
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(*waiting);
    auto savepoints = txn.list_persistent_savepoints();
    ASSERT_TRUE(savepoints.has_value());
    EXPECT_TRUE(savepoints->empty());
  }
  replace_all(db, 1);
  auto reader = db.begin_read();
  replace_all(db, 2);
  auto txn = db.begin_write();
  auto waiting = txn.unreachable_tables_not_empty();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(*waiting);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// The (transaction id, pagination) keys and page counts of "data_pages_unreachable" in the latest
// commit.
std::vector<std::pair<TransactionIdWithPagination, size_t>> unreachable_records(TxnDb& db) {
  std::vector<std::pair<TransactionIdWithPagination, size_t>> out;
  auto source = std::make_shared<ReadPageSource>(db.pm);
  auto catalogue = TableTree::open(db.pm->latest_system_root(), source, 1);
  EXPECT_TRUE(catalogue.has_value());
  if (!catalogue) return out;
  auto definition = catalogue->get_table_definition(DATA_PAGES_UNREACHABLE_TABLE, TableType::Normal);
  EXPECT_TRUE(definition.has_value());
  if (!definition || !*definition || !(*definition)->table_root) return out;
  auto tree = Btree::open((*definition)->table_root, page_list_tree_format(), 1, source);
  EXPECT_TRUE(tree.has_value());
  RangeIter records = range(*tree, OwnedBound::unbounded(), OwnedBound::unbounded());
  while (true) {
    auto next = records.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) break;
    auto key = TransactionIdWithPagination::from_bytes((*next)->key.value());
    auto pages = PageList::from_bytes((*next)->value.value());
    EXPECT_TRUE(key.has_value() && pages.has_value());
    if (key && pages) out.emplace_back(*key, pages->size());
  }
  return out;
}

TEST(FreedPages, MoreThanOneRecordOfPagesIsWrittenPerTransaction) {
  TxnDb db;
  constexpr int N = 20000;
  auto write_generation = [&](int generation) {
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("big");
      ASSERT_TRUE(table.has_value());
      for (int i = 0; i < N; ++i) ASSERT_TRUE(table->insert(key_of(i), std::string(100, char('a' + generation))).has_value());
    }
    ASSERT_TRUE(txn.commit().has_value());
  };
  write_generation(0);
  auto reader = db.begin_read();  // keeps the freed pages listed
  auto old_table = reader.open_table("big");
  ASSERT_TRUE(old_table.has_value());
  const size_t old_pages = pages_of(db, old_table->root()).size();
  ASSERT_GT(old_pages, 400u);

  write_generation(1);
  const TransactionId t = db.pm->primary_transaction_id().value();
  auto records = unreachable_records(db);
  size_t listed = 0;
  uint64_t expected_pagination = 0;
  for (auto& [key, count] : records) {
    if (key.transaction_id != t) continue;
    EXPECT_EQ(key.pagination, expected_pagination++);
    EXPECT_LE(count, PageList::DATA_RECORD_ENTRIES);
    listed += count;
  }
  EXPECT_GE(expected_pagination, 2u);
  // Every page of the replaced tree is listed (the catalogue's old root page too).
  EXPECT_GE(listed, old_pages);
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// A record of "data_pages_unreachable" comes from the file: when it names a page that is not
// allocated (twice in one list, outside the file, another order), the commit that would free it
// answers Corrupted and the process goes on.
TEST(FreedPages, ADamagedPageListRecordIsCorruptedNotAStop) {
  struct Case {
    const char* name;
    std::function<PageNumber(const std::vector<PageNumber>&)> damage;  // the page written over entry 1
  };
  const std::vector<Case> cases = {
      {"listed twice", [](const std::vector<PageNumber>& pages) { return pages[0]; }},
      {"region past the file", [](const std::vector<PageNumber>&) { return PageNumber{4000, 0, 0}; }},
      {"index past the region", [](const std::vector<PageNumber>&) { return PageNumber{0, 0xFFFFF, 0}; }},
      {"order above the largest", [](const std::vector<PageNumber>&) { return PageNumber{0, 0, 31}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnDb db;
    replace_all(db, 1);
    std::optional<ReadTransaction> reader = db.begin_read();  // keeps the replaced pages listed
    replace_all(db, 2);
    replace_all(db, 3);  // a durable commit: the list reaches the file

    // The first record of the page list, changed where it lies (cached page and file alike).
    auto source = std::make_shared<ReadPageSource>(db.pm);
    auto catalogue = TableTree::open(db.pm->latest_system_root(), source, 1);
    ASSERT_TRUE(catalogue.has_value());
    auto definition = catalogue->get_table_definition(DATA_PAGES_UNREACHABLE_TABLE, TableType::Normal);
    ASSERT_TRUE(definition.has_value() && *definition && (*definition)->table_root);
    auto tree = Btree::open((*definition)->table_root, page_list_tree_format(), 1, source);
    ASSERT_TRUE(tree.has_value());
    RangeIter records = range(*tree, OwnedBound::unbounded(), OwnedBound::unbounded());
    auto first = records.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    Bytes value = (*first)->value.value();
    auto pages = PageList::from_bytes(value);
    ASSERT_TRUE(pages.has_value());
    ASSERT_GE(pages->size(), 2u);
    const std::vector<uint8_t> before(value.begin(), value.end());
    auto at = std::search(db.file->bytes.begin(), db.file->bytes.end(), before.begin(), before.end());
    ASSERT_NE(at, db.file->bytes.end());
    uint8_t* in_file = &*at + PageList::COUNT_SIZE + PageList::ENTRY_SIZE;
    uint8_t* in_cache = const_cast<uint8_t*>(value.data()) + PageList::COUNT_SIZE + PageList::ENTRY_SIZE;
    const PageNumber bad = c.damage(*pages);
    bad.to_le_bytes(in_file);
    bad.to_le_bytes(in_cache);
    first = std::nullopt;
    records = RangeIter::new_full(std::nullopt, page_list_tree_format(), source, 1);

    reader.reset();
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("t");
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert(key_of(0), "changed").has_value());
    }
    auto committed = txn.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().to_string(),
              fmt::format("DB corrupted: Page {} listed in \"data_pages_unreachable\" is not an allocated page",
                          bad.to_string()));
  }
}

}  // namespace
}  // namespace kelb

// ---- the write buffer's limit after a rollback ----

namespace kelb {
namespace {

// A transaction larger than the write buffer that changes pages it wrote out ahead raises the
// limit; aborted, it leaves the next transaction the base limit, and that one (its new pages
// partly at the freed offsets of the written-out ones) reads and commits what it wrote.
TEST(WriteBufferLimit, AnAbortedTransactionLeavesTheBaseLimit) {
  const uint64_t base = CachedFile::WRITE_BUFFER_LIMIT;
  TxnDb db(4096, 4 * base);
  CachedFile& cache = db.pm->storage();
  ASSERT_EQ(cache.write_buffer_limit(), base);
  first_commit(db);

  std::mt19937 rng(3);
  const std::string big(1500, 'x');
  {
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("t");
      ASSERT_TRUE(table.has_value());
      // Random keys land in leaves written out already once the buffer is full.
      for (int i = 0; i < 200000 && cache.write_buffer_limit() == base; ++i)
        ASSERT_TRUE(table->insert("a" + std::to_string(rng()), big).has_value());
    }
    ASSERT_GT(cache.write_buffer_limit(), base);
    ASSERT_TRUE(txn.abort().has_value());
  }
  EXPECT_EQ(cache.write_buffer_limit(), base);

  auto txn = db.begin_write();
  put(txn, "t", 20, 2000, 600);
  EXPECT_EQ(cache.write_buffer_limit(), base);
  {
    auto table = txn.open_table("t");
    ASSERT_TRUE(table.has_value());
    for (int i = 0; i < 2000; i += 97)
      EXPECT_EQ(value_of(*table, "k" + std::to_string(100000 + i)),
                std::string(i < 20 ? 10 : 600, char('a' + i % 26)));
  }
  ASSERT_TRUE(txn.commit().has_value());
  EXPECT_EQ(cache.write_buffer_limit(), base);

  // From the file alone, the commit holds what was written and nothing of the aborted write.
  cache.invalidate_all();
  auto read = db.begin_read();
  auto table = read.open_table("t");
  ASSERT_TRUE(table.has_value());
  std::mt19937 aborted(3);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(value_of(*table, "a" + std::to_string(aborted())), std::nullopt) << i;
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(value_of(*table, "k" + std::to_string(100000 + i)), std::string(i < 20 ? 10 : 600, char('a' + i % 26)))
        << i;
}

}  // namespace
}  // namespace kelb
