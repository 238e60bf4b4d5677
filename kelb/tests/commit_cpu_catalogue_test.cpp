// The system catalogue's records kept across write transactions: a kept record answers only
// for the committed root it was read at, and after commits of every kind that change the
// engine's tables (pages listed for a reader and released later, a recorded allocator state
// and its deletion, an abort, a failed commit), what is kept for the latest commit is
// exactly what that commit's catalogue holds. (A reopened file has a page manager, and so a
// cache, of its own.)
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/system_tables.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/txn_fixture.hpp"

namespace kelb {
namespace {

using testing::FaultPlan;
using testing::TxnDb;

std::optional<std::vector<uint8_t>> bytes_of(const std::optional<StoredTableDefinition>& definition) {
  if (!definition) return std::nullopt;
  return definition->to_bytes();
}

StoredTableDefinition list_at(uint32_t page) {
  return new_page_list_definition(TableType::Normal, BtreeHeader{PageNumber(0, page, 0), 7 + page, 1}, 1);
}

TEST(SystemDefinitionCache, AnswersOnlyForTheRootItWasStoredAt) {
  SystemDefinitionCache cache;
  const BtreeHeader root{PageNumber(0, 3, 0), 11, 2};
  BtreeHeader other_checksum = root;
  other_checksum.checksum = 12;
  BtreeHeader other_length = root;
  other_length.length = 3;
  BtreeHeader other_page = root;
  other_page.root = PageNumber(0, 4, 0);
  BtreeHeader other_region = root;
  other_region.root = PageNumber(1, 3, 0);

  EXPECT_FALSE(cache.find(root, DATA_PAGES_UNREACHABLE_TABLE).has_value());
  cache.store(root, DATA_PAGES_UNREACHABLE_TABLE, list_at(5));
  cache.store(root, ALLOCATOR_STATE_TABLE, std::nullopt);

  auto found = cache.find(root, DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(bytes_of(*found), bytes_of(list_at(5)));
  // "No such table" is an answer of its own, apart from "not kept".
  auto absent = cache.find(root, ALLOCATOR_STATE_TABLE);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_FALSE(cache.find(root, SYSTEM_PAGES_UNREACHABLE_TABLE).has_value());

  for (const BtreeHeader& other : {other_checksum, other_length, other_page, other_region}) {
    EXPECT_FALSE(cache.find(other, DATA_PAGES_UNREACHABLE_TABLE).has_value());
    EXPECT_FALSE(cache.find(other, ALLOCATOR_STATE_TABLE).has_value());
  }

  // A later store replaces the record; one at another root drops every record of the first.
  cache.store(root, DATA_PAGES_UNREACHABLE_TABLE, list_at(6));
  EXPECT_EQ(bytes_of(*cache.find(root, DATA_PAGES_UNREACHABLE_TABLE)), bytes_of(list_at(6)));
  cache.store(other_page, SYSTEM_PAGES_UNREACHABLE_TABLE, list_at(9));
  EXPECT_FALSE(cache.find(root, DATA_PAGES_UNREACHABLE_TABLE).has_value());
  EXPECT_FALSE(cache.find(other_page, DATA_PAGES_UNREACHABLE_TABLE).has_value());
  EXPECT_EQ(bytes_of(*cache.find(other_page, SYSTEM_PAGES_UNREACHABLE_TABLE)), bytes_of(list_at(9)));
  cache.clear();
  EXPECT_FALSE(cache.find(other_page, SYSTEM_PAGES_UNREACHABLE_TABLE).has_value());
}

// What the latest commit's system catalogue holds for `name`, read from its pages.
std::optional<StoredTableDefinition> committed_definition(TxnDb& db, std::string_view name) {
  auto catalogue = Btree::open(db.pm->latest_system_root(), TreeFormat::program_table(), 1,
                               std::make_shared<ReadPageSource>(db.pm));
  EXPECT_TRUE(catalogue.has_value());
  if (!catalogue) return std::nullopt;
  auto record = catalogue->get(as_bytes(name));
  EXPECT_TRUE(record.has_value());
  if (!record || !*record) return std::nullopt;
  auto definition = StoredTableDefinition::from_bytes((*record)->value());
  EXPECT_TRUE(definition.has_value());
  if (!definition) return std::nullopt;
  return *definition;
}

// Compares every record kept for the latest commit with that commit's catalogue; answers how
// many were kept.
int check_kept(TxnDb& db, const std::string& step) {
  auto root = db.pm->latest_system_root();
  if (!root) return 0;
  int kept = 0;
  for (const SystemTableSchema& schema : system_table_schemas()) {
    auto found = db.pm->system_definitions().find(*root, schema.name);
    if (!found) continue;
    ++kept;
    EXPECT_EQ(bytes_of(*found), bytes_of(committed_definition(db, schema.name)))
        << "after " << step << ": " << schema.name;
  }
  return kept;
}

Status put(TxnDb& db, int key, int generation, const std::function<void(WriteTransaction&)>& settings = {}) {
  auto txn = db.begin_write();
  if (settings) settings(txn);
  {
    auto table = txn.open_table("t");
    EXPECT_TRUE(table.has_value());
    if (!table) return {};
    for (int i = key; i < key + 40; ++i) {
      EXPECT_TRUE(table->insert("k" + std::to_string(1000 + i), std::string(60 + generation % 7, char('a' + generation % 26)))
                      .has_value());
    }
  }
  auto committed = txn.commit();
  if (!committed) return std::unexpected(StorageError::corrupted(committed.error().to_string()));
  return {};
}

bool waiting_pages(TxnDb& db) {
  auto txn = db.begin_write();
  auto waiting = txn.unreachable_tables_not_empty();
  EXPECT_TRUE(waiting.has_value());
  return waiting.value_or(false);
}

TEST(SystemDefinitionCache, KeepsWhatEachLatestCommitHolds) {
  TxnDb db;
  int generation = 0;
  int kept_in_all = 0;
  auto steady = [&](const std::string& step, int commits) {
    for (int i = 0; i < commits; ++i) {
      ASSERT_TRUE(put(db, (i * 13) % 200, ++generation).has_value()) << step;
      kept_in_all += check_kept(db, step);
    }
  };

  steady("small commits", 4);
  // A commit that leaves the engine's tables alone finds them kept for its root.
  EXPECT_GT(check_kept(db, "small commits"), 0);

  {
    // Pages freed while a reader sees them are listed, and the lists change with every commit.
    auto reader = db.begin_read();
    steady("commits under a reader", 3);
    EXPECT_TRUE(waiting_pages(db));
  }
  steady("commits after the reader", 3);
  EXPECT_FALSE(waiting_pages(db));

  // A recorded allocator state creates a table; the next commit deletes it again.
  ASSERT_TRUE(put(db, 5, ++generation, [](WriteTransaction& txn) {
                txn.settings().record_allocator_state = true;
                txn.settings().skip_post_commit_release = true;
              }).has_value());
  kept_in_all += check_kept(db, "recording the allocator state");
  EXPECT_TRUE(committed_definition(db, ALLOCATOR_STATE_TABLE).has_value());
  steady("commit after the recorded state", 2);
  EXPECT_FALSE(committed_definition(db, ALLOCATOR_STATE_TABLE).has_value());

  {
    // A transaction that changes the engine's tables and is then aborted.
    auto reader = db.begin_read();
    steady("commit under a second reader", 1);
    auto txn = db.begin_write();
    {
      auto table = txn.open_table("t");
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert("k1003", "aborted").has_value());
    }
    ASSERT_TRUE(txn.abort().has_value());
    kept_in_all += check_kept(db, "abort");
  }
  steady("commits after the abort", 2);
  EXPECT_GT(kept_in_all, 0);
  {
    auto read = db.begin_read();
    auto table = read.open_table("t");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(testing::value_of(*table, "k1030"), std::string(60 + generation % 7, char('a' + generation % 26)));
  }

  // A commit whose writes fail leaves the previous commit, and nothing kept may describe the
  // failed one. (The allocator state is given up then: a real handle repairs it on reopen, so
  // the sequence ends here.)
  db.faults->fail_nth(FaultPlan::Op::Write, 1, true);
  EXPECT_FALSE(put(db, 7, ++generation).has_value());
  db.faults->clear();
  check_kept(db, "failed commit");
}

}  // namespace
}  // namespace kelb
