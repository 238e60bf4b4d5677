// ParkedThreads: threads kept between the jobs that borrow them, so that work fanned out over a
// few threads on every call (the reading threads of a search page) does not start and end those
// threads each time. A job runs on a waiting thread, or on a new one when none waits; a thread
// whose job ends waits for the next. They end with their owner, which first lets every job end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trelm {

class ParkedThreads {
 public:
  ParkedThreads() = default;
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;
  // Wakes and joins every thread. Jobs still running are waited for; queued ones never start.
  ~ParkedThreads();

  // Hands `job` to a waiting thread or a new one; false (and `job` is not run) when no thread
  // can be had. Throws (and `job` is not run) when memory for it cannot be had. The caller waits
  // for the end of its jobs itself: a job must not outlive what it uses. An exception out of a job
  // is dropped. Threads only grow to the most jobs ever running at once.
  bool run(std::function<void()> job);

  // Threads started so far, and those of them waiting for a job (testing aids).
  std::size_t threads() const;
  std::size_t waiting() const;

 private:
  void park();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace trelm
