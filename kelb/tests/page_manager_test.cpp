/*
 * Exercises the page manager from opening a file to closing it, mostly on in-memory files whose
 * bytes can be inspected or damaged between steps. The tests cover the layout and header of a new
 * file, the files and pages that are refused, file locks, and the recovery flag that is synced to
 * the header and cleared only by a close that meets all its conditions. Fault plans make a chosen
 * read, write, sync or length change fail, and simulated power loss keeps only part of the
 * unsynced data. Many cases reopen the resulting bytes and check what a later open makes of them.
 */
#include "kelb/tree_store/page_store/page_manager.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"
#include "support/power_loss_backend.hpp"
#include "support/temp_dir.hpp"

namespace kelb {
namespace {

using testing::FaultBackend;
using testing::FaultPlan;
using testing::MemoryBackend;
using testing::MemoryFile;
using testing::TempDir;

constexpr uint64_t PS = 4096;
// One header page and 257 data pages, 1056768 bytes in all.
constexpr uint64_t NEW_FILE_LEN = 258 * PS;

// With create false, an empty file is an error instead of becoming a new database, which matters
// wherever a test reopens a file that a crash may have left empty.
PageManager::OpenOptions opts(bool create = true, uint8_t lock_mode = 0) {
  PageManager::OpenOptions o;
  o.create_if_empty = create;
  o.page_size = PS;
  o.cache_size = 1 << 24;
  o.lock_mode = lock_mode;
  return o;
}

std::unique_ptr<StorageBackend> file_backend(const std::filesystem::path& p) {
  return std::move(FileBackend::open(p, {.create = true}).value());
}

// Reads through a handle of its own, so it shows what has reached the file while the database is
// still open. A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}


std::shared_ptr<PageManager> open_ok(std::unique_ptr<StorageBackend> b, PageManager::OpenOptions o = opts()) {
  auto r = PageManager::open(std::move(b), o);
  // A fatal gtest assertion cannot be used in a function that returns a value, so a failed open
  // throws, which fails the calling test with the error's text.
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

// The file must hold at least DB_HEADER_SIZE bytes, as the copy is not checked against its length.
std::vector<uint8_t> header_of(const std::shared_ptr<MemoryFile>& f) {
  auto s = f->snapshot();
  return std::vector<uint8_t>(s.begin(), s.begin() + DB_HEADER_SIZE);
}

// Marks the allocator state loaded, as the allocation layer does after open.
void pretend_allocators_loaded(PageManager& pm) {
  // Without this state, close() leaves the recovery flag set, so tests that expect a clean close
  // have to call this first.
  ASSERT_TRUE(pm.with_state([](PageManagerState& s) { s.allocators.kind = AllocatorState::Kind::Loaded; }));
}

TEST(PageManagerOpenTest, NewFileLayoutAndBytes) {
  TempDir dir;
  auto pm = open_ok(file_backend(dir / "db"));
  EXPECT_TRUE(pm->has_no_commits());
  EXPECT_TRUE(pm->two_phase_commit());
  DatabaseLayout layout = pm->current_layout();
  // The 257 pages do not fill a region, whose limit here is 1048576 pages or 4 GiB, so they all
  // belong to the trailing region.
  EXPECT_EQ(layout.full_region_count(), 0u);
  EXPECT_EQ(layout.trailing_data_pages(), 257u);
  EXPECT_EQ(layout.max_data_pages(), 1u << 20);
  EXPECT_EQ(pm->latest_transaction_id().value(), 0u);
  EXPECT_FALSE(pm->latest_data_root());
  EXPECT_FALSE(pm->latest_system_root());
  EXPECT_TRUE(pm->file_length_matches_layout().value());

  auto bytes = read_file(dir / "db");
  ASSERT_EQ(bytes.size(), NEW_FILE_LEN);
  const uint8_t head[16] = {'k', 'e', 'l', 'b', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A, 0x04, 0, 0, 0x00, 0x10, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data(), head, sizeof head));
  EXPECT_EQ(bytes[28], 0x01);  // 257 trailing data pages
  EXPECT_EQ(bytes[29], 0x01);
  // Offsets 64 and 192 are where the two commit slots begin, each with its format version; a 2 in
  // this place makes open ask for an upgrade.
  EXPECT_EQ(bytes[64], 3);
  EXPECT_EQ(bytes[192], 3);
  // Nothing after the header in the first page is written.
  EXPECT_TRUE(std::all_of(bytes.begin() + DB_HEADER_SIZE, bytes.begin() + PS, [](uint8_t b) { return b == 0; }));
  auto parsed = DatabaseHeader::from_bytes(std::span(bytes).first(DB_HEADER_SIZE), PS);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->primary_corrupted || parsed->secondary_corrupted);
  EXPECT_FALSE(parsed->header.recovery_required());
}

TEST(PageManagerOpenTest, NewFileIsWrittenWithoutMagicFirst) {
  auto file = std::make_shared<MemoryFile>();
  auto plan = std::make_shared<FaultPlan>();
  plan->fail_nth(FaultPlan::Op::Sync, 2);  // the sync after the header with the magic
  auto r = PageManager::open(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan), opts());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DatabaseError::Storage>());
  // One sync reached the file, the one before the magic was written; the second was stopped by the
  // plan.
  EXPECT_EQ(file->counters.syncs, 1u);
  // What reached the disk by the first sync has no magic; a later open refuses it.
  auto image = file->snapshot();
  EXPECT_EQ(image.size(), NEW_FILE_LEN);
  auto crashed = std::make_shared<MemoryFile>();
  crashed->bytes = image;
  // The magic takes the first nine bytes. Clearing them gives a file of full length whose creation
  // never finished, and open must not take it for a database.
  std::memset(crashed->bytes.data(), 0, 9);  // the state after the first flush
  auto refused = PageManager::open(std::make_unique<MemoryBackend>(crashed), opts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "I/O error: Not a kelb database: magic number mismatch");
}

