#include "engine/engine_locks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace trelm {

namespace {

// The reader-writer locks this thread holds shared. A second shared hold of the same lock on one
// thread would deadlock as soon as a writer queued between the two (writers go first), and an
// exclusive request while holding it shared never returns; both are programming errors, caught
// here on the spot instead of as a rare hang.
thread_local std::vector<const WriterPreferringRwLock*> shared_holds;

[[noreturn]] void lock_misuse(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

bool held_shared_here(const WriterPreferringRwLock* lock) {
  return std::find(shared_holds.begin(), shared_holds.end(), lock) != shared_holds.end();
}

void forget_shared_hold(const WriterPreferringRwLock* lock) {
  auto it = std::find(shared_holds.begin(), shared_holds.end(), lock);
  if (it == shared_holds.end()) lock_misuse("a reader-writer lock released shared by a thread that does not hold it");
  shared_holds.erase(it);
}

}  // namespace

// ---- PoisonableMutex ----

void PoisonableMutex::lock() { mutex_.lock(); }
bool PoisonableMutex::try_lock() { return mutex_.try_lock(); }
void PoisonableMutex::unlock() { mutex_.unlock(); }

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex)
    : mutex_(&mutex), exceptions_at_start_(std::uncaught_exceptions()) {
  mutex_->lock();
  owns_ = true;
}

PoisonableMutex::Guard::Guard(PoisonableMutex& mutex, std::try_to_lock_t)
    : mutex_(&mutex), exceptions_at_start_(std::uncaught_exceptions()) {
  owns_ = mutex_->try_lock();
}

PoisonableMutex::Guard::~Guard() { unlock(); }

void PoisonableMutex::Guard::unlock() {
  if (!owns_) return;
  // More exceptions in flight than when the hold began: this release is part of an unwinding,
  // so whatever the holder was doing stopped half-way.
  if (std::uncaught_exceptions() > exceptions_at_start_) mutex_->poison();
  owns_ = false;
  mutex_->unlock();
}

// ---- WriterPreferringRwLock ----

void WriterPreferringRwLock::lock() {
  if (held_shared_here(this)) lock_misuse("a reader-writer lock requested exclusively by a thread holding it shared");
  std::unique_lock guard(mutex_);
  ++writers_waiting_;
  writers_cv_.wait(guard, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  writer_ = true;
}

bool WriterPreferringRwLock::try_lock() {
  if (held_shared_here(this)) lock_misuse("a reader-writer lock requested exclusively by a thread holding it shared");
  std::lock_guard guard(mutex_);
  if (writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringRwLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
  }
  // A queued writer goes next; readers re-check and keep waiting while one is queued.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void WriterPreferringRwLock::lock_shared() {
  if (held_shared_here(this)) lock_misuse("a reader-writer lock taken shared twice on one thread");
  std::unique_lock guard(mutex_);
  // Readers stand back while a writer is inside or waiting: a stream of readers cannot keep the
  // count above zero forever.
  readers_cv_.wait(guard, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
  shared_holds.push_back(this);
}

bool WriterPreferringRwLock::try_lock_shared() {
  if (held_shared_here(this)) lock_misuse("a reader-writer lock taken shared twice on one thread");
  std::lock_guard guard(mutex_);
  if (writer_ || writers_waiting_ != 0) return false;
  ++readers_;
  shared_holds.push_back(this);
  return true;
}

void WriterPreferringRwLock::unlock_shared() {
  forget_shared_hold(this);
  bool wake_writer = false;
  {
    std::lock_guard guard(mutex_);
    --readers_;
    wake_writer = readers_ == 0 && writers_waiting_ != 0;
  }
  if (wake_writer) writers_cv_.notify_one();
}

bool WriterPreferringRwLock::writer_waiting() const {
  std::lock_guard guard(mutex_);
  return writers_waiting_ != 0;
}

WriterPreferringRwLock::ExclusiveGuard::ExclusiveGuard(WriterPreferringRwLock& lock)
    : lock_(lock), exceptions_at_start_(std::uncaught_exceptions()) {
  lock_.lock();
}

WriterPreferringRwLock::ExclusiveGuard::~ExclusiveGuard() {
  if (std::uncaught_exceptions() > exceptions_at_start_) lock_.poison();
  lock_.unlock();
}

WriterPreferringRwLock::SharedGuard::SharedGuard(WriterPreferringRwLock& lock) : lock_(lock) {
  lock_.lock_shared();
  owns_ = true;
}

WriterPreferringRwLock::SharedGuard::SharedGuard(WriterPreferringRwLock& lock, std::try_to_lock_t) : lock_(lock) {
  owns_ = lock_.try_lock_shared();
}

WriterPreferringRwLock::SharedGuard::~SharedGuard() {
  if (owns_) lock_.unlock_shared();
}

}  // namespace trelm
