// Copying a Git repository's committed state into the database: every object of its object
// database becomes a member of the registered repository (committed in batches while the
// enumeration runs), and the record receives the references, the HEAD commit and the author.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The most objects, and the most bytes of stored records, that the storing thread holds back so
// as to store them in ascending id order (see import_detail::IdOrder).
inline constexpr std::size_t IMPORT_ORDER_OBJECTS = 65536;
inline constexpr std::uint64_t IMPORT_ORDER_BYTES = 64ull * 1024 * 1024;

// Imports `source` for `record.id`. A helper thread enumerates the source's objects and a few
// others read, check and compress them while the calling thread stores them and commits the
// batches, so preparing the next batch overlaps the durable commit of the previous one; `source`
// must not be used elsewhere meanwhile. The objects are stored in ascending id order as far as
// IMPORT_ORDER_OBJECTS and IMPORT_ORDER_BYTES allow (fully sorted below those sizes), not in the
// order the source lists them. On success `refs`, the author fields and `stored` are set in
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

// How many preparing threads of this process's imports so far read through an object database of
// their own (for tests).
std::uint64_t preparer_databases_opened();

// Inserts `record` under `key` unless a record is stored there, in one descent of the tree when
// none is: the insert answers a record that was there, which is then put back as its first writer
// stored it (inside the caller's transaction, so nothing else sees the difference).
Status insert_if_absent(kelb::Table& objects, const std::string& key, std::string_view record);

// One object read from the source ahead of its turn, with its stored form when the database
// did not hold it yet when it was read (otherwise the content is not kept: in the rare case that
// the record is gone by the object's turn, the storing thread reads it again).
struct PreparedObject {
  git_oid id{};
  git_object_t type = GIT_OBJECT_INVALID;
  std::size_t size = 0;
  std::uint64_t reserved = 0;         // bytes of the window's budget this object holds
  std::optional<std::string> record;  // encoded: the database lacked it when it was read
  std::optional<Error> error;         // reading or checking this object failed
};

// The order in which the storing thread stores the prepared objects. Object ids are spread
// evenly over the key space, so in the source's order every object of a batch lands in another
// leaf of both Git tables and each commit rewrites a few hundred leaves, several times what the
// batch itself adds; in ascending order a batch fills a few neighbouring leaves. The objects
// come in the source's order and are held here, up to `max_objects` of them and `max_bytes` of
// records, and handed on smallest id first, each one above the last handed on while any such is
// held (one ascending run); an object that arrives below the last goes to the next run, which
// starts when the current one is used up. When everything fits, the whole import is one
// ascending run; otherwise runs are about twice the holding area long on average. The order
// depends only on the order and sizes in which objects arrive.
class IdOrder {
 public:
  explicit IdOrder(std::size_t max_objects = IMPORT_ORDER_OBJECTS, std::uint64_t max_bytes = IMPORT_ORDER_BYTES)
      : max_objects_(max_objects), max_bytes_(max_bytes) {}

  // Whether the area is full: the next object must be handed on before another is held.
  bool full() const { return size() >= max_objects_ || bytes_ >= max_bytes_; }
  std::size_t size() const { return current_.size() + next_.size(); }

  // Holds one object. The same id twice is held once; when one of the two failed, the failure is
  // kept, so a damaged copy is never hidden by a sound one.
  void hold(PreparedObject item) {
    auto& run = last_ && !id_less(*last_, item.id) ? next_ : current_;
    auto [slot, added] = run.try_emplace(item.id);
    if (!added && (slot->second.error || !item.error)) return;
    bytes_ -= std::min(bytes_, record_bytes(slot->second));
    bytes_ += record_bytes(item);
    slot->second = std::move(item);
  }

