// The storage backend: the only way the engine touches its database file, and the seam through
// which a test puts an in-memory or failing file under a database. It offers positioned
// whole-buffer reads and writes, length control, durability and byte-range locks over a lock space
// placed far beyond any file data. Every call may come from several threads at once and reports a
// failure as an IoError, never by throwing. Only `sync_data` makes written bytes durable, and it is
// where a failed earlier write shows; once a read, write, length or sync call has failed, the
// engine refuses every further call on that file until the database is reopened (which repairs
// it). `FileBackend` is the backend of a file on the local file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "kelb/error.hpp"

namespace kelb {

using IoStatus = std::expected<void, IoError>;
template <class T>
using IoResult = std::expected<T, IoError>;

// Lock space: byte-range locks live at offsets from 2^62 upward, which no database file reaches,
// plus the header bytes at the start of the file.
inline constexpr uint64_t LOCK_SPACE_BASE = uint64_t{1} << 62;
inline constexpr uint64_t HEADER_LOCK_END = 320;  // bytes 0..320 (exclusive)
inline constexpr uint64_t WRITER_LOCK_BYTE = LOCK_SPACE_BASE;
inline constexpr uint64_t OPEN_LOCK_BYTE = LOCK_SPACE_BASE + 1;
inline constexpr uint64_t SHARED_OPEN_PROBE_BYTE = LOCK_SPACE_BASE + 3;
inline constexpr uint64_t DATABASE_READER_BYTE = LOCK_SPACE_BASE + 4;
inline constexpr uint64_t RESERVED_LOCK_START = LOCK_SPACE_BASE + 0x380;
inline constexpr uint64_t RESERVED_LOCK_END = LOCK_SPACE_BASE + 0x400;  // exclusive
inline constexpr uint64_t PROBE_GUARD_BYTE = LOCK_SPACE_BASE + 0x381;
inline constexpr uint64_t TRANSACTION_LOCK_BASE = LOCK_SPACE_BASE + 0x400;
inline constexpr uint64_t TRANSACTION_ID_LOCK_LIMIT = 0x3ffffffffffffc00ull;

// Growing a non-empty file writes real zeros into at most this many bytes of the new space (see
// FileBackend::set_len), one write per GROWTH_ZERO_CHUNK_BYTES-aligned piece of 4 KiB (the
// system's page size on the machines this runs on): the system keeps each written piece as a unit
// of its page cache, and a later one-page commit into a larger unit makes it track and write back
// the whole unit.
inline constexpr uint64_t GROWTH_ZERO_FILL_BYTES = uint64_t{1} << 20;
inline constexpr uint64_t GROWTH_ZERO_CHUNK_BYTES = uint64_t{4} << 10;

struct LockBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  uint64_t offset = 0;  // meaningless when unbounded

  static constexpr LockBound unbounded() { return {Kind::Unbounded, 0}; }
  static constexpr LockBound included(uint64_t o) { return {Kind::Included, o}; }
  static constexpr LockBound excluded(uint64_t o) { return {Kind::Excluded, o}; }
  bool operator==(const LockBound& o) const {
    return kind == o.kind && (kind == Kind::Unbounded || offset == o.offset);
  }
};

// The byte range of a lock request. An unbounded start is offset 0; an unbounded end reaches
// 2^64 - 1 (exclusive).
struct LockRange {
  LockBound start;
  LockBound end;

  static constexpr LockRange whole_file() { return {LockBound::unbounded(), LockBound::unbounded()}; }
  // [first, last]
  static constexpr LockRange inclusive(uint64_t first, uint64_t last) {
    return {LockBound::included(first), LockBound::included(last)};
  }
  // [first, end)
  static constexpr LockRange half_open(uint64_t first, uint64_t end) {
    return {LockBound::included(first), LockBound::excluded(end)};
  }
  static constexpr LockRange single(uint64_t byte) { return half_open(byte, byte + 1); }
  static constexpr LockRange from(uint64_t first) { return {LockBound::included(first), LockBound::unbounded()}; }

  // An unbounded end and a start that is unbounded or inclusive of 0.
  bool is_whole_file() const {
    return end.kind == LockBound::Kind::Unbounded &&
           (start.kind == LockBound::Kind::Unbounded || (start.kind == LockBound::Kind::Included && start.offset == 0));
  }
  // Offset and length as the platform takes them (end exclusive, up to 2^64 - 1); an InvalidInput
  // error "empty or unrepresentable lock range" when the range is empty or cannot be expressed.
  IoResult<std::pair<uint64_t, uint64_t>> to_offset_length() const;
  // Whether the range touches the backend's reserved bytes.
  bool overlaps_reserved() const;
  std::string debug_string() const;
  bool operator==(const LockRange&) const = default;
};

struct LockRangeHash {
  size_t operator()(const LockRange& r) const noexcept;
};

struct BackendLockError {
  enum class Kind : uint8_t { Unsupported, Io };
  Kind kind = Kind::Io;
  IoError error;

  static BackendLockError from_io(IoError e) {
    Kind k = e.kind() == IoErrorKind::Unsupported ? Kind::Unsupported : Kind::Io;
    return BackendLockError{k, std::move(e)};
  }
};
template <class T>
using LockResult = std::expected<T, BackendLockError>;

