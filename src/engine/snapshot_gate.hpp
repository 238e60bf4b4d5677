// Holds back every change to the database file until its start-up snapshot is durable, so that
// the open and the integrity check can read the file while the snapshot is still being flushed.
//
// Until the flush has settled, the database file itself receives no byte, no length change and
// no sync:
// - writes that lie wholly inside the file's header (the open's recovery flag, the check's
//   rewrite of the same header) are kept in memory and read back from there;
// - a sync with nothing else written is owed, not done;
// - any other write and every length change waits for the flush.
// Once the flush succeeded, the held header bytes are written and synced (the owed sync) before
// anything else passes, and from then on every call goes straight to the file. When the flush
// failed, every write, length change and sync fails instead and the held bytes are dropped, so
// the file stays exactly as it was found.
//
// Why a crash loses nothing: until the snapshot is durable the file on disk is the file as
// found, byte for byte. After that the snapshot holds that state durably, and the file is
// changed only by the database's own crash-safe writes, in the order it gave them: the recovery
// flag is on disk before any later write reaches the file, as if it had been synced when asked.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "kelb/storage_backend.hpp"
#include "util/error.hpp"

namespace trelm {

class SnapshotGate : public std::enable_shared_from_this<SnapshotGate> {
 public:
  // How many bytes from the file's start may be held: the database header.
  static constexpr std::uint64_t HELD_BYTES = kelb::HEADER_LOCK_END;

  // Sets the flush's outcome, once; wakes every waiting write.
  void settle(Status outcome);
  // Blocks until the flush has settled; its outcome.
  Status wait_settled() const;

  // The database file's backend, its changes held back by this gate. One backend at a time.
  std::unique_ptr<kelb::StorageBackend> wrap(std::unique_ptr<kelb::StorageBackend> inner);

  // Waits for the flush; once it succeeded, writes and syncs what the attached backend held and
  // lets every later call through. Fails with the flush's error, or with the error of that
  // write or sync.
  kelb::IoStatus open();

 private:
  class Backend;
  friend class Backend;

  bool passing() const { return passing_.load(std::memory_order_acquire); }
  void attach(const kelb::StorageBackend* inner);
  void detach();
  kelb::IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out);
  // True: kept in memory. False: the gate has opened, and the write goes to the file.
  kelb::IoResult<bool> hold_write(std::uint64_t offset, std::span<const std::uint8_t> data);
  // True: owed. False: the gate has opened, and the sync goes to the file.
  kelb::IoResult<bool> owe_sync();
  // `open` with the lock held.
  kelb::IoStatus open_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;
  std::optional<Status> outcome_;
  std::optional<kelb::IoError> failure_;  // why nothing may pass, once known
  std::atomic<bool> passing_{false};
  const kelb::StorageBackend* inner_ = nullptr;
  std::array<std::uint8_t, HELD_BYTES> held_{};
  std::array<bool, HELD_BYTES> is_held_{};
  bool any_held_ = false;
  bool sync_owed_ = false;
};

}  // namespace trelm