  // The next object to store, or nullopt when nothing is held.
  std::optional<PreparedObject> take() {
    if (current_.empty()) {
      current_.swap(next_);
      last_.reset();
    }
    if (current_.empty()) return std::nullopt;
    auto first = current_.begin();
    PreparedObject item = std::move(first->second);
    current_.erase(first);
    last_ = item.id;
    bytes_ -= std::min(bytes_, record_bytes(item));
    return item;
  }

 private:
  // The first eight bytes decide almost always; the rest only for ids that share them.
  static bool id_less(const git_oid& a, const git_oid& b) {
    std::uint64_t x, y;
    std::memcpy(&x, a.id, sizeof x);
    std::memcpy(&y, b.id, sizeof y);
    if constexpr (std::endian::native == std::endian::little) {
      x = std::byteswap(x);
      y = std::byteswap(y);
    }
    if (x != y) return x < y;
    return std::memcmp(a.id + sizeof x, b.id + sizeof y, GIT_OID_RAWSZ - sizeof x) < 0;
  }
  struct IdLess {
    bool operator()(const git_oid& a, const git_oid& b) const { return id_less(a, b); }
  };
  static std::uint64_t record_bytes(const PreparedObject& item) { return item.record ? item.record->size() : 0; }

  std::size_t max_objects_;
  std::uint64_t max_bytes_;
  std::map<git_oid, PreparedObject, IdLess> current_;  // the ascending run being handed on
  std::map<git_oid, PreparedObject, IdLess> next_;     // arrived below the last handed on
  std::optional<git_oid> last_;
  std::uint64_t bytes_ = 0;
};

// The objects of the enumeration, numbered in its order, on their way from the enumerating
// thread through the preparing threads to the storing thread, which receives them in that order.
// At most one batch's worth of objects is ahead of the storing thread (plus the few it has taken
// in one go, see pop_ready), so preparing the next batch overlaps the durable commit of the
// previous one without holding more than about one batch in memory: an object's preparation
// waits until its size fits the byte budget, except for the object the storing thread needs
// next, which may exceed the budget on its own (so the memory held stays within the budget plus
// one object).
class PreparedWindow {
 public:
  static constexpr std::size_t MAX_OBJECTS = IMPORT_BATCH_OBJECTS;
  static constexpr std::uint64_t MAX_BYTES = IMPORT_BATCH_BYTES;
  // A full window wakes the enumerating thread again only once this many objects were stored,
  // not for every one: a wake-up costs the storing thread a system call.
  static constexpr std::size_t REFILL_OBJECTS = 64;

  struct Work {
    std::uint64_t number;
    git_oid id;
  };

