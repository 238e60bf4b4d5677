// The engine's operation locks: poisoning by an unwinding exclusive holder, writer preference of
// the reader-writer lock under a stream of readers, and the refusal of recursive shared holds.
#include "engine/engine_locks.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelm {
namespace {

using namespace std::chrono_literals;

TEST(PoisonableMutex, OnlyAnUnwindingHolderPoisons) {
  PoisonableMutex mutex;
  { PoisonableMutex::Guard guard(mutex); }
  EXPECT_FALSE(mutex.poisoned());
  {
    PoisonableMutex::Guard guard(mutex);
    guard.unlock();  // an early release on the normal path
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
  EXPECT_FALSE(mutex.poisoned());

  // A guard made inside a catch block is not part of that exception's unwinding.
  try {
    throw std::runtime_error("earlier");
  } catch (const std::exception&) {
    PoisonableMutex::Guard guard(mutex);
  }
  EXPECT_FALSE(mutex.poisoned());

  EXPECT_THROW(
      {
        PoisonableMutex::Guard guard(mutex);
        throw std::runtime_error("holder failed half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.poisoned());
  // Poisoned is not locked: the next user gets in and sees the flag.
  PoisonableMutex::Guard again(mutex, std::try_to_lock);
  EXPECT_TRUE(again.owns());
  EXPECT_TRUE(mutex.poisoned());
}

TEST(PoisonableMutex, TryGuardFailsWhileAnotherThreadHolds) {
  PoisonableMutex mutex;
  PoisonableMutex::Guard held(mutex);
  bool got = true;
  std::thread([&] {
    PoisonableMutex::Guard attempt(mutex, std::try_to_lock);
    got = attempt.owns();
  }).join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(mutex.poisoned());  // a failed try releases nothing
}

TEST(WriterPreferringRwLock, ExclusiveUnwindingPoisonsSharedUnwindingDoesNot) {
  WriterPreferringRwLock lock;
  EXPECT_THROW(
      {
        WriterPreferringRwLock::SharedGuard hold(lock);
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.poisoned());
  { WriterPreferringRwLock::ExclusiveGuard hold(lock); }
  EXPECT_FALSE(lock.poisoned());
  EXPECT_THROW(
      {
        WriterPreferringRwLock::ExclusiveGuard hold(lock);
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  // The lock itself was released: both kinds of hold are available again.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  WriterPreferringRwLock::SharedGuard hold(lock, std::try_to_lock);
  EXPECT_TRUE(hold.owns());
}

TEST(WriterPreferringRwLock, AWaitingWriterHoldsBackNewReaders) {
  WriterPreferringRwLock lock;
  lock.lock_shared();  // the reader inside
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.lock();
    writer_in = true;
    lock.unlock();
  });
  // Once the writer queues, a new reader is refused although only readers are inside.
  std::thread probe([&] {
    while (true) {
      if (!lock.try_lock_shared()) break;
      lock.unlock_shared();
      std::this_thread::yield();
    }
  });
  probe.join();
  EXPECT_FALSE(writer_in.load());
  // The reader inside sees the writer waiting, so that it can cut its work short.
  EXPECT_TRUE(lock.writer_waiting());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_FALSE(lock.writer_waiting());
}

// gc's situation: 32 request workers take the lock shared back to back, their holds overlapping,
// so the reader count never drops to zero while they run. A reader-preferring lock would keep
// the writer out until every worker had finished; this one lets it in while they still run, and
// no reader is inside while it holds the lock.
TEST(WriterPreferringRwLock, WriterGetsInWhile32ThreadsHoldSharedBackToBack) {
  constexpr int READERS = 32;
  constexpr int ROUNDS = 20000;   // far more than the writer needs to get in
  WriterPreferringRwLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> finished{0};
  std::atomic<int> started{0};
  std::atomic<bool> overlap_seen{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      ++started;
      for (int i = 0; i < ROUNDS; ++i) {
        WriterPreferringRwLock::SharedGuard hold(lock);
        if (++inside > 1) overlap_seen = true;
        std::this_thread::yield();
        --inside;
      }
      ++finished;
    });
  }
  while (started.load() < READERS || !overlap_seen.load()) std::this_thread::yield();

  int finished_when_in = -1;
  int inside_when_in = -1;
  {
    WriterPreferringRwLock::ExclusiveGuard hold(lock);
    finished_when_in = finished.load();
    std::this_thread::sleep_for(20ms);  // readers that wake now must keep out
    inside_when_in = inside.load();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(inside_when_in, 0);
  EXPECT_LT(finished_when_in, READERS) << "the writer got in only after every reader had finished";
  EXPECT_EQ(finished.load(), READERS);
  EXPECT_FALSE(lock.poisoned());
}

TEST(WriterPreferringRwLockDeathTest, ASecondSharedHoldOnOneThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WriterPreferringRwLock lock;
        WriterPreferringRwLock::SharedGuard first(lock);
        WriterPreferringRwLock::SharedGuard second(lock);
      },
      "taken shared twice on one thread");
  EXPECT_DEATH(
      {
        WriterPreferringRwLock lock;
        WriterPreferringRwLock::SharedGuard first(lock);
        lock.lock();
      },
      "requested exclusively by a thread holding it shared");
}

TEST(WriterPreferringRwLock, SharedHoldsOfDifferentLocksNestOnOneThread) {
  WriterPreferringRwLock a, b;
  WriterPreferringRwLock::SharedGuard first(a);
  WriterPreferringRwLock::SharedGuard second(b);
  EXPECT_TRUE(first.owns());
  EXPECT_TRUE(second.owns());
}

}  // namespace
}  // namespace trelm
