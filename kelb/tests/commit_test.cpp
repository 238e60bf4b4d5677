/*
 * Exercises PageManager and PageAllocator on an in-memory file: durable and non-durable commits,
 * shrinking, page allocation and the saved allocator state. The tests keep their own handle on the
 * file behind the manager, so they can count syncs and read header bytes without going through the
 * code under test. A crash or reopen is played by copying the file's bytes into a second
 * MemoryFile and opening another manager on the copy. Commits are called directly on the manager
 * with ids, roots and page sets chosen by the test, so a PageAllocator does not learn that its
 * pages were committed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kelb/tree_store/page_store/allocator_state.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/allocator_state_standin.hpp"
#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::FaultBackend;
using testing::FaultPlan;
using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;

// With region_size unset the manager chooses the region size itself. A new file then has one
// region of 257 data pages, a number the growth, lowest-first and mark tests count on.
PageManager::OpenOptions options(std::optional<uint64_t> region_size = std::nullopt) {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = PS;
  o.cache_size = 1 << 24;
  o.region_size = region_size;
  return o;
}

// Throws instead of using ASSERT, which gtest allows only in functions returning void; the
// exception fails the running test.
std::shared_ptr<PageManager> open_pm(std::unique_ptr<StorageBackend> backend, PageManager::OpenOptions o = options()) {
  auto r = PageManager::open(std::move(backend), o);
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

// A manager on a fresh file, with every page free. The file is shared with the backend, so it
// stays readable after pm is reset.
struct Db {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<PageManager> pm;

  explicit Db(PageManager::OpenOptions o = options()) {
    pm = open_pm(std::make_unique<MemoryBackend>(file), o);
    pm->init_empty_allocator_state();
  }
  uint64_t syncs() const { return file->counters.syncs.load(); }
  uint64_t length() const { return file->snapshot().size(); }
  uint8_t flags_on_disk() const { return file->snapshot()[9]; }
  // Reads the little-endian transaction id of a commit slot straight from the file, from the
  // highest byte down. Slots are 128 bytes each and start at offset 64, with the id 104 bytes in:
  // for slot 1 that is 64 + 128 + 104, so bytes 296 to 303.
  uint64_t slot_id_on_disk(size_t slot) const {
    auto bytes = file->snapshot();
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = id << 8 | bytes[64 + 128 * slot + 104 + i];
    return id;
  }
  // Sets the file to a given layout with every page free, as a test fixture.
  void set_layout(const DatabaseLayout& layout) {
    // The allocators are reset last so that they are built for the layout the header now holds;
    // free and allocated pages must add up to its usable pages.
    ASSERT_TRUE(pm->storage().resize(layout.len()).has_value());
    ASSERT_TRUE(pm->with_state([&](PageManagerState& s) { s.header.set_layout(layout); }).has_value());
    pm->reset_allocator_state();
  }
};

// A root whose page need not exist: neither a commit nor a reopen through open_pm reads it or
// compares its checksum, so these tests can commit any index without allocating it.
BtreeHeader root_at(uint32_t index, uint64_t length = 1) {
  return BtreeHeader{PageNumber(0, index, 0), 0x1234, length};
}

TEST(DurableCommit, TwoPhaseSyncsTwiceAndFlipsThePrimary) {
  Db db;
  ASSERT_EQ(db.pm->with_state([](PageManagerState& s) { return s.header.primary_index(); }).value(), 0u);
  // Slot 0 is primary at first, so this commit lands in slot 1 and the next one back in slot 0.
  // The sync count is taken only after it, to leave out the syncs of opening and of this commit.
  ASSERT_TRUE(db.pm->commit(root_at(1), std::nullopt, 7, true, ShrinkPolicy::Never).has_value());
  EXPECT_EQ(db.flags_on_disk() & 1, 1);
  EXPECT_EQ(db.slot_id_on_disk(1), 7u);
  uint64_t before = db.syncs();
  ASSERT_TRUE(db.pm->commit(root_at(2), root_at(3), 8, true, ShrinkPolicy::Never).has_value());
  EXPECT_EQ(db.syncs() - before, 2u);
  EXPECT_EQ(db.flags_on_disk() & 1, 0);  // slot 0 = 1 - p now primary
  EXPECT_EQ(db.flags_on_disk() & 4, 4);  // two-phase flag set
  EXPECT_EQ(db.slot_id_on_disk(0), 8u);
  // The previous commit must survive in the other slot, which is what a fallback would read.
  EXPECT_EQ(db.slot_id_on_disk(1), 7u);
  EXPECT_EQ(db.pm->latest_transaction_id().value(), 8u);
  EXPECT_EQ(db.pm->primary_data_root(), root_at(2));
  EXPECT_EQ(db.pm->primary_system_root(), root_at(3));
  EXPECT_FALSE(db.pm->secondary_slot_is_latest());
}

TEST(DurableCommit, SinglePhaseSyncsOnceAndClearsTheFlag) {
  Db db;
  uint64_t before = db.syncs();
  ASSERT_TRUE(db.pm->commit(root_at(1), std::nullopt, 1, false, ShrinkPolicy::Never).has_value());
  EXPECT_EQ(db.syncs() - before, 1u);
  EXPECT_EQ(db.flags_on_disk() & 4, 0);
  EXPECT_EQ(db.flags_on_disk() & 1, 1);
  EXPECT_EQ(db.slot_id_on_disk(1), 1u);
  // The header read back from the file names the same commit.
  auto copy = std::make_shared<MemoryFile>();
  copy->bytes = db.file->snapshot();
  // The copy was taken before the first manager goes away, so the header checked below is the one
  // the commit wrote, whatever the teardown may still write to the original file.
  db.pm.reset();
  auto again = open_pm(std::make_unique<MemoryBackend>(copy));
  EXPECT_EQ(again->latest_transaction_id().value(), 1u);
  EXPECT_EQ(again->latest_data_root(), root_at(1));
}

TEST(NonDurableCommit, StaysInMemoryAndIsLostByACrash) {
  Db db;
  ASSERT_TRUE(db.pm->commit(root_at(1), std::nullopt, 1, false, ShrinkPolicy::Never).has_value());
  PageAllocator txn(db.pm, false);
  auto tracker = PageTracker::tracking();
  AllocatedPage page = txn.allocate(PS, *tracker).value();
  std::memset(page.page.mem().data(), 0xAB, PS);
  { AllocatedPage drop = std::move(page); }
  // Taken after the page was filled and released, so the comparison below also shows that neither
  // the page's bytes nor the header reach the file through the commit.
  std::vector<uint8_t> disk_before = db.file->snapshot();
  uint64_t syncs = db.syncs();
  PageSet allocated = txn.uncommitted_set().take_all();
  ASSERT_TRUE(db.pm->non_durable_commit(root_at(9), std::nullopt, 2, allocated).has_value());
  EXPECT_EQ(db.syncs(), syncs);
  EXPECT_EQ(db.file->snapshot(), disk_before);
  // The latest commit and the primary slot part ways here: commit 2 exists only in the secondary
  // slot in memory, while the primary still names commit 1, the one a crash returns to.
  EXPECT_EQ(db.pm->latest_transaction_id().value(), 2u);
  EXPECT_EQ(db.pm->primary_transaction_id().value(), 1u);
  EXPECT_TRUE(db.pm->secondary_slot_is_latest());
  EXPECT_EQ(db.pm->latest_data_root(), root_at(9));
  for (PageNumber p : allocated) EXPECT_TRUE(db.pm->is_unpersisted(p));
  EXPECT_TRUE(db.pm->storage().has_committed_pages_buffered());

  // A crash now: the file still holds the previous durable commit.
  auto copy = std::make_shared<MemoryFile>();
  copy->bytes = db.file->snapshot();
  auto crashed = open_pm(std::make_unique<MemoryBackend>(copy));
  EXPECT_EQ(crashed->latest_transaction_id().value(), 1u);
  EXPECT_EQ(crashed->latest_data_root(), root_at(1));

  // The next durable commit makes the non-durable pages permanent.
  ASSERT_TRUE(db.pm->commit(root_at(9), std::nullopt, 3, false, ShrinkPolicy::Never).has_value());
  for (PageNumber p : allocated) EXPECT_FALSE(db.pm->is_unpersisted(p));
  EXPECT_FALSE(db.pm->secondary_slot_is_latest());
  EXPECT_EQ(db.pm->primary_transaction_id().value(), 3u);
}

TEST(DurableCommit, FailedSyncLeavesTheSlotsAndFailsLaterCalls) {
  auto file = std::make_shared<MemoryFile>();
  auto plan = std::make_shared<FaultPlan>();
  auto pm = open_pm(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan));
  pm->init_empty_allocator_state();
  ASSERT_TRUE(pm->commit(root_at(1), std::nullopt, 1, true, ShrinkPolicy::Never).has_value());
  // Armed after the first commit, so only the syncs of the next one count.
  plan->fail_nth(FaultPlan::Op::Sync, 2);  // the second sync of a two-phase commit
  Status s = pm->commit(root_at(2), std::nullopt, 2, true, ShrinkPolicy::Never);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is<StorageError::Io>()) << s.error();
  // The slots in memory must still name commit 1. After the failure the manager refuses further
  // commits with PreviousIo, the non-durable one included, although that one would not have to
  // sync.
  EXPECT_EQ(pm->latest_transaction_id().value(), 1u);
  EXPECT_EQ(pm->latest_data_root(), root_at(1));
  EXPECT_TRUE(pm->commit(root_at(3), std::nullopt, 3, true, ShrinkPolicy::Never).error().is<StorageError::PreviousIo>());
  EXPECT_TRUE(pm->non_durable_commit(root_at(3), std::nullopt, 3, {}).error().is<StorageError::PreviousIo>());
}

// Region size 1024 pages, so that the shrink cases fit in small files.
constexpr uint64_t REGION_1024 = 1024 * PS;

DatabaseLayout layout_1024(uint32_t full_regions, uint32_t trailing) {
  // Zero trailing pages means no trailing region at all, not an empty one, so num_regions() counts
  // only the full regions.
  std::optional<RegionLayout> t;
  if (trailing) t = RegionLayout{trailing, 0, PS};
  return DatabaseLayout(RegionLayout{1024, 0, PS}, full_regions, t);
}

TEST(DurableCommit, ShrinkPolicies) {
  struct Case {
    const char* name;
    DatabaseLayout layout;
    // Zero leaves the whole file free, not just the last region, since the earlier regions are
    // then not marked either.
    uint32_t used_pages;  // pages 0.. of the last region in use
    ShrinkPolicy policy;
    DatabaseLayout expected;
  };
  // Default acts on the last region only. With 600 of 1024 pages free it cuts half of them, 1024 -
  // 300 = 724; 400 free is under half of 1024, so nothing goes. An empty last region is dropped
  // whole, but only that one: two free full regions become one. Maximum cuts all the free space at
  // the end, across regions, yet leaves one page.
  const Case cases[] = {
      {"default, 600 of 1024 free: half of them", layout_1024(0, 1024), 424, ShrinkPolicy::Default, layout_1024(0, 724)},
      {"default, 400 free: less than half", layout_1024(0, 1024), 624, ShrinkPolicy::Default, layout_1024(0, 1024)},
      {"maximum, 600 free", layout_1024(0, 1024), 424, ShrinkPolicy::Maximum, layout_1024(0, 424)},
      {"maximum, all free, one region: one page stays", layout_1024(0, 1024), 0, ShrinkPolicy::Maximum,
       layout_1024(0, 1)},
      {"never", layout_1024(0, 1024), 424, ShrinkPolicy::Never, layout_1024(0, 1024)},
      {"default, empty trailing region goes", layout_1024(1, 100), 0, ShrinkPolicy::Default, layout_1024(1, 0)},
      {"default, empty full region goes", layout_1024(2, 0), 0, ShrinkPolicy::Default, layout_1024(1, 0)},
      {"maximum, empty regions go until one page stays", layout_1024(2, 10), 0, ShrinkPolicy::Maximum,
       layout_1024(0, 1)},
  };
  for (const Case& c : cases) {
    Db db(options(REGION_1024));
    db.set_layout(c.layout);
    uint32_t last = c.layout.num_regions() - 1;
    // Everything before the last region is in use, and the first used_pages of the last region.
    for (uint32_t r = 0; r < last && c.used_pages > 0; ++r) {
      ASSERT_TRUE(db.pm->mark_page_allocated(PageNumber(r, 0, 10)).has_value());
    }
    for (uint32_t i = 0; i < c.used_pages; ++i) {
      ASSERT_TRUE(db.pm->mark_page_allocated(PageNumber(last, i, 0)).has_value()) << c.name;
    }
    // Shrinking may remove only free pages, so this count must be the same after the commit. In
    // the first case 424 pages stay allocated and 300 free, which makes the expected 724.
    uint64_t allocated = db.pm->count_allocated_pages();
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, 1, false, c.policy).has_value()) << c.name;
    DatabaseLayout got = db.pm->current_layout();
    EXPECT_EQ(got.full_region_count(), c.expected.full_region_count()) << c.name;
    EXPECT_EQ(got.trailing_data_pages(), c.expected.trailing_data_pages()) << c.name;
    EXPECT_EQ(db.length(), c.expected.len()) << c.name;
    EXPECT_EQ(db.pm->count_allocated_pages(), allocated) << c.name;
    EXPECT_EQ(db.pm->count_free_pages() + allocated, c.expected.usable_pages()) << c.name;
    // The header on disk describes the shorter file.
    auto copy = std::make_shared<MemoryFile>();
    copy->bytes = db.file->snapshot();
    db.pm.reset();
    auto again = open_pm(std::make_unique<MemoryBackend>(copy), options(REGION_1024));
    EXPECT_EQ(again->current_layout(), got) << c.name;
  }
}

TEST(PageAllocation, OwnPagesGoBackAtOnceOthersWaitForTheCommit) {
  Db db;
  auto tracker = PageTracker::tracking();
  PageAllocator first(db.pm, false);
  // The temporary AllocatedPage is released at the end of this statement, so only the number is
  // kept and no page is held across the commit.
  PageNumber committed = first.allocate(PS, *tracker).value().number;
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, 1, false, ShrinkPolicy::Never).has_value());

  PageAllocator txn(db.pm, false);
  uint64_t free_before = db.pm->count_free_pages();
  // Two base pages make one page of order 1, so the free count, which is in base pages, drops by
  // 2.
  PageNumber own = txn.allocate(2 * PS, *tracker).value().number;
  EXPECT_EQ(own.page_order, 1);
  EXPECT_TRUE(txn.uncommitted(own));
  EXPECT_FALSE(txn.uncommitted(committed));
  EXPECT_EQ(db.pm->count_free_pages(), free_before - 2);
  std::vector<PageNumber> freed;
  // A page of this transaction returns to the allocator immediately. The committed one may still
  // be referenced by the last commit, so it is only added to freed for the caller to release
  // later.
  txn.free_if_uncommitted(own, *tracker, freed);
  txn.free_if_uncommitted(committed, *tracker, freed);
  EXPECT_EQ(freed, std::vector<PageNumber>{committed});
  EXPECT_EQ(db.pm->count_free_pages(), free_before);  // own page back, the committed one still taken
  EXPECT_FALSE(txn.uncommitted(own));
  Result<PageSet> recorded = tracker->close();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->size(), 1u);  // the committed page; the own one was recorded and forgotten
  EXPECT_TRUE(recorded->contains(committed));
}

TEST(PageAllocation, RollbackFreesEveryPageOfTheTransaction) {
  Db db;
  uint64_t free_before = db.pm->count_free_pages();
  PageAllocator txn(db.pm, false);
  PageAllocator copy = txn;  // copies share the uncommitted set
  auto tracker = PageTracker::not_tracking();
  std::vector<PageNumber> pages;
  // Three base pages do not fit a page of order 1, so that request takes a larger block than it
  // asked for. The rollback has to return the whole block for the free count to match again.
  for (uint64_t size : {PS, 3 * PS, PS, 16 * PS}) pages.push_back(copy.allocate(size, *tracker).value().number);
  for (PageNumber p : pages) EXPECT_TRUE(txn.uncommitted(p));
  txn.rollback_uncommitted();
  for (PageNumber p : pages) EXPECT_FALSE(txn.uncommitted(p)) << p.to_string();
  EXPECT_EQ(db.pm->count_free_pages(), free_before);
  EXPECT_EQ(db.pm->count_allocated_pages(), 0u);
}

TEST(PageAllocation, GrowthExtendsTheFileAndSyncsIt) {
  Db db;
  DatabaseLayout before = db.pm->current_layout();
  ASSERT_EQ(before.trailing_data_pages(), 257u);
  uint64_t syncs = db.syncs();
  PageAllocator txn(db.pm, false);
  auto tracker = PageTracker::not_tracking();
  // 512 pages do not fit in 257: the single region grows to max(2 * 257, 257 + 2 * 512) pages.
  AllocatedPage big = txn.allocate(512 * PS, *tracker).value();
  // Order 9 is 2^9 = 512 base pages. Of the two growth targets, 514 and 1281, the larger wins, and
  // the file adds one header page: 1282 pages in all.
  EXPECT_EQ(big.number.page_order, 9);
  EXPECT_EQ(db.pm->current_layout().trailing_data_pages(), 257u + 1024u);
  EXPECT_EQ(db.length(), (1 + 257 + 1024) * PS);
  EXPECT_EQ(db.syncs() - syncs, 1u);
  // The abort gives the growth back once the pages are free.
  { AllocatedPage drop = std::move(big); }
  // The pages must be free before the layout shrinks, because the block lies in the space that is
  // cut off.
  txn.rollback_uncommitted();
  ASSERT_TRUE(db.pm->restore_layout(db.pm->current_layout()).has_value());  // not shorter: nothing
  EXPECT_EQ(db.length(), (1 + 257 + 1024) * PS);
  ASSERT_TRUE(db.pm->restore_layout(before).has_value());
  EXPECT_EQ(db.pm->current_layout(), before);
  EXPECT_EQ(db.length(), before.len());
  EXPECT_EQ(db.pm->count_free_pages(), 257u);
}

TEST(PageAllocation, LowestFirstTakesTheFrontOfTheFile) {
  Db db;  // 257 pages: a free block of 256 and the lone page 256
  auto tracker = PageTracker::not_tracking();
  PageAllocator txn(db.pm, false);
  // A transaction's pages come out side by side from the start of the lowest large free block.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(txn.allocate(PS, *tracker).value().number, PageNumber(0, i, 0));
  // Leaves a one-page hole at index 1, below the transaction's last page at index 3.
  txn.free(PageNumber(0, 1, 0), *tracker);
  // Lowest-first takes the hole; the transaction's next page follows its last one instead.
  PageAllocator compaction(db.pm, true);
  EXPECT_EQ(compaction.allocate(PS, *tracker).value().number, PageNumber(0, 1, 0));
  compaction.free(PageNumber(0, 1, 0), *tracker);
  EXPECT_EQ(txn.allocate(PS, *tracker).value().number, PageNumber(0, 4, 0));
  // With the hole still open, allocate_lowest fills it even in a transaction that otherwise
  // continues after its last page. Pages 0 to 4 are then taken, so the next lowest is 5.
  EXPECT_EQ(txn.allocate_lowest(PS, *tracker).value().number, PageNumber(0, 1, 0));
  EXPECT_EQ(txn.allocate_lowest(PS, *tracker).value().number, PageNumber(0, 5, 0));
}

TEST(NonDurablePagesOfThePageManager, ClaimingPendingFreesInARange) {
  Db db;
  auto tracker = PageTracker::not_tracking();
  PageAllocator txn(db.pm, false);
  std::vector<PageNumber> p;
  for (int i = 0; i < 6; ++i) p.push_back(txn.allocate(PS, *tracker).value().number);
  PageSet unpersisted = {p[1], p[2]};
  ASSERT_TRUE(db.pm->non_durable_commit(std::nullopt, std::nullopt, 2, unpersisted).has_value());
  db.pm->append_pending_frees(3, {p[0]});
  db.pm->append_pending_frees(4, {p[1], p[2]});  // all unpersisted
  db.pm->append_pending_frees(6, {p[3], p[4]});  // none unpersisted
  db.pm->append_pending_frees(7, {p[5]});
  uint64_t free_before = db.pm->count_free_pages();
  // The range is half-open: 4 and 6 are claimed, 7 is not. Only the unpersisted pages of
  // transaction 4 become free at once, which gives the 2 extra free pages. Transaction 6 is
  // reported too, but its pages stay pending because a durable commit may still need them.
  EXPECT_EQ(db.pm->claim_pending_frees_in_range(4, 7), (std::vector<TransactionId>{4, 6}));
  EXPECT_EQ(db.pm->count_free_pages(), free_before + 2);
  EXPECT_FALSE(db.pm->is_unpersisted(p[1]));
  EXPECT_EQ(db.pm->pending_frees_snapshot(), (std::vector<PageNumber>{p[0], p[3], p[4], p[5]}));
  EXPECT_TRUE(db.pm->claim_pending_frees_in_range(7, 7).empty());
  // Drops the entries of transactions 6 and 7 and keeps that of 3: entries later than the given id
  // go, earlier ones stay.
  db.pm->discard_pending_frees_through(5);
  EXPECT_EQ(db.pm->pending_frees_snapshot(), (std::vector<PageNumber>{p[0]}));
}

TEST(AllocatorStateOfThePageManager, SaveAndLoadGiveTheSameHash) {
  Db db;
  auto tracker = PageTracker::not_tracking();
  PageAllocator txn(db.pm, false);
  std::vector<PageNumber> live;
  for (int i = 0; i < 40; ++i) live.push_back(txn.allocate(PS << (i % 3), *tracker).value().number);
  // The indexes divisible by 3 are exactly the one-page allocations, so pages of orders 1 and 2
  // stay allocated beside freed single pages.
  for (int i = 0; i < 40; i += 3) txn.free(live[i], *tracker);
  // The table's records live in pages of the committing transaction, as the real table's do.
  test::AllocatorStateStandIn table(
      [&](uint64_t bytes) -> Result<PageNumber> {
        KELB_TRY(AllocatedPage page, txn.allocate(bytes, *tracker));
        return page.number;
      },
      [&](PageNumber p) { txn.free(p, *tracker); });
  int attempts = 0;
  // Storing the state allocates pages for the table, which changes the state being stored. When
  // the in-place save returns false the table is cleared and the save starts again; the tenth
  // failed attempt ends the test.
  while (true) {
    ++attempts;
    uint32_t n = db.pm->save_allocator_state(table, 1).value();
    if (db.pm->try_save_allocator_state_in_place(table, n).value()) break;
    table.clear();
    ASSERT_LT(attempts, 10);
  }
  EXPECT_TRUE(table.faults().empty());
  // Taken after the table has its pages, since the stored state has to count those as allocated
  // too.
  Fingerprint saved = db.pm->allocator_state_hash();
  uint64_t allocated = db.pm->count_allocated_pages();
  // Commits under the id given to save_allocator_state. The validity check depends on the latest
  // commit, which is why commit 2 below makes the table stale without any page changing hands.
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, 1, false, ShrinkPolicy::Never).has_value());
  EXPECT_TRUE(db.pm->is_valid_allocator_state(table).value());

  db.pm->invalidate_allocator_state();
  EXPECT_TRUE(db.pm->allocator_state_invalidated());
  ASSERT_TRUE(db.pm->load_allocator_state(table).has_value());
  EXPECT_FALSE(db.pm->allocator_state_invalidated());
  EXPECT_EQ(db.pm->allocator_state_hash(), saved);
  EXPECT_EQ(db.pm->count_allocated_pages(), allocated);
  // A state rebuilt from the reachable pages (the repair) hashes the same.
  db.pm->reset_allocator_state();
  // The set still holds the live pages and the table's own pages, as the commit on the manager did
  // not empty it; the freed ones have left it.
  for (PageNumber p : txn.uncommitted_set().take_all()) ASSERT_TRUE(db.pm->mark_page_allocated(p).has_value());
  EXPECT_EQ(db.pm->allocator_state_hash(), saved);
  // A later commit that does not store the state makes it stale.
  ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, 2, false, ShrinkPolicy::Never).has_value());
  EXPECT_FALSE(db.pm->is_valid_allocator_state(table).value());
}

TEST(AllocatorStateOfThePageManager, MarkPageAllocatedChecksTheOrderFirst) {
  Db db;
  // An order 21 page would also run past the 257 pages of the region, so the message shows that
  // the order is checked before the extent.
  Status s = db.pm->mark_page_allocated(PageNumber(0, 0, 21));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
  s = db.pm->mark_page_allocated(PageNumber(1, 0, 0));
  EXPECT_EQ(s.error().to_string(), "DB corrupted: Page r1.0/0 is in region 1, but the database has 1 region(s)");
  // Index 256 is the last of the 257 pages, and 257 the first one outside.
  EXPECT_TRUE(db.pm->mark_page_allocated(PageNumber(0, 256, 0)).has_value());
  s = db.pm->mark_page_allocated(PageNumber(0, 257, 0));
  EXPECT_EQ(s.error().to_string(),
            "DB corrupted: Page r0.257/0 extends past the end of its region, which has 257 pages");
}

}  // namespace
}  // namespace kelb