  // Enumerating thread: numbers the next object and queues it for preparation. Waits while a
  // whole window is ahead of the storing thread (until REFILL_OBJECTS of it were stored); false
  // once the storing thread stopped.
  bool add(const git_oid& id) { return add_many(&id, 1); }
  // Enumerating thread: numbers and queues `count` objects in their order under as few locks as
  // the window's room allows, waiting for room as add() does before each one that would not fit;
  // false once the storing thread stopped (the objects not queued by then are dropped).
  bool add_many(const git_oid* ids, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      std::unique_lock lock(mutex_);
      if (added_ - consumed_ >= MAX_OBJECTS)
        room_.wait(lock, [&] { return stopped_ || added_ - consumed_ <= MAX_OBJECTS - REFILL_OBJECTS; });
      if (stopped_) return false;
      const bool waiters = work_waiters_ > 0;
      const std::size_t before = done;
      for (; done < count && added_ - consumed_ < MAX_OBJECTS; ++done) {
        queued_.push_back(Work{added_, ids[done]});
        added_ += 1;
      }
      lock.unlock();
      // Woken after the unlock, a preparer does not go straight back to sleep on the lock.
      if (waiters) done - before > 1 ? work_.notify_all() : work_.notify_one();
    }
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
    std::vector<Work> one;
    if (!take_some(one, 1)) return std::nullopt;
    return one.front();
  }
  // Preparing threads: waits for work, then moves the next queued objects, at most `most` and at
  // most half of those queued (so the other preparers are not left idle), to `out` under one
  // lock; false, moving nothing, once there is none left or the window stopped. The taker
  // prepares them in their order, so the smallest number not yet prepared is always the one a
  // preparer is working on, which the budget lets through (see reserve).
  bool take_some(std::vector<Work>& out, std::size_t most) {
    std::unique_lock lock(mutex_);
    if (!stopped_ && !enumerated_ && queued_.empty()) {
      work_waiters_ += 1;
      work_.wait(lock, [&] { return stopped_ || enumerated_ || !queued_.empty(); });
      work_waiters_ -= 1;
    }
    if (stopped_ || queued_.empty()) return false;
    const std::size_t count = std::min(std::max<std::size_t>(most, 1), (queued_.size() + 1) / 2);
    out.insert(out.end(), queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
  }
  // Preparing threads: waits until `bytes` fit the budget, or the object is the one the storing
  // thread needs next, and holds them for the object; false once the storing thread stopped.
  bool reserve(std::uint64_t number, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    auto fits = [&] {
      return stopped_ || number == consumed_ || (reserved_ <= MAX_BYTES && bytes <= MAX_BYTES - reserved_);
    };
    if (!fits()) {
      budget_waiters_ += 1;
      budget_.wait(lock, fits);
      budget_waiters_ -= 1;
    }
    if (stopped_) return false;
    reserved_ = bytes > std::numeric_limits<std::uint64_t>::max() - reserved_ ? std::numeric_limits<std::uint64_t>::max()
                                                                              : reserved_ + bytes;
    return true;
  }
  // Preparing threads: the prepared object for its number.
  void put(std::uint64_t number, PreparedObject item) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    prepared_.emplace(number, std::move(item));
    const bool wake = number == consumed_ && ready_waiting_;
    lock.unlock();
    if (wake) ready_.notify_one();
  }

  // Storing thread: the next object in enumeration order, its budget bytes given back, or nullopt
  // once every enumerated object was taken. It is a take of one object, so there is a single way
  // for the storing thread to wait and be woken.
  std::optional<PreparedObject> pop() {
    std::deque<PreparedObject> one;
    if (!pop_ready(one, 1, 0)) return std::nullopt;
    give_back(one.front().reserved);
    return std::move(one.front());
  }
  // Storing thread: several objects under one lock. Waits for the next object, then appends it and
  // the ready ones that follow it, in enumeration order and at most `most` in all, to `out`;
  // false, appending nothing, once every enumerated object was taken or the window stopped.
  // The bytes of the objects handed over this way stay held in the budget until the storing
  // thread gives them back as `released` (those of the objects it has used since its last call),
  // so that objects waiting in `out` count against the budget as they did in the window.
  bool pop_ready(std::deque<PreparedObject>& out, std::size_t most, std::uint64_t released) {
    std::unique_lock lock(mutex_);
    if (released > 0) reserved_ -= std::min(reserved_, released);
    auto ready = [&] { return stopped_ || prepared_.contains(consumed_) || (enumerated_ && consumed_ == added_); };
    bool budget_told = false;
    if (!ready()) {
      // Preparers waiting for the budget get the bytes given back before this thread sleeps.
      if (released > 0 && budget_waiters_ > 0) {
        lock.unlock();
        budget_.notify_all();
        lock.lock();
        budget_told = true;
      }
      if (!ready()) {
        ready_waiting_ = true;
        ready_.wait(lock, ready);
        ready_waiting_ = false;
      }
    }
    const std::uint64_t gap_before = added_ - consumed_;
    std::size_t moved = 0;
    for (auto found = prepared_.find(consumed_);
         moved < most && found != prepared_.end() && found->first == consumed_; moved += 1) {
      out.push_back(std::move(found->second));
      found = prepared_.erase(found);
      consumed_ += 1;
    }
    // The enumeration waits only from a full window, until this much of it is taken.
    const std::uint64_t refilled = MAX_OBJECTS - REFILL_OBJECTS;
    const bool wake_room = moved > 0 && gap_before > refilled && added_ - consumed_ <= refilled;
    // Another object is now the one needed next, which may go past the budget.
    const bool wake_budget = (moved > 0 || (released > 0 && !budget_told)) && budget_waiters_ > 0;
    lock.unlock();
    if (wake_room) room_.notify_one();
    if (wake_budget) budget_.notify_all();
    return moved > 0;
  }
  // Storing thread: gives back the budget bytes of taken objects it has used, without taking more.
  void give_back(std::uint64_t released) {
    if (released == 0) return;
    std::unique_lock lock(mutex_);
    reserved_ -= std::min(reserved_, released);
    const bool wake = budget_waiters_ > 0;
    lock.unlock();
    if (wake) budget_.notify_all();
  }
  // Whether the window stopped, read without the lock: the storing thread asks it for every
  // object it holds from a run, so that a fault is seen as soon as it would be by taking objects
  // one at a time.
  bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }
  // The bytes held in the budget now (for tests).
  std::uint64_t reserved() {
    std::lock_guard lock(mutex_);
    return reserved_;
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
  }
  std::optional<Error> take_fault() {
    std::lock_guard lock(mutex_);
    return std::move(fault_);
  }

 private:
  void stop_locked() noexcept {
    stopped_ = true;
    halted_.store(true, std::memory_order_release);
    queued_.clear();
    prepared_.clear();
    room_.notify_all();
    work_.notify_all();
    budget_.notify_all();
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable room_, work_, budget_, ready_;
  std::deque<Work> queued_;                             // numbered, not yet taken for preparation
  std::map<std::uint64_t, PreparedObject> prepared_;    // handed over, not yet stored
  std::uint64_t added_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t reserved_ = 0;
  // Sleepers on each condition, so that a hand-over wakes a thread only when one waits; a wake-up
  // costs the waking thread a system call.
  std::size_t work_waiters_ = 0;
  std::size_t budget_waiters_ = 0;
  bool ready_waiting_ = false;  // the storing thread sleeps for the next object
  bool enumerated_ = false;
  bool stopped_ = false;
  std::atomic<bool> halted_{false};  // stopped_, for halted()
  std::optional<Error> enumeration_error_;
  std::optional<Error> fault_;
};

