// A mutex that remembers a failure: when a guard is released while its thread unwinds from an
// exception, the mutex is marked poisoned for good, so later users can refuse to trust the state
// it guards (they report LockPoisoned) instead of reading a half-made change.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace kelb {

class PoisonableMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonableMutex& m) : m_(&m), exceptions_(std::uncaught_exceptions()) { m_->mutex_.lock(); }
    Guard(Guard&& o) noexcept : m_(o.m_), exceptions_(o.exceptions_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mutex_.unlock();
    }

   private:
    PoisonableMutex* m_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kelb