TEST(PageManagerOpenTest, RefusedFiles) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool create;
    std::string message;
  };
  std::vector<uint8_t> zeros(PS * 4, 0);
  // Asking for creation does not allow a file with content to be overwritten: both the five-byte
  // start of the magic and the four pages of zeros are refused with create set to true.
  std::vector<Case> cases = {
      {{}, false, "I/O error: Database file is empty and creating a new database was not requested"},
      {{'k', 'e', 'l', 'b', 0x1A}, true, "I/O error: Not a kelb database: magic number mismatch"},
      {zeros, true, "I/O error: Not a kelb database: magic number mismatch"},
  };
  for (const auto& c : cases) {
    auto file = std::make_shared<MemoryFile>();
    file->bytes = c.bytes;
    auto r = PageManager::open(std::make_unique<MemoryBackend>(file), opts(c.create));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    // The reason lies two levels down: the database error wraps a storage error, which in turn
    // carries the I/O error with its kind.
    auto* io = r.error().get_if<DatabaseError::Storage>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.get_if<StorageError::Io>()->error.kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(file->bytes, c.bytes);  // left untouched
  }
}

TEST(PageManagerOpenTest, UpgradeRequiredAndCorruptHeaderFailOpen) {
  auto file = std::make_shared<MemoryFile>();
  { auto pm = open_ok(std::make_unique<MemoryBackend>(file)); }
  auto v2 = std::make_shared<MemoryFile>();
  v2->bytes = file->snapshot();
  // Only the version byte of one slot is changed, and open must name that version rather than
  // report a corrupt header.
  v2->bytes[192] = 2;
  auto r = PageManager::open(std::make_unique<MemoryBackend>(v2), opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DatabaseError(DatabaseError::UpgradeRequired{2}));

  auto wrong_size = std::make_shared<MemoryFile>();
  wrong_size->bytes = file->snapshot();
  auto o = opts();
  // The file was made with pages of 4096 bytes; a different expected size must fail the open
  // instead of reading the file with the wrong page boundaries.
  o.page_size = 8192;
  auto r2 = PageManager::open(std::make_unique<MemoryBackend>(wrong_size), o);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().to_string(), "DB corrupted: Database page size 4096 does not match expected 8192");
}

TEST(PageManagerOpenTest, SecondOpenInSameProcessFails) {
  TempDir dir;
  auto first = open_ok(file_backend(dir / "db"));
  auto second = PageManager::open(file_backend(dir / "db"), opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), DatabaseError(DatabaseError::DatabaseAlreadyOpen{}));
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // The first open is untouched.
  EXPECT_TRUE(first->get_page(PageNumber(0, 3, 0), ReadHint::None));
  // Closing without a writer guard still releases the file lock, as the open that follows shows.
  ASSERT_TRUE(first->close(nullptr));
  EXPECT_TRUE(PageManager::open(file_backend(dir / "db"), opts()));
}

