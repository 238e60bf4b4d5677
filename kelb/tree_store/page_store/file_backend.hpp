// The storage backend as the page store holds it: CheckedBackend wraps a StorageBackend with the
// failed and closed states, so that after the first failed I/O call every later call is refused
// without touching the file. It can also run a sync on a thread of its own, behind which every
// later write waits, so that the file sees the same writes and syncs in the same order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "kelb/error.hpp"
#include "kelb/storage_backend.hpp"

namespace kelb {

// The backend as the page store holds it. Every call is refused with PreviousIo once an I/O call
// failed (DatabaseClosed after the clean close). A failed len, read, set_len, sync_data or write
// sets the failed state; lock calls never do.
class CheckedBackend {
 public:
  explicit CheckedBackend(std::unique_ptr<StorageBackend> backend) : backend_(std::move(backend)) {}
  ~CheckedBackend();
  CheckedBackend(const CheckedBackend&) = delete;
  CheckedBackend& operator=(const CheckedBackend&) = delete;

  Result<uint64_t> len() const;
  Status read(uint64_t offset, std::span<uint8_t> out) const;
  Status set_len(uint64_t length) const;
  Status sync_data() const;
  // Starts a sync of what was written so far on a thread of its own and returns at once. Every
  // later write, write of a length or sync waits for it first, and fails when it failed: the file
  // sees exactly the order of writes and syncs of a sync made in place, while the caller goes on
  // working in memory. Reads and len do not wait. One thread, made by the first call and kept
  // until the backend closes, runs every such sync; with no thread to be had the sync runs here.
  // A file growth calls it too, so a database that ever grows its file has that thread until it
  // closes, even if no commit asks to sync in the background.
  Status start_sync() const;
  // Whether a sync started by start_sync is still running: the sync thread clears it when the
  // sync ends, not the next wait, so a caller that did not wait sees the end too.
  bool sync_pending() const { return sync_in_flight_.load(std::memory_order_acquire); }
  // Waits for a sync started by start_sync. Every wait after a failed one answers its I/O error:
  // what that sync's commit installed in memory may not be on disk, so no reader may start on it
  // (the storage is failed too, so the calls that do not wait refuse with PreviousIo).
  Status wait_for_sync() const;
  Status write(uint64_t offset, std::span<const uint8_t> data) const;
  Status write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const;
  // A write whose failure is reported but does not fail the storage (a tolerant spill).
  Status write_tolerant(uint64_t offset, std::span<const uint8_t> data) const;
  // Passed on while the storage has not failed; never fails it.
  void start_writeback(uint64_t offset, uint64_t length) const;

  Result<bool> try_lock_exclusive(const LockRange& range) const;
  Result<bool> try_lock_shared(const LockRange& range) const;
  Status lock_exclusive(const LockRange& range) const;
  Status lock_shared(const LockRange& range) const;
  Status unlock(const LockRange& range) const;
  Result<bool> probe_lock(const LockRange& range) const;

  // Refused-call check: PreviousIo / DatabaseClosed when the storage has failed or closed.
  Status check() const;
  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void set_io_failed() const { io_failed_.store(true, std::memory_order_release); }
  // Marks the storage failed and closed, then closes the backend (releasing its locks).
  IoStatus close();

  const StorageBackend& backend() const { return *backend_; }

 private:
  StorageError fail(IoError e) const;
  void run_syncs() const;
  // Ends the sync thread once no sync runs (after a wait_for_sync).
  void stop_sync_thread() const;
  std::unique_ptr<StorageBackend> backend_;
  mutable std::atomic<bool> io_failed_{false};
  mutable std::atomic<bool> closed_{false};

  // The sync started by start_sync, while it runs and until a wait has seen its end (the fast
  // path of wait_for_sync).
  mutable std::atomic<bool> sync_started_{false};
  // The sync started by start_sync, until the sync thread has ended it.
  mutable std::atomic<bool> sync_in_flight_{false};
  mutable std::mutex sync_mutex_;
  mutable std::condition_variable sync_done_;
  mutable std::condition_variable sync_wake_;        // the sync thread waits on it for work
  mutable bool sync_running_ = false;                // under sync_mutex_: a sync asked for, not ended
  mutable bool sync_stopping_ = false;               // under sync_mutex_
  mutable std::optional<IoError> sync_error_;        // under sync_mutex_; kept once set
  mutable std::thread sync_thread_;                  // under sync_mutex_; made by the first start_sync
  mutable std::atomic<bool> sync_failed_{false};     // a sync started by start_sync failed
};

StorageError storage_error_from_lock_error(BackendLockError e);

}  // namespace kelb
