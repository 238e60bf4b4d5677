// Repair after an unclean close: which commit slot is kept, what the callback is told, what the
// repair writes, and how damage of one or both commits is answered.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/repair.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/page_store/header.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {
namespace {

using detail::DatabaseInternals;
using testing::commit_records;
using testing::damage_page;
using testing::file_from_image;
using testing::MemoryBackend;
using testing::MemoryFile;
using testing::open_memory;
using testing::page_offset;
using testing::ProgressLog;
using testing::read_table;
using testing::table_root_page;

std::map<std::string, std::string> numbered(int from, int to, const std::string& tag) {
  std::map<std::string, std::string> out;
  for (int i = from; i < to; ++i) out.emplace("key" + std::to_string(1000 + i), tag + std::to_string(i));
  return out;
}

// A database left open (never closed) after two commits to "t": the image as a crash leaves it,
// with the first commit in the other slot. `first` and `second` are the contents after each.
struct UncleanImage {
  std::vector<uint8_t> image;
  std::map<std::string, std::string> first;
  std::map<std::string, std::string> second;
  PageNumber latest_root{};  // root page of "t" in the latest commit
  uint64_t latest_root_offset = 0;
};

UncleanImage unclean_image_with_two_commits() {
  UncleanImage out;
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  EXPECT_TRUE(db.has_value());
  out.first = numbered(0, 20, "a");
  commit_records(*db, "t", out.first);
  auto changes = numbered(10, 30, "b");
  commit_records(*db, "t", changes);
  out.second = out.first;
  for (auto& [k, v] : changes) out.second[k] = v;
  auto root = table_root_page(DatabaseInternals::page_manager(*db), "t");
  EXPECT_TRUE(root.has_value());
  out.latest_root = *root;
  out.latest_root_offset = page_offset(*DatabaseInternals::page_manager(*db), *root);
  out.image = file->snapshot();
  // The handle is released by the end of this scope; the image was taken while it was open.
  return out;
}

using Commits = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

// Commits each (table, records) in turn to a new database in memory and gives its file as a
// crash leaves it (taken while the database is open), with the root page that `damaged_table`
// has in the latest commit damaged.
void crash_image_with_damaged_root(const Commits& commits, const std::string& damaged_table,
                                   std::vector<uint8_t>& image) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  for (const auto& [table, records] : commits) commit_records(*db, table, records);
  auto root_offset = testing::table_root_page_offset(*db, damaged_table);
  ASSERT_TRUE(root_offset.has_value());
  image = file->snapshot();
  damage_page(image, *root_offset);
}

TEST(Repair, IntactLatestCommitIsKeptAndReportsWithoutFallback) {
  auto unclean = unclean_image_with_two_commits();
  ProgressLog log;
  auto file = file_from_image(unclean.image);
  auto db = open_memory(file, log.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read_table(*db, "t"), unclean.second);
}