TEST(PageManagerOpenTest, SecondOpenFromAnotherProcessFails) {
  TempDir dir;
  auto first = open_ok(file_backend(dir / "db"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit at each step, so it never runs the destructors of the database
  // and directory it inherited from the parent. The exit code tells which step went wrong: 10 for
  // the backend, 11 for an open that should have failed, 12 for a different error.
  if (pid == 0) {
    auto backend = FileBackend::open(dir / "db", {});
    if (!backend) _exit(10);
    auto r = PageManager::open(std::move(*backend), opts());
    if (r) _exit(11);
    _exit(r.error().to_string() == "Database already open. Cannot acquire lock." ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PageManagerOpenTest, LongerFileGetsLayoutFromLengthAndHeaderRewritten) {
  auto file = std::make_shared<MemoryFile>();
  { auto pm = open_ok(std::make_unique<MemoryBackend>(file)); }
  // The header still records 257 data pages while the file now has room for 258. Open goes by the
  // length and writes the new count back to the header.
  file->bytes.resize(NEW_FILE_LEN + PS, 0);
  auto pm = open_ok(std::make_unique<MemoryBackend>(file), opts(false));
  EXPECT_EQ(pm->current_layout().trailing_data_pages(), 258u);
  auto parsed = DatabaseHeader::from_bytes(header_of(file), PS);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.trailing_region_data_pages(), 258u);
  // A shorter file is refused.
  auto short_file = std::make_shared<MemoryFile>();
  short_file->bytes = file->snapshot();
  // The copied header already records 258 data pages, a layout of 259 pages or 1060864 bytes, and
  // the file is cut to 257 pages or 1052672 bytes.
  short_file->bytes.resize(NEW_FILE_LEN - PS);
  auto r = PageManager::open(std::make_unique<MemoryBackend>(short_file), opts(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "DB corrupted: File truncated below stored layout: file_len=1052672, layout_len=1060864");
}

TEST(PageManagerPagesTest, GetPageReadsTheRightBytes) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_ok(std::make_unique<MemoryBackend>(file));
  {
    std::lock_guard lock(file->mutex);
    // Region 0 data starts after the header page; page index 5 of order 1 covers data pages 10-11.
    std::memset(file->bytes.data() + PS + 10 * PS, 0xAB, 2 * PS);
  }
  // This is the first read of the page, so it has to fetch the bytes just placed in the file.
  auto page = pm->get_page(PageNumber(0, 5, 1), ReadHint::None);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->memory().size(), 2 * PS);
  EXPECT_EQ(page->memory()[0], 0xAB);
  EXPECT_EQ(page->memory()[2 * PS - 1], 0xAB);
  EXPECT_EQ(page->number, PageNumber(0, 5, 1));

  auto big = pm->get_page(PageNumber(0, 0, 21), ReadHint::None);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
  // A whole-region run on a small file is refused before anything is allocated or read.
  auto beyond = pm->get_page(PageNumber::from_packed((uint64_t{20} << 59) | 1), ReadHint::None);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "DB corrupted: Page r0.0/20 lies beyond the end of the database file");
  // Refusing a bad page number is no I/O failure, so it must not latch the storage as failed and
  // block later reads.
  EXPECT_FALSE(pm->storage_failed());
  // A run that fits only once the file has grown is refused, then readable after the growth.
  EXPECT_FALSE(pm->get_page(PageNumber(0, 1, 10), ReadHint::None));
  {
    std::lock_guard lock(file->mutex);
    // Index 1 of order 10 covers data pages 1024 to 2047, so the file must hold 2048 data pages
    // after the header page. The test changes only the file, not the layout, so the check has to
    // follow the current file length.
    file->bytes.resize(PS + 2048 * PS);
  }
  EXPECT_TRUE(pm->get_page(PageNumber(0, 1, 10), ReadHint::None));
}

TEST(PageManagerPagesTest, PageOutsideItsRegionIsRefused) {
  auto o = opts();
  // 4 MiB divided by pages of 4096 bytes gives the 1024 pages.
  o.region_size = uint64_t{1} << 22;  // 1024 data pages per region
  auto pm = open_ok(std::make_unique<MemoryBackend>(), o);
  EXPECT_EQ(pm->current_layout().max_data_pages(), 1024u);
  // Index 600 of order 1 stands for data pages 1200 and 1201, past the 1024 of the region, whereas
  // index 100 below stands for 200 and 201 and fits.
  auto r = pm->get_page(PageNumber(0, 600, 1), ReadHint::None);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DB corrupted: Page r0.600/1 lies outside a region of 1024 data pages");
  EXPECT_TRUE(pm->get_page(PageNumber(0, 100, 1), ReadHint::None));
}

TEST(PageManagerPagesTest, ReadFailureLatchesPreviousIo) {
  auto plan = std::make_shared<FaultPlan>();
  auto pm = open_ok(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(), plan));
  ASSERT_TRUE(pm->get_page(PageNumber(0, 1, 0), ReadHint::None));
  // The count starts at this call, so the next read fails although page 1 has been read before.
  // From then on, anything that needs the file reports the earlier failure, and only cached pages
  // are still served.
  plan->fail_nth(FaultPlan::Op::Read, 1);
  auto failed = pm->get_page(PageNumber(0, 2, 0), ReadHint::None);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StorageError::Io>());
  EXPECT_EQ(pm->get_page(PageNumber(0, 3, 0), ReadHint::None).error(), StorageError::previous_io());
  EXPECT_TRUE(pm->get_page(PageNumber(0, 1, 0), ReadHint::None));  // still cached
  EXPECT_EQ(pm->mark_recovery_required().error(), StorageError::previous_io());
}


