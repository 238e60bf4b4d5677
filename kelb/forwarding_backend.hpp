// A storage backend that passes every call on to another one: the base of backends, in tests and
// benchmarks, that watch or change a few calls and leave the rest alone. `write_vectored` and
// `start_writeback` keep the interface's defaults (one `write` per piece, no hint), so a subclass
// that watches `write` sees every piece written; one that wants the inner backend's own forms
// overrides them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kelb/storage_backend.hpp"

namespace kelb {

class ForwardingBackend : public StorageBackend {
 public:
  explicit ForwardingBackend(std::unique_ptr<StorageBackend> inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override { return inner_->debug_string(); }
  IoResult<uint64_t> len() const override { return inner_->len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_->read(offset, out); }
  IoStatus set_len(uint64_t length) const override { return inner_->set_len(length); }
  IoStatus sync_data() const override { return inner_->sync_data(); }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override { return inner_->write(offset, data); }
  IoStatus close() const override { return inner_->close(); }
  LockResult<bool> try_lock_exclusive(const LockRange& r) const override { return inner_->try_lock_exclusive(r); }
  LockResult<bool> try_lock_shared(const LockRange& r) const override { return inner_->try_lock_shared(r); }
  LockResult<void> lock_exclusive(const LockRange& r) const override { return inner_->lock_exclusive(r); }
  LockResult<void> lock_shared(const LockRange& r) const override { return inner_->lock_shared(r); }
  LockResult<void> unlock(const LockRange& r) const override { return inner_->unlock(r); }
  LockResult<bool> probe_lock(const LockRange& r) const override { return inner_->probe_lock(r); }

 protected:
  const StorageBackend& inner() const { return *inner_; }

 private:
  std::unique_ptr<StorageBackend> inner_;
};

}  // namespace kelb
