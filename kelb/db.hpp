// The database handle: one database file, or one storage backend, opened by this process. Opening
// settles the engine's record of which pages are in use before anything else runs (it loads what
// a clean close recorded, or repairs the file after an unclean close: see recovery.hpp), then marks
// the file as in use. The handle hands out write transactions one at a time (`begin_write` waits
// for the write slot) and read transactions any number at once (`begin_read` never waits for a
// writer); both may be called from several threads at once. Every commit is durable when it
// returns. Releasing the handle closes the file cleanly (a last empty commit records the page
// state and the in-use mark is cleared), at once or, while a write transaction is running, on the
// thread that ends it. Errors are values: a StorageError inside one means the file could not be
// read or written, or holds damage (Corrupted); after a failed read, write or sync the handle
// refuses further work with PreviousIo, and reopening the file repairs it. A handle must not be
// used in a child made by fork: the child has none of the handle's threads (its sync thread among
// them), and what they held or waited on when the process forked stays so there for ever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "kelb/error.hpp"
#include "kelb/recovery.hpp"
#include "kelb/transactions.hpp"

namespace kelb {

class PageManager;
class StorageBackend;
class TransactionTracker;
class WriterLockGuard;

namespace detail {
struct DatabaseInternals;
}

template <class T>
using TransactionResult = std::expected<T, TransactionError>;

class Database {
 public:
  static constexpr uint64_t DEFAULT_PAGE_SIZE = 4096;
  static constexpr uint64_t DEFAULT_CACHE_SIZE = 0x40000000;

  // Opens the file at `path`, creating it when missing (never truncating it).
  static DatabaseResult<Database> create(const std::filesystem::path& path);
  // The open with every setting: `region_size` (none: the default) sets how the file is divided
  // into allocation regions. DatabaseBuilder gives the usual settings.
  static DatabaseResult<Database> open_with_backend(std::unique_ptr<StorageBackend> backend, bool allow_create,
                                                    uint64_t page_size, std::optional<uint64_t> region_size,
                                                    uint64_t cache_size, uint8_t lock_mode, RepairCallback callback);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Releases the handle: closes now, or when the running write transaction ends.
  ~Database();

  // Waits for the write slot (without a time limit).
  TransactionResult<WriteTransaction> begin_write();
  // A view of the latest commit; never waits for a writer.
  TransactionResult<ReadTransaction> begin_read();
  // Whether a sync runs in the background now: a commit's (WriteTransaction::Settings::
  // sync_in_background) or a file growth's, which a transaction not yet committed may have
  // started. A begin_read now would wait for it; a reader content with an older view keeps the
  // one it holds instead of waiting. It turns false when the sync ends, whether or not anyone
  // waited for it. These syncs run on one thread of the database, made by the first of them (a
  // file growth makes it too) and kept until the database closes.
  bool sync_pending() const;

  // ---- maintenance; both need the handle to themselves ----
  // True: consistent, nothing written; false: something was repaired and committed.
  DatabaseResult<bool> check_integrity();
  // Whether any page was moved.
  std::expected<bool, CompactionError> compact();

  // Releases a handle now (the same as letting it go out of scope).
  static void release_handle(Database database);

 private:
  // Compaction, the integrity check, the test hooks and kelb's own tests reach what follows
  // through this one accessor (database_internals.hpp); the types involved are internal.
  friend struct detail::DatabaseInternals;

  Database(std::shared_ptr<PageManager> page_manager, std::shared_ptr<TransactionTracker> tracker);
  // The engine's own write: with the writer lock guard the caller already holds, and whether new
  // pages go to the lowest free place.
  TransactionResult<WriteTransaction> begin_write(std::shared_ptr<WriterLockGuard> writer_lock, bool lowest_first);
  // An empty durable commit that shrinks the file as far as possible and, with `record`, records
  // the allocator state (a two-phase commit).
  Status commit_empty_transaction(std::shared_ptr<WriterLockGuard> writer_lock, bool record);
  Status record_allocator_state(std::shared_ptr<WriterLockGuard> writer_lock);
  // Registers the stored persistent savepoints with the tracker (inside a rolled-back write).
  Status load_persistent_savepoints(std::shared_ptr<WriterLockGuard> writer_lock);

  void release();
  // The close: a last empty commit recording the allocator state, then the recovery flag cleared;
  // errors are dropped and leave the flag set, so the next open repairs.
  static void drop(const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<PageManager>& page_manager);

  std::shared_ptr<PageManager> page_manager_;
  std::shared_ptr<TransactionTracker> tracker_;
};

// Open settings. Every setter answers the builder, so calls chain.
class DatabaseBuilder {
 public:
  DatabaseBuilder() = default;

  DatabaseBuilder& set_repair_callback(RepairCallback callback);
  DatabaseBuilder& set_repair_callback_abort();
  DatabaseBuilder& set_repair_callback_progress();
  DatabaseBuilder& set_page_size(uint64_t bytes);
  DatabaseBuilder& set_cache_size(uint64_t bytes);
  // Only lock mode 0 (this process owns the file) is supported: an open with any other is refused.
  DatabaseBuilder& set_lock_mode(uint8_t mode);

  // Opens an existing file (never creating one); an empty file is refused.
  DatabaseResult<Database> open(const std::filesystem::path& path) const;
  // The same over a backend; `allow_create` lets an empty file become a new database.
  DatabaseResult<Database> open_backend(std::unique_ptr<StorageBackend> backend, bool allow_create) const;

 private:
  RepairCallback repair_callback_;
  uint64_t page_size_ = Database::DEFAULT_PAGE_SIZE;
  uint64_t cache_size_ = Database::DEFAULT_CACHE_SIZE;
  uint8_t lock_mode_ = 0;
};

}  // namespace kelb