TEST(PageManagerRecoveryTest, FlagLifecycleAndCleanClose) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_ok(std::make_unique<MemoryBackend>(file));
  uint64_t syncs = file->counters.syncs;
  ASSERT_TRUE(pm->mark_recovery_required());
  // Marking must sync by itself: the flag has to be on disk before later changes can rely on it
  // after a crash.
  EXPECT_EQ(file->counters.syncs, syncs + 1);
  // Bit 0x02 of this byte is the recovery flag; a new file has 0x04 here, and the clean close
  // below brings that value back.
  EXPECT_EQ(header_of(file)[9], 0x06);
  pretend_allocators_loaded(*pm);
  auto guard = pm->acquire_writer_lock().value();
  ASSERT_TRUE(pm->close(guard));
  EXPECT_EQ(header_of(file)[9], 0x04);
  EXPECT_EQ(pm->get_page(PageNumber(0, 9, 0), ReadHint::None).error(), StorageError::database_closed());
  EXPECT_EQ(pm->mark_recovery_required().error(), StorageError::database_closed());
  EXPECT_EQ(file->counters.closes, 1u);
}

TEST(PageManagerRecoveryTest, CloseLeavesFlagSetWhenNotSafe) {
  enum Kind { NoGuard, RollbackIncomplete, NotLoaded, Invalidated, FailedStorage };
  // Each kind breaks exactly one condition of a clean close and meets the others, so a flag that
  // stays set can be traced to that condition.
  for (Kind kind : {NoGuard, RollbackIncomplete, NotLoaded, Invalidated, FailedStorage}) {
    auto file = std::make_shared<MemoryFile>();
    auto plan = std::make_shared<FaultPlan>();
    auto pm = open_ok(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan));
    ASSERT_TRUE(pm->mark_recovery_required());
    if (kind != NotLoaded) pretend_allocators_loaded(*pm);
    if (kind == RollbackIncomplete) pm->set_rollback_incomplete(true);
    if (kind == Invalidated) {
      ASSERT_TRUE(pm->with_state([](PageManagerState& s) { s.allocators.kind = AllocatorState::Kind::Invalidated; }));
    }
    if (kind == FailedStorage) {
      // The failed read latches the storage error before close() is called.
      plan->fail_nth(FaultPlan::Op::Read, 1);
      EXPECT_FALSE(pm->get_page(PageNumber(0, 7, 0), ReadHint::None));
    }
    auto guard = kind == NoGuard ? nullptr : pm->acquire_writer_lock().value();
    // An unclean close is not an error to the caller: it succeeds and shuts the storage, and the
    // flag left in the header tells the next open that recovery is needed.
    Status closed = pm->close(guard);
    EXPECT_TRUE(closed) << kind;
    EXPECT_EQ(header_of(file)[9] & 0x02, 0x02) << kind;
    EXPECT_TRUE(pm->storage_closed());
    EXPECT_EQ(pm->check_storage().error(), StorageError::database_closed());
  }
}

