// The database handle: creating and opening files, the clean and the deferred close, beginning
// transactions, refusals after failures, and how many syncs a commit costs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/fault_backend.hpp"
#include "kelb/tests/support/temp_dir.hpp"

namespace kelb {
namespace {

using detail::DatabaseInternals;
using testing::commit_records;
using testing::file_from_image;
using testing::MemoryFile;
using testing::open_memory;
using testing::ProgressLog;
using testing::read_table;
using testing::recovery_flag_on_disk;

// The inner block ends the first handle before the file is opened again, so the second open sees
// what a clean close left on disk. The repair callback serves as a probe: an entry in the log
// would mean that the open had started a repair.
TEST(Database, CreateMakesANewFileReopenedWithoutRepair) {
  testing::TempDir dir;
  auto path = dir.path() / "new.kelb";
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_TRUE(std::filesystem::exists(path));
    // A freshly created database counts no allocated pages, so this has to be checked before the
    // first commit stores a table.
    EXPECT_EQ(DatabaseInternals::page_manager(*db)->count_allocated_pages(), 0u);
    commit_records(*db, "t", {{"a", "1"}});
  }
  ProgressLog log;
  auto db = DatabaseBuilder().set_repair_callback(log.callback()).open(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(log.seen.empty()) << "a cleanly closed file needs no repair";
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
}

// The builder's open does not create a file: the failed lookup comes back as an I/O error wrapped
// in the storage variant, and the path must still be absent afterwards.
TEST(Database, OpenOfAMissingFileFailsWithoutCreatingIt) {
  testing::TempDir dir;
  auto path = dir.path() / "missing.kelb";
  auto db = DatabaseBuilder().open(path);
  ASSERT_FALSE(db.has_value());
  auto storage = db.error().get_if<DatabaseError::Storage>();
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(storage->error.is<StorageError::Io>()) << db.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Database, OpenOfAnEmptyFileIsRefused) {
  testing::TempDir dir;
  auto path = dir.path() / "empty.kelb";
  // Opening and closing the stream creates a file of zero bytes. It exists, so the refusal comes
  // from its emptiness and not from a failed lookup, and the size check at the end shows that no
  // header was written into it.
  std::ofstream(path).close();
  auto db = DatabaseBuilder().open(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().to_string().find("Database file is empty and creating a new database was not requested"),
            std::string::npos)
      << db.error().to_string();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Settings the engine cannot use are the caller's error: answered, the file left untouched.
TEST(Database, UnusablePageSizeOrLockModeIsAnErrorValue) {
  // One refused combination. The page size is 64 bits wide so that a value beyond 32 bits, such as
  // 4294967296, reaches the check without being cut down to 0.
  struct Case {
    uint64_t page_size;
    uint8_t lock_mode;
    std::string message;
  };
  // The page sizes probe each edge of the rule: 256 is a power of two but below 512, 4095 is in
  // range but no power of two, and 2^32 is the next power of two after the upper limit of 2^31.
  // The lock mode rows keep a valid page size of 4096, so the mode alone causes the refusal.
  const std::vector<Case> cases = {
      {0, 0, "Page size 0 is not a power of two from 512 to 2147483648 bytes"},
      {256, 0, "Page size 256 is not a power of two from 512 to 2147483648 bytes"},
      {4095, 0, "Page size 4095 is not a power of two from 512 to 2147483648 bytes"},
      {uint64_t{1} << 32, 0, "Page size 4294967296 is not a power of two from 512 to 2147483648 bytes"},
      {4096, 1, "Lock mode 1 is not supported: only lock mode 0, in which one process owns the file, is"},
      {4096, 2, "Lock mode 2 is not supported: only lock mode 0, in which one process owns the file, is"},
      {4096, 3, "Lock mode 3 is not supported: only lock mode 0, in which one process owns the file, is"},
      {4096, 255, "Lock mode 255 is not supported: only lock mode 0, in which one process owns the file, is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets its own empty file, and creation is allowed, so an empty snapshot afterwards
    // proves that the settings were rejected before the first write.
    auto file = std::make_shared<MemoryFile>();
    auto db = DatabaseBuilder()
                  .set_page_size(c.page_size)
                  .set_lock_mode(c.lock_mode)
                  .open_backend(std::make_unique<testing::MemoryBackend>(file), true);
    ASSERT_FALSE(db.has_value());
    auto storage = db.error().get_if<DatabaseError::Storage>();
    ASSERT_NE(storage, nullptr);
    EXPECT_TRUE(storage->error.is<StorageError::Io>());
    EXPECT_NE(db.error().to_string().find(c.message), std::string::npos) << db.error().to_string();
    EXPECT_TRUE(file->snapshot().empty());
  }
  // The smallest page size can be used.
  testing::TempDir dir;
  auto backend = FileBackend::open(dir.path() / "small-pages.kelb", FileBackend::Options{.create = true});
  ASSERT_TRUE(backend.has_value());
  auto db = DatabaseBuilder().set_page_size(512).open_backend(std::move(*backend), true);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // The 2000-byte value is longer than three pages of 512 bytes (1536), so the round trip also
  // covers a record that cannot fit in one page of the smallest size.
  commit_records(*db, "t", {{"k", std::string(2000, 'v')}});
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"k", std::string(2000, 'v')}}));
}

