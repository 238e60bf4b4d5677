// The database handle: opens or creates a database file, settles the allocator state before
// anything else runs (loading the state a clean close recorded, or repairing after an unclean
// close), marks the file as in use, and then hands out write transactions one at a time and read
// transactions any number at once. Releasing the handle closes the file cleanly (a last empty
// commit records the allocator state and the recovery flag is cleared), at once, or on the thread
// that ends the write transaction still running at that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "kelb/error.hpp"
#include "kelb/repair.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/transactions.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

template <class T>
using TransactionResult = std::expected<T, TransactionError>;

// The repair callback that aborts at its first call: the caller then learns that a repair is
// needed before anything was written.
void abort_repair_callback(RepairSession& session);
// The repair callback that writes "Database recovery: {}%" (whole percent) to standard error.
void print_repair_progress_callback(RepairSession& session);

class Database {
 public:
  static constexpr uint64_t DEFAULT_PAGE_SIZE = 4096;
  static constexpr uint64_t DEFAULT_CACHE_SIZE = 0x40000000;

  // Opens the file at `path`, creating it when missing (never truncating it).
  static DatabaseResult<Database> create(const std::filesystem::path& path);
  static DatabaseResult<Database> open_with_backend(std::unique_ptr<StorageBackend> backend, bool allow_create,
                                                    uint64_t page_size, std::optional<uint64_t> region_size,
                                                    uint64_t cache_size, uint8_t lock_mode, RepairCallback callback);

  Database(Database&& other) noexcept = default;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Releases the handle: closes now, or when the running write transaction ends.
  ~Database();

  // Waits for the write slot (without a time limit). The engine's own operations pass the writer
  // lock guard they already hold and whether new pages go to the lowest free place.
  TransactionResult<WriteTransaction> begin_write();
  TransactionResult<WriteTransaction> begin_write(std::shared_ptr<WriterLockGuard> writer_lock, bool lowest_first);
  // A view of the latest commit; never waits for a writer.
  TransactionResult<ReadTransaction> begin_read();

  // An empty durable commit that shrinks the file as far as possible and, with `record`, records
  // the allocator state (a two-phase commit).
  Status commit_empty_transaction(std::shared_ptr<WriterLockGuard> writer_lock, bool record);
  Status record_allocator_state(std::shared_ptr<WriterLockGuard> writer_lock);
  // Registers the stored persistent savepoints with the tracker (inside a rolled-back write).
  Status load_persistent_savepoints(std::shared_ptr<WriterLockGuard> writer_lock);

  // ---- maintenance; both need the handle to themselves (defined in integrity.cpp and
  // compaction.cpp) ----
  // True: consistent, nothing written; false: something was repaired and committed.
  DatabaseResult<bool> check_integrity();
  // Whether any page was moved.
  std::expected<bool, CompactionError> compact();

  // The close: a last empty commit recording the allocator state, then the recovery flag cleared;
  // errors are dropped and leave the flag set, so the next open repairs.
  static void drop(const std::shared_ptr<TransactionTracker>& tracker, const std::shared_ptr<PageManager>& page_manager);
  // Releases a handle now (the same as letting it go out of scope).
  static void release_handle(Database database);

  const std::shared_ptr<PageManager>& page_manager() const { return page_manager_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<PageManager> page_manager, std::shared_ptr<TransactionTracker> tracker)
      : page_manager_(std::move(page_manager)), tracker_(std::move(tracker)) {}
  void release();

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
