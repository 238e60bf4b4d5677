/*
 * Checks file storage from plain reads and writes up to byte-range locks that must hold between
 * handles and between processes. FileBackend is used directly on files in temporary directories,
 * while CheckedBackend is put around a file, a memory backend or one with injected faults to show
 * that a failed read, write, sync or resize makes it refuse later calls, whereas an unsupported
 * lock does not. The lock tests open one file twice, or once more in a forked child. There a try
 * that meets a conflict answers false, while an unusable range is an error.
 */
#include "kelb/tree_store/page_store/file_backend.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"

namespace kelb {
namespace {

using testing::TempDir;

// It returns a value, so gtest's fatal assertions cannot be used here. Throwing instead makes a
// failed open end the test with the error's text.
std::unique_ptr<FileBackend> open_file(const std::filesystem::path& p, bool create = true) {
  auto r = FileBackend::open(p, {.create = create});
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

TEST(FileBackendTest, OpenCreatesOnlyWhenAsked) {
  TempDir dir;
  auto missing = FileBackend::open(dir / "db", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  auto created = open_file(dir / "db");
  EXPECT_EQ(created->len().value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "db"));
  // Opening an existing file with create set keeps its contents.
  ASSERT_TRUE(created->write(0, std::vector<uint8_t>{1, 2, 3}));
  // `created` is still open, so a second handle on the same file must be allowed, and it sees the
  // 3 bytes written through the first.
  auto again = open_file(dir / "db");
  EXPECT_EQ(again->len().value(), 3u);
}

TEST(FileBackendTest, ReadWriteLengthAndShortRead) {
  TempDir dir;
  auto f = open_file(dir / "db");
  std::vector<uint8_t> data(10000);
  // The low byte of i * 7 repeats only every 256 bytes, so data read back from a slightly wrong
  // offset would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The file is still empty, so writing at 100 extends it over a gap: 100 + 10000 = 10100.
  ASSERT_TRUE(f->write(100, data));
  EXPECT_EQ(f->len().value(), 10100u);
  std::vector<uint8_t> back(10000);
  ASSERT_TRUE(f->read(100, back));
  EXPECT_EQ(back, data);
  // Bytes 4000 to 4009 held data before the file was cut to 50 bytes. After it grows to 4096 they
  // must read as zeros, so cutting really drops the old contents.
  ASSERT_TRUE(f->set_len(50));
  EXPECT_EQ(f->len().value(), 50u);
  ASSERT_TRUE(f->set_len(4096));
  std::vector<uint8_t> tail(10);
  ASSERT_TRUE(f->read(4000, tail));
  EXPECT_EQ(tail, std::vector<uint8_t>(10, 0));
  // Only 6 bytes lie between 4090 and the end at 4096. A read of 10 is an error, not a shorter
  // success.
  auto past = f->read(4090, tail);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "failed to fill whole buffer");
  EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
  std::vector<uint8_t> empty;
  // An empty buffer has nothing to fill, so the read succeeds even at an offset far past the end.
  EXPECT_TRUE(f->read(1u << 30, empty));
  EXPECT_TRUE(f->sync_data());
}

TEST(CheckedBackendTest, FailedReadLatchesPreviousIoAndCloseGivesDatabaseClosed) {
  TempDir dir;
  auto f = open_file(dir / "db");
  ASSERT_TRUE(f->set_len(4096));
  CheckedBackend checked(std::move(f));
  std::vector<uint8_t> buf(100);
  ASSERT_TRUE(checked.read(0, buf));
  auto past = checked.read(4090, buf);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_TRUE(checked.io_failed());
  // The same read succeeded before the failure. It is refused now because of the latched state,
  // not because of its range.
  auto next = checked.read(0, buf);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), StorageError::previous_io());
  EXPECT_EQ(checked.len().error(), StorageError::previous_io());
  EXPECT_EQ(checked.try_lock_exclusive(LockRange::single(5)).error(), StorageError::previous_io());
  // Closing still works on failed storage, and from then on the answer is DatabaseClosed instead
  // of PreviousIo.
  ASSERT_TRUE(checked.close());
  EXPECT_EQ(checked.sync_data().error(), StorageError::database_closed());
}