// The modes in which several processes would share one file are not supported: a second process
// committing beside the first would have its commits lost. They are refused before anything is
// written: no file is made, an empty file stays empty, a database keeps its bytes and opens
// afterwards as before.
TEST(Database, SharedFileLockModesAreRefusedWithNothingWritten) {
  testing::TempDir dir;
  const auto existing = dir.path() / "existing.kelb";
  {
    // The handle has to close before the bytes are read, because a clean close changes the file by
    // clearing the recovery flag. Otherwise the reference copy would be that of an open database.
    auto db = Database::create(existing);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    commit_records(*db, "t", {{"k", "v"}});
  }
  auto bytes_of = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::vector<char> before = bytes_of(existing);
  // A failed ASSERT returns from this lambda and not from the test, so the file checks that follow
  // each call still run and report on their own.
  auto expect_refused = [](const DatabaseResult<Database>& db, uint8_t mode) {
    ASSERT_FALSE(db.has_value());
    auto storage = db.error().get_if<DatabaseError::Storage>();
    ASSERT_NE(storage, nullptr) << db.error().to_string();
    auto io = storage->error.get_if<StorageError::Io>();
    ASSERT_NE(io, nullptr) << db.error().to_string();
    EXPECT_EQ(io->error.kind(), IoErrorKind::InvalidInput) << db.error().to_string();
    EXPECT_NE(db.error().to_string().find(fmt::format("Lock mode {} is not supported", mode)), std::string::npos)
        << db.error().to_string();
  };
  for (uint8_t mode : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(fmt::format("lock mode {}", mode));
    // The mode is part of the file name, so the second round starts with its own absent and empty
    // files and does not depend on what the first round left.
    const auto missing = dir.path() / fmt::format("missing-{}.kelb", mode);
    expect_refused(DatabaseBuilder().set_lock_mode(mode).open(missing), mode);
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto empty = dir.path() / fmt::format("empty-{}.kelb", mode);
    std::ofstream(empty).close();
    // The empty file goes in with creation allowed. Emptiness is therefore no ground for refusal
    // here, and the lock mode is what stops the open before a database is laid out in the file.
    auto backend = FileBackend::open(empty, FileBackend::Options{.create = true});
    ASSERT_TRUE(backend.has_value());
    expect_refused(DatabaseBuilder().set_lock_mode(mode).open_backend(std::move(*backend), true), mode);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);

    expect_refused(DatabaseBuilder().set_lock_mode(mode).open(existing), mode);
    EXPECT_EQ(bytes_of(existing), before);
  }
  ProgressLog log;
  auto db = DatabaseBuilder().set_repair_callback(log.callback()).open(existing);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(log.seen.empty()) << "the refused opens left the file closed cleanly";
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"k", "v"}}));
}

// The recovery flag is followed through one life of the database: set on disk while the handle is
// open, cleared when the block destroys the handle, and found clear by the next open, which then
// has no repair to report.
TEST(Database, CleanCloseClearsTheRecoveryFlagAndSkipsRepair) {
  auto file = std::make_shared<MemoryFile>();
  TransactionId latest = 0;
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db.has_value());
    commit_records(*db, "t", {{"k", "v"}});
    EXPECT_TRUE(recovery_flag_on_disk(file->snapshot()));
    auto id = DatabaseInternals::page_manager(*db)->latest_transaction_id();
    ASSERT_TRUE(id.has_value());
  }
  EXPECT_FALSE(recovery_flag_on_disk(file->snapshot()));
  ProgressLog log;
  auto db = open_memory(file, log.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(log.seen.empty()) << "the recorded allocator state is loaded";
  auto id = DatabaseInternals::page_manager(*db)->latest_transaction_id();
  ASSERT_TRUE(id.has_value());
  latest = *id;
  // The tracker starts one past the latest commit and the savepoint load at open used the next id.
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.has_value());
  EXPECT_EQ(txn->transaction_id(), latest + 3);
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(Database, UncleanCloseAsksTheCallbackOnceAndAbortsBeforeRepair) {
  auto file = std::make_shared<MemoryFile>();
  std::vector<uint8_t> image;
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db.has_value());
    commit_records(*db, "t", {{"k", "v"}});
    // The copy is taken while the handle is still open, so it carries the set recovery flag. The
    // clean close at the end of the block alters the backing file but not this vector, which is
    // why the test goes on with a file built from the image.
    image = file->snapshot();  // as a killed process leaves it
  }
  auto crashed = file_from_image(image);
  int calls = 0;
  // The callback is asked at progress 0.0, before repair has written anything. Setting the abort
  // there must end the open with RepairAborted after a single call and leave the bytes equal to
  // the image.
  auto db = DatabaseBuilder()
                .set_repair_callback([&](RepairSession& s) {
                  ++calls;
                  EXPECT_EQ(s.progress, 0.0);
                  EXPECT_FALSE(s.aborted);
                  abort_repair_callback(s);
                })
                .open_backend(std::make_unique<testing::MemoryBackend>(crashed), false);
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().is<DatabaseError::RepairAborted>());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(crashed->snapshot(), image);

  // The same file is opened once more without a callback, so nothing stops the repair. This shows
  // that the aborted attempt did not use up the chance to recover the committed record.
  auto repaired = open_memory(crashed, {}, false);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_EQ(read_table(*repaired, "t"), (std::map<std::string, std::string>{{"k", "v"}}));
}