TEST(Repair, DamagedLatestCommitFallsBackToThePreviousOne) {
  auto unclean = unclean_image_with_two_commits();
  damage_page(unclean.image, unclean.latest_root_offset);
  ProgressLog log;
  auto file = file_from_image(unclean.image);
  {
    auto db = open_memory(file, log.callback(), false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
    EXPECT_EQ(read_table(*db, "t"), unclean.first);
    // The repaired database takes new commits on top of the older state.
    commit_records(*db, "t", {{"after", "repair"}});
  }
  // Closed cleanly now: the next open needs no repair and sees the commit made after it.
  ProgressLog second;
  auto db = open_memory(file, second.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(second.seen.empty());
  auto expected = unclean.first;
  expected["after"] = "repair";
  EXPECT_EQ(read_table(*db, "t"), expected);
}

TEST(Repair, FallbackWritesTheChosenSlotAndEmptiesTheReadCache) {
  auto unclean = unclean_image_with_two_commits();
  damage_page(unclean.image, unclean.latest_root_offset);
  auto file = file_from_image(unclean.image);
  PageManager::OpenOptions options;
  auto opened = PageManager::open(std::make_unique<MemoryBackend>(file), options);
  ASSERT_TRUE(opened.has_value());
  auto page_manager = *opened;
  auto newest_id = page_manager->latest_transaction_id();
  ASSERT_TRUE(newest_id.has_value());

  auto result = repair_database(page_manager, {});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(page_manager->storage().read_cache_bytes(), 0u);
  auto kept_id = page_manager->latest_transaction_id();
  ASSERT_TRUE(kept_id.has_value());
  EXPECT_LT(*kept_id, *newest_id);
  // One table definition in the data catalogue, whatever length the slot recorded.
  ASSERT_TRUE(result->data_root.has_value());
  EXPECT_EQ(result->data_root->length, 1u);
  EXPECT_EQ(result->data_root->root, page_manager->latest_data_root()->root);

  // The header on disk names the older slot as primary, with the recovery flag clear.
  auto bytes = file->snapshot();
  auto parsed = DatabaseHeader::from_bytes(std::span<const uint8_t>(bytes.data(), DB_HEADER_SIZE), 4096);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.primary_slot().transaction_id, *kept_id);
  EXPECT_FALSE(parsed->header.recovery_required());
}

TEST(Repair, DamagedLatestAfterTwoPhaseCommitFails) {
  // The commit an open makes after a repair is written in two phases and records no allocator
  // state: an image taken while that database is open is repaired again at the next open.
  auto unclean = unclean_image_with_two_commits();
  auto file = file_from_image(unclean.image);
  std::vector<uint8_t> image;
  uint64_t offset = 0;
  {
    auto db = open_memory(file, {}, false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE(DatabaseInternals::page_manager(*db)->two_phase_commit());
    auto root_offset = testing::table_root_page_offset(*db, "t");
    ASSERT_TRUE(root_offset.has_value());
    offset = *root_offset;
    image = file->snapshot();
  }
  damage_page(image, offset);
  ProgressLog log;
  auto damaged = file_from_image(image);
  auto db = open_memory(damaged, log.callback(), false);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(testing::corruption_text(db.error()), "Primary is corrupted despite 2-phase commit");
  EXPECT_EQ(log.seen, (std::vector<double>{0.0}));
  EXPECT_EQ(damaged->snapshot(), image);
}

TEST(Repair, BothSlotsDamagedFails) {
  std::vector<uint8_t> image;
  // "kept" is not touched by the last two commits: both slots reach its root page.
  ASSERT_NO_FATAL_FAILURE(crash_image_with_damaged_root(
      {{"kept", numbered(0, 10, "k")}, {"changed", numbered(0, 10, "a")}, {"changed", numbered(0, 10, "b")}}, "kept",
      image));
  ProgressLog log;
  auto before = image;
  auto file2 = file_from_image(image);
  auto db = open_memory(file2, log.callback(), false);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(testing::corruption_text(db.error()), "Failed to repair database. All roots are corrupted");
  EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.3}));
  EXPECT_EQ(file2->snapshot(), before);
}

TEST(Repair, FallbackToASlotWithoutRootsGivesAnEmptyDatabase) {
  std::vector<uint8_t> image;
  ASSERT_NO_FATAL_FAILURE(crash_image_with_damaged_root({{"t", numbered(0, 5, "a")}}, "t", image));
  ProgressLog log;
  auto db = open_memory(file_from_image(image), log.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(read_table(*db, "t"), std::nullopt);
  EXPECT_FALSE(DatabaseInternals::page_manager(*db)->latest_data_root().has_value());
}

// Aborting at any report ends the open with RepairAborted and leaves the file byte for byte.
TEST(Repair, AbortAtEachReportLeavesTheFileUnchanged) {
  auto unclean = unclean_image_with_two_commits();
  auto damaged = unclean.image;
  damage_page(damaged, unclean.latest_root_offset);
  for (double at : {0.0, 0.3, 0.6, 0.9}) {
    SCOPED_TRACE(at);
    ProgressLog log;
    log.abort_at = at;
    auto file = file_from_image(damaged);
    auto db = open_memory(file, log.callback(), false);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<DatabaseError::RepairAborted>()) << db.error().to_string();
    EXPECT_EQ(db.error().to_string(), "Database repair aborted.");
    EXPECT_EQ(log.seen.back(), at);
    EXPECT_EQ(file->snapshot(), damaged);
  }
}

