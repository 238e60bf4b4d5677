// ParkedThreads: jobs run on kept threads, the threads grow only to the most jobs running at once,
// a job that throws does not take its thread with it, and the owner's end waits for a running job.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/parked_threads.hpp"

namespace trelm {
namespace {

// Jobs that wait until released, so that several run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool open = false;

  void job() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    ++finished;
    changed.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= n; });
  }
  void wait_finished(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(ParkedThreads, OneAfterAnotherUsesOneThread) {
  ParkedThreads threads;
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(threads.run([&] {
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
      done = true;
    }));
    while (!done || threads.waiting() != threads.threads()) std::this_thread::yield();
  }
  EXPECT_EQ(threads.threads(), 1u);
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
}

TEST(ParkedThreads, GrowsToTheJobsRunningAtOnceAndReusesThem) {
  ParkedThreads threads;
  Gate first;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(threads.run([&] { first.job(); }));
  first.wait_started(4);  // four at once: four threads
  EXPECT_EQ(threads.threads(), 4u);
  first.release();
  first.wait_finished(4);
  // Once all four wait again, four more jobs at once need no new thread.
  while (threads.waiting() != 4) std::this_thread::yield();
  Gate second;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(threads.run([&] { second.job(); }));
  second.wait_started(4);
  EXPECT_EQ(threads.threads(), 4u);
  second.release();
  second.wait_finished(4);
}

TEST(ParkedThreads, AJobThatThrowsLeavesItsThreadForTheNext) {
  ParkedThreads threads;
  std::atomic<bool> thrown{false};
  ASSERT_TRUE(threads.run([&] {
    thrown = true;
    throw std::runtime_error("job failed");
  }));
  while (!thrown || threads.waiting() != 1) std::this_thread::yield();
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads.run([&] { ran = true; }));
  while (!ran) std::this_thread::yield();
  EXPECT_EQ(threads.threads(), 1u);
}

TEST(ParkedThreads, TheOwnersEndWaitsForARunningJob) {
  std::atomic<bool> finished{false};
  Gate gate;
  {
    ParkedThreads threads;
    ASSERT_TRUE(threads.run([&] {
      gate.job();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    }));
    gate.wait_started(1);
    gate.release();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace trelm