// The session holds progress as a fraction from 0 and the callback prints it as a percentage, so
// 0.3 becomes 30%. Printing must leave the aborted field alone, since setting it is how a callback
// stops a repair.
TEST(Database, ProgressCallbackPrintsWholePercentages) {
  ::testing::internal::CaptureStderr();
  for (double p : {0.0, 0.3, 0.6, 0.9}) {
    RepairSession s{p, false};
    print_repair_progress_callback(s);
    EXPECT_FALSE(s.aborted);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Database recovery: 0%\nDatabase recovery: 30%\nDatabase recovery: 60%\nDatabase recovery: 90%\n");
}

TEST(Database, ReleaseWithALiveWriterClosesWhenTheWriterEnds) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.has_value());
  // The page manager is fetched before the release because the handle is moved away by it. The
  // test needs this separate pointer to watch whether the storage is closed.
  auto page_manager = DatabaseInternals::page_manager(*db);
  Database::release_handle(std::move(*db));
  EXPECT_FALSE(page_manager->storage_closed());
  {
    auto t = txn->open_table("t");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("late", "write").has_value());
  }
  // The commit ends the last writer, and the close that the release put off runs as part of it: as
  // soon as the commit returns, the storage is closed and the recovery flag is cleared.
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_TRUE(page_manager->storage_closed());
  EXPECT_FALSE(recovery_flag_on_disk(file->snapshot()));
  ProgressLog log;
  auto reopened = open_memory(file, log.callback(), false);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(log.seen.empty()) << "the deferred close recorded the allocator state";
  EXPECT_EQ(read_table(*reopened, "t"), (std::map<std::string, std::string>{{"late", "write"}}));
}

// Unlike a writer, a live read transaction does not hold up the close. The reader's table object
// stays usable as an object, but a lookup that needs the storage is answered with DatabaseClosed.
TEST(Database, ReleaseWithOnlyReadersClosesAtOnce) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  std::map<std::string, std::string> many;
  // Adding 100000 gives the keys the same width, from k100000 to k101999. The key looked up later,
  // k100500, is the record for i = 500, so a failed lookup cannot be put down to a missing key.
  for (int i = 0; i < 2000; ++i) many.emplace("k" + std::to_string(100000 + i), std::string(100, 'x'));
  commit_records(*db, "t", many);
  // A small cache so that reads after the close must go to the storage.
  auto read = db->begin_read();
  ASSERT_TRUE(read.has_value());
  auto table = read->open_table("t");
  ASSERT_TRUE(table.has_value());
  auto page_manager = DatabaseInternals::page_manager(*db);
  Database::release_handle(std::move(*db));
  EXPECT_TRUE(page_manager->storage_closed());
  EXPECT_FALSE(recovery_flag_on_disk(file->snapshot()));
  // Emptying the cache forces the next lookup to go to the closed storage. Without this step the
  // lookup could be answered from pages already in memory and the error would not show.
  page_manager->storage().invalidate_all();
  auto got = table->get("k100500");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<StorageError::DatabaseClosed>()) << got.error().to_string();
}

TEST(Database, SecondWriterWaitsForTheFirst) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  auto first = db->begin_write();
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_saw_first_done{false};
  std::thread second([&] {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    second_saw_first_done = first_done.load();
    ASSERT_TRUE(txn->abort().has_value());
  });
  // The pause gives the second thread time to reach its begin_write while the first transaction is
  // still open. If that call did not wait, the thread would most likely read first_done as false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    auto t = first->open_table("t");
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->insert("a", "b").has_value());
  }
  // The flag is raised before the commit, because the commit is what lets the second writer in.
  // Raised afterwards, it could still be false when a correctly waiting thread reads it.
  first_done = true;
  ASSERT_TRUE(first->commit().has_value());
  second.join();
  EXPECT_TRUE(second_saw_first_done.load());
}