// The storing thread's side of the window: takes the ready objects in runs of up to
// REFILL_OBJECTS under one lock and holds them one at a time in an IdOrder, exactly when taking
// them one by one would have, so the order does not change. A taken object's bytes stay in the
// window's budget until it is held; they are given back with the next take, once a quarter of the
// budget is waiting, or when the storing thread asks (before a durable commit), so that preparing
// goes on while objects wait in the IdOrder or a commit runs.
class ReadyRuns {
 public:
  explicit ReadyRuns(PreparedWindow& window) : window_(window) {}
  // Holds objects in `order` until it is full; false once every enumerated object was taken or
  // the window stopped.
  bool fill(IdOrder& order) {
    while (!order.full()) {
      if (arrived_.empty() || window_.halted()) {
        if (!window_.pop_ready(arrived_, PreparedWindow::REFILL_OBJECTS, std::exchange(released_, 0))) return false;
      }
      released_ += arrived_.front().reserved;
      order.hold(std::move(arrived_.front()));
      arrived_.pop_front();
      if (released_ >= PreparedWindow::MAX_BYTES / 4) give_back();
    }
    return true;
  }
  // Gives the budget bytes of the objects held since the last take back to the window.
  void give_back() { window_.give_back(std::exchange(released_, 0)); }

 private:
  PreparedWindow& window_;
  std::deque<PreparedObject> arrived_;  // taken from the window, not yet held
  std::uint64_t released_ = 0;          // budget bytes of the objects held since the last take
};

}  // namespace import_detail

}  // namespace trelm