TEST(PageManagerRecoveryTest, FailedFirstFlushAtCloseIsNotReported) {
  auto file = std::make_shared<MemoryFile>();
  auto plan = std::make_shared<FaultPlan>();
  auto pm = open_ok(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), plan));
  ASSERT_TRUE(pm->mark_recovery_required());
  pretend_allocators_loaded(*pm);
  // The sync of mark_recovery_required is already past, so this hits the first one that close()
  // makes. The flag must then stay on disk, because the data it vouches for may not have been
  // synced.
  plan->fail_nth(FaultPlan::Op::Sync, 1);
  EXPECT_TRUE(pm->close(pm->acquire_writer_lock().value()));
  EXPECT_EQ(header_of(file)[9] & 0x02, 0x02);
}

TEST(PageManagerRecoveryTest, FlagSetOnDiskIsReconciledAtOpen) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto pm = open_ok(std::make_unique<MemoryBackend>(file));
    ASSERT_TRUE(pm->mark_recovery_required());
    // Crash: no close.
  }
  file->bytes.resize(NEW_FILE_LEN + 2 * PS, 0);  // grown by writes that never reached the header
  auto pm = open_ok(std::make_unique<MemoryBackend>(file), opts(false));
  // The two added pages raise the 257 data pages to 259. Open writes this count to the header but
  // must keep the recovery flag, since nothing has been recovered yet.
  EXPECT_EQ(pm->current_layout().trailing_data_pages(), 259u);
  auto parsed = DatabaseHeader::from_bytes(header_of(file), PS);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->header.recovery_required());
  EXPECT_EQ(parsed->header.trailing_region_data_pages(), 259u);
}

TEST(PageManagerHeaderTest, HeaderRereadsAndAccessors) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = open_ok(std::make_unique<MemoryBackend>(file));
  // The value tells whether the primary slot on disk is damaged: false here, and true at the end
  // of the test after a bit is flipped.
  EXPECT_FALSE(pm->read_header_from_disk().value());
  auto v = pm->verify_header_on_disk();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->clean);
  EXPECT_FALSE(v->primary_transaction_changed);

  // Write a header with a newer commit in slot 1 behind the page manager's back.
  DatabaseHeader h = DatabaseHeader::from_bytes(header_of(file), PS)->header;
  // The new commit is prepared in the secondary slot and becomes the primary one by the swap,
  // which leaves transaction 0 in the other slot.
  h.secondary_slot().transaction_id = 5;
  h.secondary_slot().user_root = BtreeHeader{PageNumber(0, 4, 0), 1, 1};
  h.swap_primary_slot();
  ASSERT_TRUE(pm->write_header(h));
  ASSERT_TRUE(pm->storage().flush());
  // Verifying also takes over what it finds on disk: the accessors below answer with transaction 5
  // and its root, though the page manager never made that commit.
  v = pm->verify_header_on_disk();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->clean);
  EXPECT_TRUE(v->primary_transaction_changed);
  EXPECT_EQ(pm->primary_transaction_id().value(), 5u);
  EXPECT_EQ(pm->latest_data_root()->root, PageNumber(0, 4, 0));
  EXPECT_FALSE(pm->has_no_commits());
  EXPECT_EQ(pm->latest_commit_header()->transaction_id, 5u);

  // The other slot still holds the first state of the file, so the primary transaction goes back
  // to 0.
  pm->swap_primary_slot();
  EXPECT_EQ(pm->primary_transaction_id().value(), 0u);

  // A damaged primary slot on disk is reported.
  {
    std::lock_guard lock(file->mutex);
    // Slot 1 begins at 192 and is the primary slot on disk since the header written above; one
    // changed bit inside it is enough to be noticed.
    file->bytes[192 + 40] ^= 1;
  }
  EXPECT_TRUE(pm->read_header_from_disk().value());
}

