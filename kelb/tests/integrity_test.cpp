// The integrity check: an untouched database answers consistent without changing the file; a
// tampered catalogue length or allocator state is repaired by a new commit and then answers
// consistent; any other holder of the database makes the check refuse; a failed check leaves the
// handle refusing writes until it is reopened.
#include "kelb/integrity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/transaction_holders.hpp"
#include "kelb/repair.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {
namespace {

using detail::DatabaseInternals;
using testing::MemoryFile;

const char* const DISCARDED =
    "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it";

std::map<std::string, std::string> sample_records(int n, const std::string& tag) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out.emplace(tag + std::to_string(1000 + i), std::string(40 + i % 50, char('a' + i % 26)));
  return out;
}

// A database with two tables, closed cleanly and opened again: nothing is pending. The first
// table holds `records` records tagged `tag`.
std::shared_ptr<MemoryFile> cleanly_closed_file(const std::string& first = "alpha", int records = 300,
                                                const std::string& tag = "a") {
  auto file = std::make_shared<MemoryFile>();
  auto db = testing::open_memory(file);
  EXPECT_TRUE(db.has_value());
  if (!db) return file;
  testing::commit_records(*db, first, sample_records(records, tag));
  testing::commit_records(*db, "beta", sample_records(40, "b"));
  return file;
}

Database reopen(const std::shared_ptr<MemoryFile>& file) {
  auto db = testing::open_memory(file, {}, false);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return std::move(*db);
}

void expect_tables_intact(Database& db) {
  EXPECT_EQ(testing::read_table(db, "alpha"), sample_records(300, "a"));
  EXPECT_EQ(testing::read_table(db, "beta"), sample_records(40, "b"));
}

TEST(IntegrityCheck, UntouchedDatabaseAnswersConsistentAndLeavesTheFileAsItWas) {
  auto file = cleanly_closed_file();
  Database db = reopen(file);
  auto before = file->snapshot();
  auto id_before = DatabaseInternals::page_manager(db)->latest_transaction_id();
  ASSERT_TRUE(id_before.has_value());

  auto answer = db.check_integrity();
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_TRUE(*answer);
  EXPECT_EQ(file->snapshot(), before);
  EXPECT_EQ(DatabaseInternals::page_manager(db)->latest_transaction_id().value(), *id_before);
  expect_tables_intact(db);
}