TEST(Database, WritesAreRefusedAfterTheAllocatorStateWasDiscarded) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  commit_records(*db, "t", {{"a", "1"}});
  // Discarding the state directly puts the database where a failed integrity check or commit would
  // leave it, without having to cause such a failure.
  DatabaseInternals::page_manager(*db)->invalidate_allocator_state();
  // The second attempt shows that the refusal lasts, and that a refused begin_write does not keep
  // the writer's place, for which the next call would otherwise wait.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto txn = db->begin_write();
    ASSERT_FALSE(txn.has_value());
    auto storage = txn.error().get_if<TransactionError::Storage>();
    ASSERT_NE(storage, nullptr);
    auto corrupted = storage->error.get_if<StorageError::Corrupted>();
    ASSERT_NE(corrupted, nullptr) << txn.error().to_string();
    EXPECT_EQ(corrupted->message,
              "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it");
  }
  // Reads go on.
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
  // The close leaves the recovery flag set; the next open repairs and keeps the data.
  Database::release_handle(std::move(*db));
  EXPECT_TRUE(recovery_flag_on_disk(file->snapshot()));
  ProgressLog log;
  auto reopened = open_memory(file, log.callback(), false);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_FALSE(log.seen.empty());
  EXPECT_EQ(read_table(*reopened, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(Database, WritesAreRefusedAfterAnIoError) {
  auto file = std::make_shared<MemoryFile>();
  auto plan = std::make_shared<testing::FaultPlan>();
  auto db = DatabaseBuilder().open_backend(
      std::make_unique<testing::FaultBackend>(std::make_unique<testing::MemoryBackend>(file), plan), true);
  ASSERT_TRUE(db.has_value());
  commit_records(*db, "t", {{"a", "1"}});
  // The fault is armed after the first commit, so syncs made by the open and by that commit do not
  // use it up. The next sync belongs to the second transaction's commit, which therefore fails.
  plan->fail_nth(testing::FaultPlan::Op::Sync, 1);
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto t = txn->open_table("t");
      ASSERT_TRUE(t.has_value());
      ASSERT_TRUE(t->insert("b", "2").has_value());
    }
    EXPECT_FALSE(txn->commit().has_value());
  }
  auto txn = db->begin_write();
  ASSERT_FALSE(txn.has_value());
  // The texts are compared because the two errors have different types: a TransactionError that
  // wraps a storage error shows the storage text unchanged.
  EXPECT_EQ(txn.error().to_string(), StorageError::previous_io().to_string());
}

// One sync for a program commit (its page release afterwards is not durable), two for a commit
// that records the allocator state.
TEST(Database, SyncsPerCommit) {
  auto file = std::make_shared<MemoryFile>();
  auto db = open_memory(file);
  ASSERT_TRUE(db.has_value());
  // Warm up: let the file grow to its working size first (growth syncs on its own).
  for (int i = 0; i < 5; ++i) commit_records(*db, "t", {{"k", std::string(200, char('a' + i))}});
  for (int i = 0; i < 10; ++i) {
    uint64_t before = file->counters.syncs.load();
    commit_records(*db, "t", {{"k", std::string(200, char('k' + i))}});
    EXPECT_EQ(file->counters.syncs.load() - before, 1u) << "commit " << i;
  }
  // The counter runs on over the life of the file, so the cost of this step is the difference from
  // a fresh reading.
  uint64_t before = file->counters.syncs.load();
  ASSERT_TRUE(DatabaseInternals::record_allocator_state(*db, nullptr).has_value());
  EXPECT_EQ(file->counters.syncs.load() - before, 2u);
}

// A rollback that could not finish leaves the allocator state unreliable: the close only makes
// the pending non-durable commit durable, records no state and leaves the recovery flag set.
TEST(Database, CloseAfterAnIncompleteRollbackLeavesTheFileForRepair) {
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = open_memory(file);
    ASSERT_TRUE(db.has_value());
    commit_records(*db, "t", {{"a", "1"}, {"b", "2"}});
    // The flag is set by hand in place of a rollback that really failed, and the handle's
    // destructor at the end of the block then has to take the close that leaves repair to the next
    // open.
    DatabaseInternals::page_manager(*db)->set_rollback_incomplete(true);
  }
  EXPECT_TRUE(recovery_flag_on_disk(file->snapshot()));
  ProgressLog log;
  auto db = open_memory(file, log.callback(), false);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // The exact sequence is checked, so a repair that reports a different number of steps, or other
  // fractions, fails here even if the data is recovered.
  EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read_table(*db, "t"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace kelb