TEST(PageManagerHeaderTest, PoisonedStateLockIsReported) {
  auto pm = open_ok(std::make_unique<MemoryBackend>());
  // An exception that leaves the callback may have left the state half changed, so the lock counts
  // as poisoned and later uses of the state return an error. Closing still succeeds, so the
  // storage can be shut.
  try {
    (void)pm->with_state([](PageManagerState&) -> int { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  auto id = pm->latest_transaction_id();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is<StorageError::LockPoisoned>());
  EXPECT_NE(id.error().to_string().find("Poisoned internal lock: "), std::string::npos);
  EXPECT_TRUE(pm->latest_commit_header().error().is<StorageError::LockPoisoned>());
  EXPECT_TRUE(pm->close(nullptr));
}

TEST(PageManagerLockTest, SharedFileModesAreRefusedBeforeTheFileIsTouched) {
  TempDir dir;
  for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
    // The backend itself creates the file, so it exists after a refused open but must still be
    // empty.
    auto opened = PageManager::open(file_backend(dir / "db"), opts(true, mode));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              fmt::format("I/O error: Lock mode {} is not supported: only lock mode 0, in which one process owns "
                          "the file, is",
                          mode));
    EXPECT_EQ(std::filesystem::file_size(dir / "db"), 0u);
  }
  // Nothing of the refused opens stays locked.
  auto pm = open_ok(file_backend(dir / "db"));
  EXPECT_EQ(std::filesystem::file_size(dir / "db"), NEW_FILE_LEN);
}

TEST(PageManagerLockTest, ModeZeroTakesNoTransactionBytes) {
  TempDir dir;
  auto pm = open_ok(file_backend(dir / "db"));
  EXPECT_TRUE(pm->lock_transaction_byte(TRANSACTION_ID_LOCK_LIMIT));
  // In mode 0 a second request neither waits nor fails; both calls give the same guard.
  auto g1 = pm->acquire_writer_lock().value();
  auto g2 = pm->acquire_writer_lock().value();
  EXPECT_EQ(g1, g2);
}

TEST(PageManagerPowerLossTest, CreatedDatabaseSurvivesAnyCrashAfterOpen) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    auto disk = std::make_shared<testing::PowerLossDisk>();
    {
      auto pm = open_ok(std::make_unique<testing::PowerLossBackend>(disk));
      ASSERT_TRUE(pm->mark_recovery_required());
      // Unsynced scribbles over data pages, then power goes.
      auto page = pm->storage().writable_page(PS * 3, PS, true).value();
      // The scribble is never flushed by the test, and the database goes away without a close, as
      // in a crash.
      std::memset(page.mem().data(), 0xCD, PS);
    }
    auto image = disk->crash(seed, 50, 50);
    // Creation is turned off, so a file lost in the crash would fail the open instead of passing
    // as a fresh database.
    auto reopened = PageManager::open(std::make_unique<MemoryBackend>([&] {
                                        auto f = std::make_shared<MemoryFile>();
                                        f->bytes = image;
                                        return f;
                                      }()),
                                      opts(false));
    ASSERT_TRUE(reopened) << seed << ": " << reopened.error().to_string();
    // The flag was synced before the crash, so it must be found whatever the seed let survive of
    // the later writes.
    EXPECT_TRUE((*reopened)->with_state([](PageManagerState& s) { return s.header.recovery_required(); }).value());
  }
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// A file whose range locks are unsupported except for one kind of request (the whole file), as on
// file systems without byte-range locks; records the unlocks it sees.
class WholeFileOnlyBackend final : public StorageBackend {
 public:
  WholeFileOnlyBackend(std::unique_ptr<FileBackend> inner, bool whole_file_supported, size_t ranges_supported)
      : inner_(std::move(inner)), whole_(whole_file_supported), ranges_supported_(ranges_supported) {}
  std::string debug_string() const override { return "WholeFileOnly"; }
  IoResult<uint64_t> len() const override { return inner_->len(); }
  IoStatus read(uint64_t o, std::span<uint8_t> b) const override { return inner_->read(o, b); }
  IoStatus set_len(uint64_t l) const override { return inner_->set_len(l); }
  IoStatus sync_data() const override { return inner_->sync_data(); }
  IoStatus write(uint64_t o, std::span<const uint8_t> b) const override { return inner_->write(o, b); }
  IoStatus close() const override { return inner_->close(); }
  // The base class version stands for a lock the storage does not support, so requests that are to
  // be refused go there and the others go to the real file.
  LockResult<bool> try_lock_exclusive(const LockRange& r) const override {
    if (r.is_whole_file()) {
      if (!whole_) return StorageBackend::try_lock_exclusive(r);
      return inner_->try_lock_exclusive(r);
    }
    if (taken_ >= ranges_supported_) return StorageBackend::try_lock_exclusive(r);
    // This counts the range locks passed on, whether or not they were granted, and unlocking does
    // not lower it. Once the limit is reached, ranges stay unsupported for the life of the
    // backend.
    ++taken_;
    return inner_->try_lock_exclusive(r);
  }
  LockResult<void> unlock(const LockRange& r) const override {
    ++unlocks;
    return inner_->unlock(r);
  }
  // Mutable because the backend interface is const throughout; whole-file and range unlocks are
  // both counted.
  mutable size_t unlocks = 0;

