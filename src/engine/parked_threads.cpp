#include "engine/parked_threads.hpp"

#include <system_error>
#include <utility>

namespace trelm {

ParkedThreads::~ParkedThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ParkedThreads::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  if (idle_ > jobs_.size()) {
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  // A new thread, which takes the job from the queue like any other: the vector grows before the
  // thread starts, so a failed growth leaves nothing to join.
  threads_.reserve(threads_.size() + 1);
  jobs_.push_back(std::move(job));
  try {
    threads_.emplace_back([this] { park(); });
  } catch (const std::system_error&) {
    jobs_.pop_back();
    return false;
  }
  return true;
}

std::size_t ParkedThreads::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t ParkedThreads::waiting() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void ParkedThreads::park() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A job that throws ends itself, not the process nor its thread: what it must account for
    // on the way out is its own to do, the thread just waits for the next job.
    try {
      job();
    } catch (...) {
    }
    job = nullptr;  // what the job held goes before the thread waits again
    lock.lock();
  }
}

}  // namespace trelm