// After a fall-back, pages of the abandoned commit that were read during verification are free
// again; new pages of other sizes at their offsets must not meet stale cached copies.
TEST(Repair, WritesAfterFallbackReuseAbandonedPagesOfOtherSizes) {
  const std::map<std::string, std::string> first = numbered(0, 5, "a");
  std::vector<uint8_t> image;
  ASSERT_NO_FATAL_FAILURE(crash_image_with_damaged_root(
      {{"t", first}, {"t", numbered(0, 400, "small-values-spread-over-many-leaf-pages-")}}, "t", image));
  auto file2 = file_from_image(image);
  auto db = open_memory(file2, {}, false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_EQ(read_table(*db, "t"), first);
  std::map<std::string, std::string> big;
  for (int i = 0; i < 6; ++i) big.emplace("big" + std::to_string(i), std::string(9000 + 1000 * i, char('p' + i)));
  commit_records(*db, "big", big);
  EXPECT_EQ(read_table(*db, "big"), big);
  EXPECT_EQ(read_table(*db, "t"), first);
}

// Pages a commit stopped using while a reader still saw them are listed as unreachable; the
// repair keeps them in use, so nothing of what that reader saw is handed out again before a
// commit releases them.
TEST(Repair, PagesListedAsUnreachableStayInUse) {
  auto file = std::make_shared<MemoryFile>();
  std::vector<uint8_t> image;
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db.has_value());
    commit_records(*db, "t", numbered(0, 300, "first-"));
    auto reader = db->begin_read();
    ASSERT_TRUE(reader.has_value());
    commit_records(*db, "t", numbered(0, 300, "second-"));
    // The list of the replaced pages reaches the file with the next durable commit.
    commit_records(*db, "u", numbered(0, 1, "other-"));
    image = file->snapshot();  // the process dies with the reader still open
  }
  ProgressLog log;
  auto db = open_memory(file_from_image(image), log.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  ASSERT_FALSE(log.seen.empty());
  auto page_manager = DatabaseInternals::page_manager(*db);
  auto pages = committed_page_source(page_manager);
  auto definition = lookup_table_definition(pages, page_manager->latest_system_root(), DATA_PAGES_UNREACHABLE_TABLE);
  ASSERT_TRUE(definition.has_value() && definition->has_value() && (*definition)->table_root.has_value());
  TreeFormat format{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination};
  auto iter = RangeIter::new_full((*definition)->table_root->root, format, pages, 1);
  std::vector<PageNumber> listed;
  for (;;) {
    auto next = iter.next();
    ASSERT_TRUE(next.has_value());
    if (!*next) break;
    auto record = PageList::from_bytes((*next)->value.value());
    ASSERT_TRUE(record.has_value());
    listed.insert(listed.end(), record->begin(), record->end());
  }
  ASSERT_FALSE(listed.empty());
  for (PageNumber page : listed) {
    auto in_use = page_manager->with_state([&](PageManagerState& s) { return s.allocators.allocators->is_allocated(page); });
    ASSERT_TRUE(in_use.has_value());
    EXPECT_TRUE(*in_use) << page.to_string();
  }
  EXPECT_EQ(read_table(*db, "t"), numbered(0, 300, "second-"));
}

// A page held back for release that a committed tree still reaches is marked twice: the repair
// fails with the page manager's overlap error instead of handing the page out again.
TEST(Repair, PageReachedTwiceFailsTheMarking) {
  auto unclean = unclean_image_with_two_commits();
  PageManager::OpenOptions options;
  auto opened = PageManager::open(std::make_unique<MemoryBackend>(file_from_image(unclean.image)), options);
  ASSERT_TRUE(opened.has_value());
  auto page_manager = *opened;
  page_manager->append_pending_frees(1, {unclean.latest_root});
  auto result = repair_mark_reachable_pages(page_manager, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(testing::corruption_text(result.error()),
            "Page " + unclean.latest_root.to_string() + " overlaps a page that is already allocated");
}

}  // namespace
}  // namespace kelb