// The operations the page store needs of a file. All take the backend as a shared reference and
// may be called from several threads at once. The lock operations default to answering
// Unsupported, for backends (in memory, in tests) that have no lock space.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string debug_string() const = 0;
  virtual IoResult<uint64_t> len() const = 0;
  // Fills the buffer completely or fails.
  virtual IoStatus read(uint64_t offset, std::span<uint8_t> out) const = 0;
  virtual IoStatus set_len(uint64_t length) const = 0;
  virtual IoStatus sync_data() const = 0;
  // Writes the buffer completely or fails.
  virtual IoStatus write(uint64_t offset, std::span<const uint8_t> data) const = 0;
  // Writes the pieces back to back from `offset` on, completely or failing. The default issues one
  // write per piece, so backends that model each write (test disks) see them one by one; a backend
  // that can hand the whole run to the system in one call overrides it.
  virtual IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const;
  // A hint that the range was just written and will be synced soon: the system may start
  // sending it to the device now, while the caller goes on writing. It promises nothing and
  // reports nothing; only `sync_data` makes data durable and reports a failed write. Backends
  // without such a hint ignore it.
  virtual void start_writeback(uint64_t /*offset*/, uint64_t /*length*/) const {}
  // Releases every lock still held; gives the first error met.
  virtual IoStatus close() const = 0;
  virtual LockResult<bool> try_lock_exclusive(const LockRange& range) const;
  virtual LockResult<bool> try_lock_shared(const LockRange& range) const;
  virtual LockResult<void> lock_exclusive(const LockRange& range) const;
  virtual LockResult<void> lock_shared(const LockRange& range) const;
  virtual LockResult<void> unlock(const LockRange& range) const;
  // True when any holder, this backend included, locks any byte of the range.
  virtual LockResult<bool> probe_lock(const LockRange& range) const;
};

// A database file on the local file system. Byte-range locks are open-file-description locks:
// they conflict between two handles of one process as well as between processes, and stay with
// this handle alone. The whole-file fallback, for file systems without range locks, is flock.
//
// A run of pages goes out one page per system call (the default `write_vectored`), not in one
// vectored call: the system sizes the page-cache units it creates by the length of the write,
// so one call over a run leaves units of many pages behind, and every later commit that changes
// one page of such a unit dirties, accounts and writes back the whole unit. Small commits into a
// file first written in runs then made the system do several times the work (and count several
// times the bytes) that the same commits into page-sized units cost.
class FileBackend final : public StorageBackend {
 public:
  struct Options {
    bool create = false;  // create the file when it does not exist
  };
  // Opens (or creates) the file for reading and writing, close-on-exec. When the file is newly
  // created its directory is synced, so the new name survives a crash.
  static IoResult<std::unique_ptr<FileBackend>> open(const std::filesystem::path& path, Options options);
  // Takes ownership of an open descriptor.
  explicit FileBackend(int fd);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug_string() const override;
  IoResult<uint64_t> len() const override;
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override;
  // Shrinks or grows the file; growing a non-empty file writes zeros into the start of the new
  // space rather than leaving a hole there.
  IoStatus set_len(uint64_t length) const override;
  IoStatus sync_data() const override;
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override;
  // Queues the range for a writer thread of this backend (started at the first hint), which
  // asks the kernel to start writing it back without waiting for it. The kernel's part of a
  // writeback (finding the dirty pages, building the device requests) then runs beside the
  // caller's next writes instead of inside the sync that follows them.
  void start_writeback(uint64_t offset, uint64_t length) const override;
  IoStatus close() const override;
  LockResult<bool> try_lock_exclusive(const LockRange& range) const override;
  LockResult<bool> try_lock_shared(const LockRange& range) const override;
  LockResult<void> lock_exclusive(const LockRange& range) const override;
  LockResult<void> lock_shared(const LockRange& range) const override;
  LockResult<void> unlock(const LockRange& range) const override;
  LockResult<bool> probe_lock(const LockRange& range) const override;

  int fd() const { return fd_; }
  // The writeback hints the writer thread has handed to the kernel so far.
  uint64_t writeback_hints_issued() const;

 private:
  struct Writeback;
  static void run_writeback(Writeback* w, int fd);
  LockResult<bool> try_lock(const LockRange& range, bool exclusive) const;
  LockResult<void> lock_blocking(const LockRange& range, bool exclusive) const;
  // One platform attempt: true taken, false held elsewhere.
  IoResult<bool> set_lock(const LockRange& range, short type, bool wait) const;
  IoResult<bool> whole_file_flock(bool exclusive, bool wait) const;
  IoStatus whole_file_unlock() const;
  void record(const LockRange& range) const;

  mutable std::atomic<bool> whole_file_locked_{false};
  mutable std::mutex table_mutex_;
  mutable std::unordered_set<LockRange, LockRangeHash> locked_ranges_;
  mutable std::mutex writeback_mutex_;
  mutable std::unique_ptr<Writeback> writeback_;  // started at the first hint, stopped before the close
  int fd_ = -1;
};

}  // namespace kelb