// A program commit whose replaced pages a reader still sees is followed by the engine's
// non-durable commit that lists them: the check makes it durable.
TEST(IntegrityCheck, NonDurableLatestCommitIsMadeDurable) {
  auto file = cleanly_closed_file();
  Database db = reopen(file);
  {
    auto reader = db.begin_read();
    ASSERT_TRUE(reader.has_value());
    auto txn = db.begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table("gamma");
      ASSERT_TRUE(table.has_value());
      ASSERT_TRUE(table->insert("only", "value").has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  }
  ASSERT_TRUE(DatabaseInternals::page_manager(db)->secondary_slot_is_latest());
  const auto latest = DatabaseInternals::page_manager(db)->latest_transaction_id().value();

  auto answer = check_integrity(db);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_TRUE(*answer);
  EXPECT_FALSE(DatabaseInternals::page_manager(db)->secondary_slot_is_latest());
  EXPECT_GT(DatabaseInternals::page_manager(db)->latest_transaction_id().value(), latest);
  expect_tables_intact(db);
  EXPECT_EQ(testing::read_table(db, "gamma"), (std::map<std::string, std::string>{{"only", "value"}}));

  // What the check made durable is what the file holds: a copy of it opens with the new table.
  Database copy = reopen(testing::file_from_image(file->snapshot()));
  EXPECT_EQ(testing::read_table(copy, "gamma"), (std::map<std::string, std::string>{{"only", "value"}}));
}

// Commits the latest roots again with the data catalogue's recorded length changed.
void commit_with_catalogue_length(Database& db, uint64_t length) {
  auto& pm = *DatabaseInternals::page_manager(db);
  auto data = pm.latest_data_root();
  ASSERT_TRUE(data.has_value());
  data->length = length;
  auto latest = pm.latest_transaction_id();
  ASSERT_TRUE(latest.has_value());
  ASSERT_TRUE(pm.commit(data, pm.latest_system_root(), *latest + 1, true, ShrinkPolicy::Never).has_value());
  DatabaseInternals::tracker(db)->raise_last_transaction_id(*latest + 1);
}

TEST(IntegrityCheck, WrongCatalogueLengthIsRepairedAndCommitted) {
  for (uint64_t recorded : {uint64_t{0}, uint64_t{1}, uint64_t{7}}) {
    SCOPED_TRACE(recorded);
    auto file = cleanly_closed_file();
    Database db = reopen(file);
    commit_with_catalogue_length(db, recorded);
    auto tampered_id = DatabaseInternals::page_manager(db)->latest_transaction_id().value();

    auto answer = check_integrity(db);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(DatabaseInternals::page_manager(db)->latest_data_root()->length, 2u);
    EXPECT_GT(DatabaseInternals::page_manager(db)->latest_transaction_id().value(), tampered_id);
    EXPECT_FALSE(DatabaseInternals::page_manager(db)->secondary_slot_is_latest());

    auto again = check_integrity(db);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(*again);
    expect_tables_intact(db);
    // The repaired length is what a reopen after a crash finds too.
    Database::release_handle(std::move(db));
    Database reopened = reopen(file);
    EXPECT_EQ(DatabaseInternals::page_manager(reopened)->latest_data_root()->length, 2u);
  }
}

struct AllocatorTamper {
  const char* name;
  std::function<void(PageManager&)> apply;
};

TEST(IntegrityCheck, AllocatorStateThatLostTrackOfAPageIsRebuilt) {
  const AllocatorTamper cases[] = {
      {"page marked in use that nothing reaches",
       [](PageManager& pm) {
         auto page = pm.allocate_from_regions(pm.page_size(), true);
         ASSERT_TRUE(page.has_value()) << page.error().to_string();
       }},
      {"page in use marked free",
       [](PageManager& pm) {
         auto root = pm.latest_data_root();
         ASSERT_TRUE(root.has_value());
         auto tracker = PageTracker::not_tracking();
         pm.free(root->root, *tracker);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = cleanly_closed_file();
    Database db = reopen(file);
    const uint64_t allocated_before = DatabaseInternals::page_manager(db)->count_allocated_pages();
    const Fingerprint clean = DatabaseInternals::page_manager(db)->allocator_state_hash();
    c.apply(*DatabaseInternals::page_manager(db));
    ASSERT_NE(DatabaseInternals::page_manager(db)->allocator_state_hash(), clean);

    auto answer = check_integrity(db);
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(DatabaseInternals::page_manager(db)->count_allocated_pages(), allocated_before);

    auto again = check_integrity(db);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(*again);
    // Writes work again and do not overwrite live pages.
    testing::commit_records(db, "gamma", sample_records(200, "g"));
    expect_tables_intact(db);
    EXPECT_EQ(testing::read_table(db, "gamma"), sample_records(200, "g"));
  }
}

TEST(IntegrityCheck, AnyOtherHolderMakesItRefuseWithoutChangingAnything) {
  const testing::TransactionHolder holders[] = {
      {"read transaction", testing::hold_read_transaction},
      {"table of a released read transaction",
       [](Database& db) -> std::shared_ptr<void> {
         auto txn = db.begin_read();
         EXPECT_TRUE(txn.has_value());
         auto table = txn->open_table("alpha");
         EXPECT_TRUE(table.has_value());
         return std::make_shared<ReadOnlyTable>(std::move(*table));
       }},
      {"write transaction", testing::hold_write_transaction},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto file = cleanly_closed_file();
    Database db = reopen(file);
    auto held = h.take(db);
    ASSERT_TRUE(held);
    auto before = file->snapshot();
    auto answer = check_integrity(db);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().is<DatabaseError::TransactionInProgress>()) << answer.error().to_string();
    EXPECT_EQ(file->snapshot(), before);
    held.reset();
    auto after = check_integrity(db);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    EXPECT_TRUE(*after);
  }
}

TEST(IntegrityCheck, FailedCheckDiscardsTheAllocatorStateUntilReopen) {
  auto file = cleanly_closed_file();
  Database db = reopen(file);
  // Damage the root page of one table under the open handle: the latest commit was written in
  // two phases, so the check cannot fall back to the older one and fails.
  auto root_offset = testing::table_root_page_offset(db, "beta");
  ASSERT_TRUE(root_offset.has_value());
  const uint64_t offset = *root_offset;
  {
    std::lock_guard lock(file->mutex);
    testing::damage_page(file->bytes, offset);
  }
  auto answer = check_integrity(db);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(testing::corruption_text(answer.error()), "Primary is corrupted despite 2-phase commit");

  auto write = db.begin_write();
  ASSERT_FALSE(write.has_value());
  auto storage = write.error().get_if<TransactionError::Storage>();
  ASSERT_NE(storage, nullptr) << write.error().to_string();
  ASSERT_TRUE(storage->error.is<StorageError::Corrupted>());
  EXPECT_EQ(storage->error.get_if<StorageError::Corrupted>()->message, DISCARDED);
  auto second = check_integrity(db);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(testing::corruption_text(second.error()), DISCARDED);
  // Reads of the undamaged table keep working.
  EXPECT_EQ(testing::read_table(db, "alpha"), sample_records(300, "a"));
}

// Every page of a table in the latest commit, with its depth (0 for the root).
std::vector<std::pair<PageNumber, size_t>> table_pages(const std::shared_ptr<PageManager>& page_manager,
                                                       const std::string& table) {
  std::vector<std::pair<PageNumber, size_t>> pages;
  auto definition =
      lookup_table_definition(committed_page_source(page_manager), page_manager->latest_data_root(), table);
  EXPECT_TRUE(definition && *definition && (*definition)->table_root);
  if (!definition || !*definition || !(*definition)->table_root) return pages;
  RawBtree tree((*definition)->table_root, TreeWidths{}, committed_page_source(page_manager),
                static_cast<uint8_t>(ReadHint::Clean));
  auto visited = tree.visit_all_pages([&](std::span<const PageNumber> path) -> Status {
    pages.emplace_back(path.back(), path.size() - 1);
    return {};
  });
  EXPECT_TRUE(visited.has_value());
  return pages;
}

TEST(IntegrityCheck, PagesBelowTheRootAreReadInRunsAndStillChecked) {
  // A table deep enough that its leaves are children of branches below the root: the check
  // reads those together, ahead of the walk.
  auto file = cleanly_closed_file("deep", 30000, "d");
  std::vector<std::pair<PageNumber, size_t>> pages;
  {
    Database db = reopen(file);
    pages = table_pages(DatabaseInternals::page_manager(db), "deep");
  }
  const size_t depth = std::max_element(pages.begin(), pages.end(), [](auto& a, auto& b) {
                         return a.second < b.second;
                       })->second;
  ASSERT_GE(depth, 2u) << "the table needs branches below its root";
  const auto image = file->snapshot();

  {
    // Untouched: consistent, with far fewer reads than pages (the walks read every page of the
    // table twice).
    Database db = reopen(file);
    const uint64_t reads_before = file->counters.reads.load();
    auto answer = db.check_integrity();
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_TRUE(*answer);
    EXPECT_LT(file->counters.reads.load() - reads_before, pages.size() / 4);
    EXPECT_EQ(testing::read_table(db, "deep"), sample_records(30000, "d"));
  }

  // One damaged page anywhere below the root, first, inner or last of its level, fails the check
  // as it did when every page was read on its own.
  std::vector<size_t> leaves;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].second == depth) leaves.push_back(i);
  }
  size_t branch = 0;
  while (pages[branch].second != 1) ++branch;
  for (size_t which : {branch, leaves.front(), leaves[leaves.size() / 2], leaves[leaves.size() / 2 + 1], leaves.back()}) {
    SCOPED_TRACE("page " + pages[which].first.to_string());
    auto damaged = image;
    Database probe = reopen(testing::file_from_image(image));
    testing::damage_page(damaged, testing::page_offset(*DatabaseInternals::page_manager(probe), pages[which].first));
    Database db = reopen(testing::file_from_image(std::move(damaged)));
    auto answer = db.check_integrity();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(testing::corruption_text(answer.error()), "Primary is corrupted despite 2-phase commit");
  }
}