TEST(CheckedBackendTest, EachFailingCallKindSetsFailedState) {
  using Op = testing::FaultPlan::Op;
  for (Op op : {Op::Read, Op::Write, Op::Sync, Op::SetLen}) {
    auto plan = std::make_shared<testing::FaultPlan>();
    auto mem = std::make_unique<testing::MemoryBackend>();
    // With 100 bytes in place each of the four calls would succeed on its own, so the failure can
    // only come from the plan.
    mem->file()->bytes.resize(100);
    CheckedBackend c(std::make_unique<testing::FaultBackend>(std::move(mem), plan));
    // The plan is shared with the backend, so it can still be armed after the backend has been
    // moved into the wrapper.
    plan->fail_nth(op, 1);
    std::vector<uint8_t> buf(10);
    Status s = op == Op::Read    ? c.read(0, buf)
               : op == Op::Write ? c.write(0, buf)
               : op == Op::Sync  ? c.sync_data()
                                 : c.set_len(10);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<StorageError::Io>());
    EXPECT_TRUE(c.io_failed());
    // The fault was one call only, yet the storage stays failed.
    EXPECT_EQ(c.read(0, buf).error(), StorageError::previous_io());
  }
}

TEST(CheckedBackendTest, LockErrorsDoNotFailStorage) {
  CheckedBackend c(std::make_unique<testing::MemoryBackend>());
  // The memory backend has no locks and answers Unsupported. That is an answer about the request,
  // so it must not latch the failed state.
  auto r = c.try_lock_exclusive(LockRange::single(LOCK_SPACE_BASE));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::unsupported());
  EXPECT_FALSE(c.io_failed());
}

TEST(LockRangeTest, ConversionAndReservedBytes) {
  const uint64_t MAX = ~uint64_t{0};
  auto empty_msg = "empty or unrepresentable lock range";
  // Excluding the largest offset would make the range start one past it, which does not fit in 64
  // bits. Including 0 to MAX fails for its length, 2^64. The whole file is therefore expressed as
  // offset 0 with length MAX.
  EXPECT_EQ(LockRange({LockBound::excluded(MAX), LockBound::unbounded()}).to_offset_length().error().to_string(),
            empty_msg);
  EXPECT_EQ(LockRange::half_open(5, 5).to_offset_length().error().to_string(), empty_msg);
  EXPECT_EQ(LockRange::inclusive(0, MAX).to_offset_length().error().to_string(), empty_msg);
  EXPECT_EQ(LockRange::whole_file().to_offset_length().value(), (std::pair<uint64_t, uint64_t>{0, MAX}));
  // Excluding 9 starts the range at 10 and including 10 ends it before 11, which leaves one byte.
  EXPECT_EQ(LockRange({LockBound::excluded(9), LockBound::included(10)}).to_offset_length().value(),
            (std::pair<uint64_t, uint64_t>{10, 1}));

  // These four lines fix both edges of the reserved area: RESERVED_LOCK_START is its first byte
  // and TRANSACTION_LOCK_BASE - 1 its last.
  EXPECT_FALSE(LockRange::half_open(OPEN_LOCK_BYTE, RESERVED_LOCK_START).overlaps_reserved());
  EXPECT_TRUE(LockRange::half_open(OPEN_LOCK_BYTE, RESERVED_LOCK_START + 1).overlaps_reserved());
  EXPECT_FALSE(LockRange::from(TRANSACTION_LOCK_BASE).overlaps_reserved());
  EXPECT_TRUE(LockRange::from(TRANSACTION_LOCK_BASE - 1).overlaps_reserved());
  EXPECT_TRUE(LockRange::whole_file().overlaps_reserved());
  EXPECT_TRUE(LockRange::whole_file().is_whole_file());
  EXPECT_TRUE(LockRange::from(0).is_whole_file());
  EXPECT_FALSE(LockRange::from(1).is_whole_file());
  EXPECT_EQ(LockRange::single(3), LockRange::half_open(3, 4));
  // Ranges are compared by their bounds as written, not by the bytes they cover: both of these
  // mean byte 3 alone, yet they differ.
  EXPECT_NE(LockRange::single(3), LockRange::inclusive(3, 3));
}

