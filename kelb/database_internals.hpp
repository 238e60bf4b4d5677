// The inside of a Database handle, for the engine's own maintenance code (compaction, the
// integrity check, the test hooks) and kelb's own tests and benchmarks: the page manager and the
// transaction tracker the handle shares with its transactions, and the writes that run under a
// writer lock the caller already holds. Not part of kelb's public face: nothing outside kelb
// includes this header, and what it hands out carries none of the public headers' guarantees
// (a caller that changes the page manager behind the tracker's back breaks the handle).
#pragma once

#include <memory>
#include <utility>

#include "kelb/db.hpp"

namespace kelb::detail {

struct DatabaseInternals {
  static const std::shared_ptr<PageManager>& page_manager(const Database& database) { return database.page_manager_; }
  static const std::shared_ptr<TransactionTracker>& tracker(const Database& database) { return database.tracker_; }

  // A write with the writer lock guard the caller holds (none: take it here), and whether new
  // pages go to the lowest free place.
  static TransactionResult<WriteTransaction> begin_write(Database& database,
                                                         std::shared_ptr<WriterLockGuard> writer_lock, bool lowest_first) {
    return database.begin_write(std::move(writer_lock), lowest_first);
  }
  // An empty durable commit that records the allocator state.
  static Status record_allocator_state(Database& database, std::shared_ptr<WriterLockGuard> writer_lock) {
    return database.record_allocator_state(std::move(writer_lock));
  }
  static Status load_persistent_savepoints(Database& database, std::shared_ptr<WriterLockGuard> writer_lock) {
    return database.load_persistent_savepoints(std::move(writer_lock));
  }
};

}  // namespace kelb::detail