TEST(IntegrityCheck, RootsEqualComparesEveryField) {
  BtreeHeader a{PageNumber(0, 3, 0), 42, 5};
  auto with = [&](auto change) {
    BtreeHeader b = a;
    change(b);
    return b;
  };
  using List = std::vector<std::optional<BtreeHeader>>;
  EXPECT_TRUE(roots_equal(List{a, std::nullopt}, List{a, std::nullopt}));
  EXPECT_TRUE(roots_equal(List{}, List{}));
  EXPECT_FALSE(roots_equal(List{a}, List{std::nullopt}));
  EXPECT_FALSE(roots_equal(List{std::nullopt}, List{a}));
  EXPECT_FALSE(roots_equal(List{a}, List{a, a}));
  EXPECT_FALSE(roots_equal(List{a}, List{with([](BtreeHeader& b) { b.root.region = 1; })}));
  EXPECT_FALSE(roots_equal(List{a}, List{with([](BtreeHeader& b) { b.root.page_index = 4; })}));
  EXPECT_FALSE(roots_equal(List{a}, List{with([](BtreeHeader& b) { b.root.page_order = 1; })}));
  EXPECT_FALSE(roots_equal(List{a}, List{with([](BtreeHeader& b) { b.checksum = 43; })}));
  EXPECT_FALSE(roots_equal(List{a}, List{with([](BtreeHeader& b) { b.length = 6; })}));
}

}  // namespace
}  // namespace kelb