TEST(FileBackendLockTest, ReservedBytesAndEmptyRangesRefused) {
  TempDir dir;
  auto f = open_file(dir / "db");
  EXPECT_TRUE(f->lock_exclusive(LockRange::half_open(OPEN_LOCK_BYTE, RESERVED_LOCK_START)));
  auto refused = f->try_lock_exclusive(LockRange::half_open(OPEN_LOCK_BYTE, RESERVED_LOCK_START + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.to_string(), "lock range overlaps backend-reserved bytes");
  EXPECT_EQ(refused.error().kind, BackendLockError::Kind::Io);
  // The whole file includes the reserved bytes, but locking it is accepted where a partial range
  // over them is refused. Probing it is refused all the same. The range this handle already holds
  // does not block it.
  EXPECT_TRUE(f->lock_exclusive(LockRange::whole_file()));
  EXPECT_EQ(f->probe_lock(LockRange::whole_file()).error().error.to_string(),
            "lock range overlaps backend-reserved bytes");
  EXPECT_EQ(f->try_lock_shared(LockRange::half_open(7, 7)).error().error.to_string(),
            "empty or unrepresentable lock range");
}

TEST(FileBackendLockTest, HandlesOfOneProcessConflict) {
  TempDir dir;
  auto a = open_file(dir / "db");
  auto b = open_file(dir / "db");
  const LockRange r = LockRange::single(WRITER_LOCK_BYTE);
  // A probe reports whether the range is held and does not take it: after the later probe by `b`,
  // the lock is still free to be taken.
  EXPECT_FALSE(a->probe_lock(r).value());
  ASSERT_TRUE(a->try_lock_exclusive(r).value());
  EXPECT_TRUE(a->probe_lock(r).value());  // its own lock counts
  EXPECT_TRUE(b->probe_lock(r).value());
  EXPECT_FALSE(b->try_lock_exclusive(r).value());
  EXPECT_FALSE(b->try_lock_shared(r).value());
  // A wider probe that only touches the held byte sees it too.
  EXPECT_TRUE(b->probe_lock(LockRange::inclusive(WRITER_LOCK_BYTE - 5, WRITER_LOCK_BYTE)).value());
  EXPECT_FALSE(b->probe_lock(LockRange::single(WRITER_LOCK_BYTE + 1)).value());
  // Until this point `b` was refused both kinds of lock; releasing the range through the handle
  // that took it is enough to let `b` have it.
  ASSERT_TRUE(a->unlock(r));
  EXPECT_FALSE(b->probe_lock(r).value());
  EXPECT_TRUE(b->try_lock_exclusive(r).value());
}

TEST(FileBackendLockTest, SharedLocksCoexist) {
  TempDir dir;
  auto a = open_file(dir / "db");
  auto b = open_file(dir / "db");
  const LockRange r = LockRange::single(DATABASE_READER_BYTE);
  ASSERT_TRUE(a->try_lock_shared(r).value());
  EXPECT_TRUE(b->try_lock_shared(r).value());
  // Holding a shared lock itself does not let `b` go exclusive while `a` still shares the byte.
  EXPECT_FALSE(b->try_lock_exclusive(LockRange::single(DATABASE_READER_BYTE)).value());
  EXPECT_TRUE(b->lock_shared(r));
}

TEST(FileBackendLockTest, CloseReleasesEveryRange) {
  TempDir dir;
  auto a = open_file(dir / "db");
  auto b = open_file(dir / "db");
  std::vector<LockRange> ranges = {LockRange::from(TRANSACTION_LOCK_BASE),
                                   LockRange::half_open(LOCK_SPACE_BASE + 2, RESERVED_LOCK_START),
                                   LockRange::inclusive(0, OPEN_LOCK_BYTE)};
  for (const auto& r : ranges) ASSERT_TRUE(a->try_lock_exclusive(r).value());
  for (const auto& r : ranges) EXPECT_FALSE(b->try_lock_exclusive(r).value());
  // `a` is closed but not yet destroyed, so the release has to come from close() itself, for all
  // three ranges.
  ASSERT_TRUE(a->close());
  for (const auto& r : ranges) EXPECT_TRUE(b->try_lock_exclusive(r).value());
}

TEST(FileBackendLockTest, BlockingLockWaitsForRelease) {
  TempDir dir;
  auto a = open_file(dir / "db");
  auto b = open_file(dir / "db");
  const LockRange r = LockRange::single(WRITER_LOCK_BYTE);
  ASSERT_TRUE(a->lock_exclusive(r));
  std::atomic<bool> got{false};
  std::thread t([&] {
    // A fatal assertion only leaves this lambda. `got` then stays false, and the check after the
    // join reports it.
    ASSERT_TRUE(b->lock_exclusive(r));
    got = true;
  });
  // Gives the thread time to reach the lock. A slow start could only hide a lock that fails to
  // wait; it cannot make a working one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(a->unlock(r));
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(FileBackendLockTest, AnotherProcessSeesTheLocks) {
  TempDir dir;
  auto a = open_file(dir / "db");
  const LockRange r = LockRange::from(TRANSACTION_LOCK_BASE);
  ASSERT_TRUE(a->try_lock_exclusive(r).value());
  // The child opens the file anew instead of using the inherited `a`, so it asks as an independent
  // holder.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto child = FileBackend::open(dir / "db", {});
    if (!child) _exit(10);
    auto taken = (*child)->try_lock_shared(r);
    auto probed = (*child)->probe_lock(LockRange::single(TRANSACTION_LOCK_BASE + 77));
    // _exit skips destructors and exit handlers, so the child does not tear down its copies of
    // `dir` and `a`. The code tells what went wrong: 10 for the open, 11 for an error from the
    // lock, 12 for a lock wrongly granted, 13 for a probe that failed or saw nothing. The probed
    // byte, 77 past the start, lies inside the open-ended range.
    _exit(!taken ? 11 : *taken ? 12 : (!probed || !*probed) ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelb
