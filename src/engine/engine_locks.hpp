// The engine's operation locks. They guard no data of their own: they order work. Each one
// remembers when an exclusive holder was unwound by an exception (it is then "poisoned" for
// good); callers check `poisoned()` after taking it, release it and fail with their own message.
// The reader-writer lock prefers writers, so a stream of back-to-back shared holders can never
// starve an exclusive one (gc).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace trelm {

class PoisonableMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

  // Holds the mutex; releasing it while an exception unwinds poisons the mutex.
  class Guard {
   public:
    explicit Guard(PoisonableMutex& mutex);
    Guard(PoisonableMutex& mutex, std::try_to_lock_t);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    bool owns() const { return owns_; }
    void unlock();

   private:
    PoisonableMutex* mutex_;
    bool owns_ = false;
    int exceptions_at_start_;
  };

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

class WriterPreferringRwLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  // Whether an exclusive holder waits: work a shared holder does for no one waiting stops then.
  bool writer_waiting() const;

  // Exclusive hold; releasing it while an exception unwinds poisons the lock.
  class ExclusiveGuard {
   public:
    explicit ExclusiveGuard(WriterPreferringRwLock& lock);
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    ~ExclusiveGuard();

   private:
    WriterPreferringRwLock& lock_;
    int exceptions_at_start_;
  };
  // Shared hold; shared holders never poison.
  class SharedGuard {
   public:
    explicit SharedGuard(WriterPreferringRwLock& lock);
    SharedGuard(WriterPreferringRwLock& lock, std::try_to_lock_t);
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard();
    bool owns() const { return owns_; }

   private:
    WriterPreferringRwLock& lock_;
    bool owns_ = false;
  };

 private:
  mutable std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
  std::atomic<bool> poisoned_{false};
};

}  // namespace trelm
