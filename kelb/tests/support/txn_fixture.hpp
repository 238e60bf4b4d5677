// A page store in memory with a transaction tracker, beginning write and read transactions the
// way the database handle does, for the transaction tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kelb/transaction_tracker.hpp"
#include "kelb/transactions.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/fault_backend.hpp"
#include "support/memory_backend.hpp"

namespace kelb::testing {

inline std::string text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct TxnDb {
  explicit TxnDb(uint64_t page_size = 4096, uint64_t cache_size = 1 << 24)
      : page_size(page_size), cache_size(cache_size) {
    reopen();
  }

  // Opens the page store on the file (again), through the fault plan. Every earlier handle
  // must have been released. Reading needs no allocator state; writing after a reopen of a
  // non-empty file is not supported here.
  void reopen() {
    tracker.reset();
    tracked.reset();
    pm.reset();
    PageManager::OpenOptions o;
    o.create_if_empty = true;
    o.page_size = page_size;
    o.cache_size = cache_size;
    open(std::make_unique<FaultBackend>(std::make_unique<MemoryBackend>(file), faults), o);
  }

  void open(std::unique_ptr<StorageBackend> backend, const PageManager::OpenOptions& o) {
    auto opened = PageManager::open(std::move(backend), o);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    pm = *opened;
    pm->init_empty_allocator_state();
    tracked = page_manager_for_tracker(pm);
    tracker = TransactionTracker::create(pm->latest_transaction_id().value() + 1);
  }

  // `lowest_first`: new pages go to the lowest free place of the file.
  WriteTransaction begin_write(bool lowest_first = false) {
    tracker->start_write();
    TransactionId id = tracker->register_write(pm->latest_transaction_id().value());
    auto writer_lock = pm->acquire_writer_lock();
    EXPECT_TRUE(writer_lock.has_value());
    auto guard = TransactionGuard::new_write(id, *writer_lock, tracker);
    return WriteTransaction(std::move(guard), tracker, pm, lowest_first);
  }

  ReadTransaction begin_read() {
    auto roots = tracker->register_read(*tracked);
    EXPECT_TRUE(roots.has_value());
    auto guard = TransactionGuard::new_read(roots->transaction_id, tracked, tracker);
    auto read = ReadTransaction::create(pm, std::move(guard), roots->data_root);
    EXPECT_TRUE(read.has_value()) << read.error().to_string();
    return std::move(*read);
  }

  uint64_t file_length() const { return file->snapshot().size(); }

  uint64_t page_size;
  uint64_t cache_size;
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::shared_ptr<FaultPlan> faults = std::make_shared<FaultPlan>();
  std::shared_ptr<PageManager> pm;
  std::shared_ptr<TrackedPageManager> tracked;
  std::shared_ptr<TransactionTracker> tracker;
};

// The value of `key` in `table`, none when absent; a storage error fails the test.
template <class T>
std::optional<std::string> value_of(const T& table, std::string_view key) {
  auto got = table.get(key);
  EXPECT_TRUE(got.has_value());
  if (!got || !*got) return std::nullopt;
  return text((*got)->value());
}

}  // namespace kelb::testing