 private:
  std::unique_ptr<FileBackend> inner_;
  bool whole_;
  size_t ranges_supported_;
  mutable size_t taken_ = 0;
};

// Unlike file_backend, this keeps the concrete type that WholeFileOnlyBackend takes.
std::unique_ptr<FileBackend> raw_file(const std::filesystem::path& p) {
  return std::move(FileBackend::open(p, {.create = true}).value());
}

TEST(PageManagerLockTest, FallsBackToWholeFileLockWhenRangesAreUnsupported) {
  TempDir dir;
  // The first range is taken, the second is unsupported: the first is given back, then the whole
  // file is locked instead.
  auto backend = std::make_unique<WholeFileOnlyBackend>(raw_file(dir / "db"), true, 1);
  // The page manager takes ownership in the next step; the plain pointer stays usable because
  // first keeps the backend alive.
  auto* seen = backend.get();
  auto first = open_ok(std::move(backend));
  EXPECT_EQ(seen->unlocks, 1u);
  // With no range supported, this open turns to the whole-file lock at once and finds it held by
  // the first.
  auto second = PageManager::open(std::make_unique<WholeFileOnlyBackend>(raw_file(dir / "db"), true, 0), opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), DatabaseError(DatabaseError::DatabaseAlreadyOpen{}));
  ASSERT_TRUE(first->close(nullptr));
  EXPECT_TRUE(PageManager::open(std::make_unique<WholeFileOnlyBackend>(raw_file(dir / "db"), true, 0), opts()));
}

TEST(PageManagerLockTest, OpensWithoutLocksWhenNothingIsSupported) {
  TempDir dir;
  // Neither ranges nor the whole file can be locked here, and open goes ahead without a lock
  // instead of failing.
  auto a = open_ok(std::make_unique<WholeFileOnlyBackend>(raw_file(dir / "db"), false, 0));
  auto b = PageManager::open(std::make_unique<WholeFileOnlyBackend>(raw_file(dir / "db"), false, 0), opts());
  EXPECT_TRUE(b);  // nothing can exclude it on such storage
}

}  // namespace
}  // namespace kelb

namespace kelb {
namespace {

// Power fails at every step of creating a database (the process dies at the Nth write or sync,
// and an arbitrary part of what was not yet synced survives): the file is then either refused as
// not a database, empty, or a complete new database, never a half-made one.
TEST(PageManagerPowerLossTest, CreationIsAllOrNothing) {
  using Op = FaultPlan::Op;
  int complete = 0, refused = 0;
  // Three operations, three positions and six seeds make 54 crashes; the seed varies which
  // unsynced data survives the same fault.
  for (Op op : {Op::Write, Op::Sync, Op::SetLen}) {
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      for (uint64_t seed = 0; seed < 6; ++seed) {
        auto disk = std::make_shared<testing::PowerLossDisk>();
        auto plan = std::make_shared<FaultPlan>();
        plan->fail_nth(op, nth, true);
        auto r = PageManager::open(
            std::make_unique<FaultBackend>(std::make_unique<testing::PowerLossBackend>(disk), plan), opts());
        if (r) (*r).reset();  // opened before the fault: nothing more is written
        auto file = std::make_shared<MemoryFile>();
        file->bytes = disk->crash(seed, 50, 50);
        // Creation is off so that an empty file is counted as refused and is not quietly made into
        // a new database.
        auto again = PageManager::open(std::make_unique<MemoryBackend>(file), opts(false));
        if (again) {
          ++complete;
          EXPECT_TRUE((*again)->has_no_commits());
          EXPECT_TRUE((*again)->file_length_matches_layout().value());
          continue;
        }
        ++refused;
        std::string text = again.error().to_string();
        // Only these two refusals are acceptable. A message about a corrupt header or a truncated
        // file would mean that the magic became visible before the rest of the file was in place.
        EXPECT_TRUE(text == "I/O error: Not a kelb database: magic number mismatch" ||
                    text == "I/O error: Database file is empty and creating a new database was not requested")
            << text;
      }
    }
  }
  // Both outcomes must occur at least once, or the loop would pass without having tested one side
  // of the rule.
  EXPECT_GT(complete, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kelb
