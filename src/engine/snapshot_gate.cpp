/*
 * The wrapper asks an atomic flag first and enters the gate's mutex only while that flag is unset.
 * Settling records the outcome and wakes waiters but writes nothing; the held bytes go out in
 * open_locked, reached through an explicit open or through the first write, sync or length change
 * after the outcome is known. The wrapper shares ownership of the gate, while the gate keeps only
 * a raw pointer to the wrapped backend, valid between attach and detach.
 */
#include "engine/snapshot_gate.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "kelb/forwarding_backend.hpp"

namespace trelm {

// The wrapped backend: calls go straight through once the gate passes, and to the gate before.
class SnapshotGate::Backend final : public kelb::ForwardingBackend {
 public:
  Backend(std::unique_ptr<kelb::StorageBackend> inner, std::shared_ptr<SnapshotGate> gate)
      : ForwardingBackend(std::move(inner)), gate_(std::move(gate)) {
    // The parameter has been moved from, so the pointer comes from the base class, which owns the
    // backend. The destructor body detaches before the base destroys it.
    gate_->attach(&this->inner());
  }
  ~Backend() override { gate_->detach(); }

  kelb::IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Held bytes all lie below HELD_BYTES, so a read starting at or past it needs neither the lock
    // nor the overlay.
    if (gate_->passing() || offset >= HELD_BYTES) return inner().read(offset, out);
    return gate_->read(offset, out);
  }
  kelb::IoStatus write(std::uint64_t offset, std::span<const std::uint8_t> data) const override {
    if (!gate_->passing()) {
      auto held = gate_->hold_write(offset, data);
      // An error is passed on and true reports success for bytes kept in memory; false falls
      // through, because the gate opened during the call.
      if (!held || *held) return held ? kelb::IoStatus{} : kelb::IoStatus(std::unexpected(held.error()));
    }
    return inner().write(offset, data);
  }
  kelb::IoStatus write_vectored(std::uint64_t offset,
                                std::span<const std::span<const std::uint8_t>> pieces) const override {
    if (gate_->passing()) return inner().write_vectored(offset, pieces);
    return StorageBackend::write_vectored(offset, pieces);  // one write() per piece, each gated
  }
  kelb::IoStatus set_len(std::uint64_t length) const override {
    if (!gate_->passing()) {
      if (auto opened = gate_->open(); !opened) return opened;
    }
    return inner().set_len(length);
  }
  kelb::IoStatus sync_data() const override {
    if (!gate_->passing()) {
      auto owed = gate_->owe_sync();
      if (!owed || *owed) return owed ? kelb::IoStatus{} : kelb::IoStatus(std::unexpected(owed.error()));
    }
    return inner().sync_data();
  }
  void start_writeback(std::uint64_t offset, std::uint64_t length) const override {
    if (gate_->passing()) inner().start_writeback(offset, length);
  }

 private:
  std::shared_ptr<SnapshotGate> gate_;
};

void SnapshotGate::settle(Status outcome) {
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands; a later call changes nothing.
    if (outcome_) return;
    if (!outcome) {
      failure_ = kelb::IoError::custom(
          kelb::IoErrorKind::Other,
          "the database file is not changed: its start-up snapshot could not be made durable: " +
              outcome.error().to_string());
    }
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
}

Status SnapshotGate::wait_settled() const {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return outcome_.has_value(); });
  return *outcome_;
}

std::unique_ptr<kelb::StorageBackend> SnapshotGate::wrap(std::unique_ptr<kelb::StorageBackend> inner) {
  return std::make_unique<Backend>(std::move(inner), shared_from_this());
}

void SnapshotGate::attach(const kelb::StorageBackend* inner) {
  std::lock_guard lock(mutex_);
  inner_ = inner;
}

// What a backend held dies with it: it never reached the file, and the next open reads the file
// as it is.
void SnapshotGate::detach() {
  std::lock_guard lock(mutex_);
  inner_ = nullptr;
  is_held_.fill(false);
  any_held_ = false;
  sync_owed_ = false;
}

kelb::IoStatus SnapshotGate::open() {
  std::unique_lock lock(mutex_);
  return open_locked(lock);
}

kelb::IoStatus SnapshotGate::open_locked(std::unique_lock<std::mutex>& lock) {
  // Waiting releases the mutex, which lets settle get in. Of several waiters, the first to wake
  // flushes under the lock and the others then find the gate passing.
  settled_.wait(lock, [&] { return outcome_.has_value(); });
  if (failure_) return std::unexpected(*failure_);
  if (passing()) return {};
  if (inner_ != nullptr && (any_held_ || sync_owed_)) {
    // The held header bytes, in runs, then the sync the database was promised.
    for (std::uint64_t at = 0; at < HELD_BYTES;) {
      // Bytes nobody wrote are skipped, so the file keeps its own there: with bytes 0 to 3 and 10
      // held, this makes one write of four bytes at 0 and one of a single byte at 10.
      if (!is_held_[at]) {
        ++at;
        continue;
      }
      std::uint64_t end = at;
      while (end < HELD_BYTES && is_held_[end]) ++end;
      auto written = inner_->write(at, std::span<const std::uint8_t>(held_.data() + at, end - at));
      if (!written) {
        // The error is kept and the gate stays shut, so every later attempt to open it fails the
        // same way instead of retrying.
        failure_ = written.error();
        return written;
      }
      at = end;
    }
    // Held bytes are synced even when no sync was owed, so they are durable before any later
    // write.
    if (auto synced = inner_->sync_data(); !synced) {
      failure_ = synced.error();
      return synced;
    }
  }
  is_held_.fill(false);
  any_held_ = false;
  sync_owed_ = false;
  // Set last, because callers that see it skip the mutex: the release store pairs with the acquire
  // load in passing().
  passing_.store(true, std::memory_order_release);
  return {};
}

kelb::IoStatus SnapshotGate::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::unique_lock lock(mutex_);
  if (inner_ == nullptr) return std::unexpected(kelb::IoError::custom(kelb::IoErrorKind::Other, "file detached"));
  auto read = inner_->read(offset, out);
  // The gate may have opened between the wrapper's check and this lock; the file then already has
  // the held bytes. Keeping the lock across the read stops a flush from slipping in before the
  // overlay below.
  if (!read || passing()) return read;
  std::uint64_t end = std::min<std::uint64_t>(HELD_BYTES, offset + out.size());
  for (std::uint64_t at = offset; at < end; ++at) {
    if (is_held_[at]) out[at - offset] = held_[at];
  }
  return {};
}

kelb::IoResult<bool> SnapshotGate::hold_write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::unique_lock lock(mutex_);
  // The offset is tested first so that the subtraction cannot wrap. A write crossing the end of
  // the held range is not split: it waits for the outcome as a whole.
  if (!outcome_ && offset < HELD_BYTES && data.size() <= HELD_BYTES - offset) {
    std::memcpy(held_.data() + offset, data.data(), data.size());
    std::fill(is_held_.begin() + static_cast<std::ptrdiff_t>(offset),
              is_held_.begin() + static_cast<std::ptrdiff_t>(offset + data.size()), true);
    any_held_ = any_held_ || !data.empty();
    return true;
  }
  // Older held bytes reach the file here, before the caller sends its newer write.
  if (auto opened = open_locked(lock); !opened) return std::unexpected(opened.error());
  return false;
}

kelb::IoResult<bool> SnapshotGate::owe_sync() {
  std::unique_lock lock(mutex_);
  if (!outcome_) {
    sync_owed_ = true;
    return true;
  }
  if (auto opened = open_locked(lock); !opened) return std::unexpected(opened.error());
  return false;
}

}  // namespace trelm
