#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "kelb/tree_store/page_store/shard_lock.hpp"

namespace kelb {
namespace {

// Two plain counts a writer changes one after the other: a reader that sees them differ was let
// in during a write, and a final sum short of the writes lost one to another writer.
struct Guarded {
  ShardLock lock;
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST(ShardLockTest, ReadersNeverSeeAHalfDoneWriteAndWritersExcludeEachOther) {
  struct Case {
    int readers;
    int writers;
    int writes;
  };
  // More reader threads than the lock has counts, so that some share one.
  const Case cases[] = {{1, 1, 20000}, {4, 2, 5000}, {ShardLock::READER_SLOTS + 4, 3, 2000}, {8, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.readers << " readers, " << c.writers << " writers");
    Guarded g;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < c.readers; ++r) {
      threads.emplace_back([&] {
        uint64_t mine = 0;
        // At least some reads even when the writers are done before this thread starts.
        while (!done.load(std::memory_order_acquire) || mine < 1000) {
          std::shared_lock hold(g.lock);
          const uint64_t a = g.first;
          const uint64_t b = g.second;
          if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
          ++mine;
        }
        reads.fetch_add(mine, std::memory_order_relaxed);
      });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < c.writes; ++i) {
          std::unique_lock hold(g.lock);
          ++g.first;
          // Some time between the two halves, so that a reader let in sees them apart.
          if (i % 4 == 0) std::this_thread::yield();
          ++g.second;
        }
      });
    }
    for (auto& t : writers) t.join();
    done.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(g.first, uint64_t(c.writers) * uint64_t(c.writes));
    EXPECT_EQ(g.second, g.first);
    EXPECT_GE(reads.load(), uint64_t(c.readers) * 1000);
  }
}

// A few cycles of waiting, as the lock's own spins take.
void spin_pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

TEST(ShardLockTest, AReaderAndAWriterStartingTogetherNeverBothGoIn) {
  // A reader and a writer let go at once, round after round: each one's store (the reader's count,
  // the writer's flag) must be seen before its load of the other's, or both can find the other
  // absent and go in. That window is some dozens of nanoseconds wide, so each round starts both
  // from a barrier, one of the two a little later than the other by a shift that changes from
  // round to round, and whoever is inside stays a little while to be met. The rounds stop early
  // at a time limit, for the sanitizer builds.
  constexpr uint64_t ROUNDS = 200000;
  constexpr int64_t SHIFT = 16;
  const auto shift = [&](uint64_t round) { return int64_t(round % (2 * SHIFT + 1)) - SHIFT; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  ShardLock lock;
  std::atomic<uint64_t> arrived{0};
  // The round the writer stops at, set before its barrier: the reader checks for its own round
  // only, since a flag read after an earlier round's barrier may already be set, and a reader
  // leaving there would leave the writer waiting at the last barrier for ever.
  std::atomic<uint64_t> last{UINT64_MAX};
  std::atomic<int> inside{0};
  std::atomic<uint64_t> overlaps{0};
  uint64_t rounds = 0;
  const auto meet = [&](uint64_t round) {
    arrived.fetch_add(1);
    for (uint32_t spins = 0; arrived.load() < 2 * (round + 1); ++spins) {
      if (spins < 256) {
        spin_pause();
      } else {
        std::this_thread::yield();
      }
    }
  };
  const auto section = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < 16 && inside.load() == 1; ++i) spin_pause();
    inside.fetch_sub(1);
  };
  std::thread reader([&] {
    for (uint64_t round = 0;; ++round) {
      meet(round);
      if (round == last.load()) break;
      for (int64_t i = 0; i < shift(round); ++i) spin_pause();
      lock.lock_shared();
      section();
      lock.unlock_shared();
    }
  });
  // The writer's thread decides when the rounds end, before the barrier of the round.
  for (;; ++rounds) {
    if (rounds == ROUNDS || (rounds % 1024 == 0 && std::chrono::steady_clock::now() > deadline)) {
      last.store(rounds);
      meet(rounds);
      break;
    }
    meet(rounds);
    for (int64_t i = 0; i < -shift(rounds); ++i) spin_pause();
    lock.lock();
    section();
    lock.unlock();
  }
  reader.join();
  EXPECT_EQ(overlaps.load(), 0u) << "in " << rounds << " rounds";
  EXPECT_GE(rounds, 1000u);
}

TEST(ShardLockTest, AWriterWaitsForAReaderAndReadersAfterItWaitForTheWriter) {
  Guarded g;
  std::atomic<int> stage{0};
  g.lock.lock_shared();
  std::thread writer([&] {
    std::unique_lock hold(g.lock);
    // Only after the reader below let go.
    stage.store(stage.load() == 1 ? 2 : -1);
    g.first = 7;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g.second = 7;
  });
  // The writer cannot get in while the shared hold lasts, however long it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(stage.load(), 0);
  stage.store(1);
  g.lock.unlock_shared();
  // Wait until the writer is inside, then read: the read waits for the whole write.
  while (stage.load() == 1) std::this_thread::yield();
  EXPECT_EQ(stage.load(), 2);
  std::thread reader([&] {
    std::shared_lock hold(g.lock);
    EXPECT_EQ(g.first, 7u);
    EXPECT_EQ(g.second, 7u);
  });
  reader.join();
  writer.join();
}

TEST(ShardLockTest, AHoldGivenBackOnAnotherThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Taken here, given back on a thread with another count, which holds nothing.
  EXPECT_DEATH(
      {
        ShardLock lock;
        lock.lock_shared();
        std::thread([&] { lock.unlock_shared(); }).join();
      },
      "assertion failed");
#endif
}

TEST(ShardLockTest, AThreadKeepsItsReaderSlot) {
  const size_t here = ShardLock::reader_slot();
  EXPECT_LT(here, ShardLock::READER_SLOTS);
  EXPECT_EQ(ShardLock::reader_slot(), here);
  // Threads made one after another take different slots until the slots run out.
  std::vector<size_t> seen;
  std::mutex m;
  for (size_t i = 0; i < ShardLock::READER_SLOTS; ++i) {
    std::thread([&] {
      std::lock_guard l(m);
      seen.push_back(ShardLock::reader_slot());
    }).join();
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

}  // namespace
}  // namespace kelb
