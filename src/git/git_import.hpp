// Copying a Git repository's committed state into the database: every object of its object
// database becomes a member of the registered repository (committed in batches while the
// enumeration runs), and the record receives the references, the HEAD commit and the author.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <git2.h>

#include "git/git_error.hpp"
#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

inline constexpr std::uint64_t IMPORT_BATCH_OBJECTS = 256;
inline constexpr std::uint64_t IMPORT_BATCH_BYTES = 64ull * 1024 * 1024;
inline constexpr std::string_view DEFAULT_AUTHOR_NAME = "trelm";
// The author address used when the repository configures none.
inline constexpr std::string_view DEFAULT_AUTHOR_EMAIL = "trelm@localhost";

using MonotonicClock = std::chrono::steady_clock;

// The deadline `seconds` from now on the monotonic clock; a limit past what the clock can hold
// gives the clock's largest time point (no deadline in practice).
MonotonicClock::time_point deadline_after(std::uint64_t seconds);

// The most threads that read, check and compress objects ahead of the storing thread.
inline constexpr unsigned IMPORT_PREPARING_THREADS_MAX = 4;

// Imports `source` for `record.id`. A helper thread enumerates the source's objects and a few
// others read, check and compress them while the calling thread stores them in enumeration order
// and commits the batches, so preparing the next batch overlaps the durable commit of the
// previous one; `source` must not be used elsewhere meanwhile. On success `refs`, the author fields and `stored` are set in
// memory (storing the record is the caller's step). Fails with "Git import timed out" when
// `time_limit_seconds` pass before every object is stored; the batches committed until then stay.
Status import_repository(kelb::Database& database, git_repository* source, Repository& record, int compression_level,
                         std::uint64_t time_limit_seconds);

// The same against an explicit deadline and clock (the clock is asked before each object, on the
// calling thread), with `preparing_threads` threads preparing objects (0: as many as suit the
// machine, at most IMPORT_PREPARING_THREADS_MAX).
Status import_repository_until(kelb::Database& database, git_repository* source, Repository& record,
                               int compression_level, MonotonicClock::time_point deadline,
                               const std::function<MonotonicClock::time_point()>& now = MonotonicClock::now,
                               unsigned preparing_threads = 0);

namespace import_detail {

// One object read from the source ahead of its turn, with its stored form when the database
// did not hold it yet when it was read.
struct PreparedObject {
  git_oid id{};
  git_object_t type = GIT_OBJECT_INVALID;
  std::size_t size = 0;
  std::uint64_t reserved = 0;         // bytes of the window's budget this object holds
  std::optional<std::string> record;  // encoded: the database lacked it when it was read
  OdbObjectPtr object;                // kept only when not encoded, for the rare late encoding
  std::optional<Error> error;         // reading or checking this object failed
};

// The objects of the enumeration, numbered in its order, on their way from the enumerating
// thread through the preparing threads to the storing thread, which receives them in that order.
// At most one batch's worth of objects is ahead of the storing thread, so preparing the next
// batch overlaps the durable commit of the previous one without holding more than about one
// batch in memory: an object's preparation waits until its size fits the byte budget, except
// for the object the storing thread needs next, which may exceed the budget on its own (so the
// memory held stays within the budget plus one object).
class PreparedWindow {
 public:
  static constexpr std::size_t MAX_OBJECTS = IMPORT_BATCH_OBJECTS;
  static constexpr std::uint64_t MAX_BYTES = IMPORT_BATCH_BYTES;

  struct Work {
    std::uint64_t number;
    git_oid id;
  };

  // Enumerating thread: numbers the next object and queues it for preparation. Waits while a
  // whole window is ahead of the storing thread; false once the storing thread stopped.
  bool add(const git_oid& id) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || added_ - consumed_ < MAX_OBJECTS; });
    if (stopped_) return false;
    queued_.push_back(Work{added_, id});
    added_ += 1;
    work_.notify_one();
    return true;
  }
  // Enumerating thread: no more objects come; `error` is a failure of the enumeration itself.
  void finish(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    enumerated_ = true;
    enumeration_error_ = std::move(error);
    work_.notify_all();
    ready_.notify_all();
  }

  // Preparing threads: the next object to prepare, or nullopt when there is none left.
  std::optional<Work> take() {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return stopped_ || enumerated_ || !queued_.empty(); });
    if (stopped_ || queued_.empty()) return std::nullopt;
    Work work = queued_.front();
    queued_.pop_front();
    return work;
  }
  // Preparing threads: waits until `bytes` fit the budget, or the object is the one the storing
  // thread needs next, and holds them for the object; false once the storing thread stopped.
  bool reserve(std::uint64_t number, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    budget_.wait(lock, [&] {
      return stopped_ || number == consumed_ || (reserved_ <= MAX_BYTES && bytes <= MAX_BYTES - reserved_);
    });
    if (stopped_) return false;
    reserved_ = bytes > std::numeric_limits<std::uint64_t>::max() - reserved_ ? std::numeric_limits<std::uint64_t>::max()
                                                                              : reserved_ + bytes;
    return true;
  }
  // Preparing threads: the prepared object for its number.
  void put(std::uint64_t number, PreparedObject item) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    prepared_.emplace(number, std::move(item));
    if (number == consumed_) ready_.notify_one();
  }

  // Storing thread: the next object in enumeration order, or nullopt once every enumerated
  // object was taken.
  std::optional<PreparedObject> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock,
                [&] { return stopped_ || prepared_.contains(consumed_) || (enumerated_ && consumed_ == added_); });
    auto found = prepared_.find(consumed_);
    if (found == prepared_.end()) return std::nullopt;
    PreparedObject item = std::move(found->second);
    prepared_.erase(found);
    consumed_ += 1;
    reserved_ -= std::min(reserved_, item.reserved);
    room_.notify_one();
    budget_.notify_all();
    return item;
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // The storing thread gives up: every waiting thread wakes and ends its part.
  void stop() noexcept {
    std::lock_guard lock(mutex_);
    stop_locked();
  }
  std::optional<Error> take_enumeration_error() {
    std::lock_guard lock(mutex_);
    return std::move(enumeration_error_);
  }
  // A preparing thread could not hand its object over: everything stops and the storing thread
  // fails with this.
  void fault(Error error) noexcept {
    std::lock_guard lock(mutex_);
    if (!fault_) fault_.emplace(std::move(error));
    stop_locked();
    ready_.notify_all();
  }
  std::optional<Error> take_fault() {
    std::lock_guard lock(mutex_);
    return std::move(fault_);
  }

 private:
  void stop_locked() noexcept {
    stopped_ = true;
    queued_.clear();
    prepared_.clear();
    room_.notify_all();
    work_.notify_all();
    budget_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable room_, work_, budget_, ready_;
  std::deque<Work> queued_;                             // numbered, not yet taken for preparation
  std::map<std::uint64_t, PreparedObject> prepared_;    // handed over, not yet stored
  std::uint64_t added_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t reserved_ = 0;
  bool enumerated_ = false;
  bool stopped_ = false;
  std::optional<Error> enumeration_error_;
  std::optional<Error> fault_;
};

}  // namespace import_detail

}  // namespace trelm
