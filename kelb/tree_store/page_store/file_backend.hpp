// The storage backend as the page store holds it: CheckedBackend wraps a StorageBackend with the
// failed and closed states, so that after the first failed I/O call every later call is refused
// without touching the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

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
  std::unique_ptr<StorageBackend> backend_;
  mutable std::atomic<bool> io_failed_{false};
  mutable std::atomic<bool> closed_{false};
};

StorageError storage_error_from_lock_error(BackendLockError e);

}  // namespace kelb
