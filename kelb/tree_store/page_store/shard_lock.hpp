// The lock of one read cache shard: shared by readers, exclusive for a writer. A reader changes
// only a count of its own (one of a few, each on a line of its own, chosen by thread), so readers
// on many threads never pass one line between their cores, where a reader-writer lock's single
// count moved to each reader's core in turn; a writer checks every count. Meant for short
// sections that take no other lock while held shared. A shared hold is given back on the thread
// that took it: its count is chosen by thread, so a hold given back elsewhere would take one from
// another thread's count, wrap it below zero and leave every later writer waiting for ever.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kelb/error.hpp"

namespace kelb {

class ShardLock {
 public:
  // Readers on more threads than this share counts; the lock stays correct, only their lines move.
  static constexpr size_t READER_SLOTS = 16;

  ShardLock() = default;
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  void lock_shared() {
    std::atomic<uint32_t>& mine = readers_[reader_slot()].count;
    // Counted first, then the writer flag read: a writer sets its flag first, then reads the
    // counts, so that one of the two always sees the other (both in the one order of seq_cst
    // operations). Both sides must stay sequentially consistent: with a weaker order a store may
    // pass its own thread's later load (on x86 too, from the store buffer), so that the reader
    // misses the flag while the writer misses the count, and both go in.
    mine.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) [[likely]] return;
    // A writer holds the shard or is taking it: it holds the mutex meanwhile, so once this
    // thread has the mutex no writer is inside, and the count it adds then is seen by the next.
    mine.fetch_sub(1, std::memory_order_release);
    std::lock_guard wait(mutex_);
    mine.fetch_add(1, std::memory_order_relaxed);
  }
  void unlock_shared() {
    std::atomic<uint32_t>& mine = readers_[reader_slot()].count;
#ifndef NDEBUG
    // A hold given back on another thread than the one that took it may find this thread's
    // count at zero.
    KELB_ASSERT(mine.load(std::memory_order_relaxed) != 0);
#endif
    mine.fetch_sub(1, std::memory_order_release);
  }

  void lock() {
    mutex_.lock();
    // Sequentially consistent, not release: the flag must be seen before the loads of the counts
    // below are (see lock_shared).
    writer_.store(1, std::memory_order_seq_cst);
    // Readers that came before the flag finish their short sections; later ones wait on the
    // mutex.
    for (Slot& slot : readers_) {
      for (uint32_t spins = 0; slot.count.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins < 64) {
          pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() {
    writer_.store(0, std::memory_order_release);
    mutex_.unlock();
  }

  // The count a thread's shared holds go to: fixed for the thread's life, so that a hold is
  // given back where it was taken.
  static size_t reader_slot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % READER_SLOTS;
    return slot;
  }

 private:
  static void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  struct alignas(64) Slot {
    std::atomic<uint32_t> count{0};
  };
  // The writer's flag and mutex on a line that readers only read while no writer comes.
  alignas(64) std::atomic<uint32_t> writer_{0};
  std::mutex mutex_;
  std::array<Slot, READER_SLOTS> readers_{};
};

}  // namespace kelb
