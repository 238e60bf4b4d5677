// The pages of write transactions. A PageAllocator hands out the pages of one write transaction
// and remembers them in its uncommitted set: only those may be changed in place or freed at
// once, since an earlier commit can still see every other page. A PageTracker records, for the
// transaction layer, which pages a part of the transaction allocated and did not free again.
// NonDurablePages remembers, across transactions, the pages that commits without durability
// allocated and freed, until a durable commit makes them permanent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/poisonable_mutex.hpp"
#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/types.hpp"

namespace kelb {

class PageManager;

using PageSet = std::unordered_set<PageNumber, PageNumberHash>;

// A set of page numbers in one flat array (open addressing, linear probing): no allocation per
// page and one cache line per lookup, where a node-based set costs an allocation per insert and
// a pointer chase per lookup. Written for the uncommitted set, which every step of an insert
// descent asks.
class FlatPageSet {
 public:
  FlatPageSet() = default;
  // A move leaves the source empty; both publish their tables for `prefetch` again.
  FlatPageSet(FlatPageSet&& o) noexcept { *this = std::move(o); }
  FlatPageSet& operator=(FlatPageSet&& o) noexcept {
    // A set moved into itself keeps its pages: the steps below would empty its table and then
    // put its count back.
    if (this == &o) return *this;
    slots_ = std::move(o.slots_);
    count_ = std::exchange(o.count_, 0);
    shift_ = std::exchange(o.shift_, 64u);
    o.slots_.clear();
    publish_table();
    o.publish_table();
    return *this;
  }
  // False when the page was present already.
  bool insert(PageNumber page);
  // Whether the page was present; it is not afterwards.
  bool erase(PageNumber page);
  bool contains(PageNumber page) const;
  // Starts loading the slot where a look-up of `page` begins; changes nothing. Safe without the
  // owner's lock, from any thread: it reads only a copy of the table's place and width kept in
  // atomics for it, and a prefetch of an address that a change of the table made stale loads a
  // line and nothing else (the address is worked out as a number, never read through).
  void prefetch(PageNumber page) const {
    const uintptr_t slots = prefetch_slots_.load(std::memory_order_relaxed);
    const unsigned shift = prefetch_shift_.load(std::memory_order_relaxed);
    if (slots == 0 || shift >= 64) return;
    __builtin_prefetch(reinterpret_cast<const void*>(slots + (hash(page) >> shift) * sizeof(PageNumber)));
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  template <class F>
  void for_each(F&& f) const {
    for (const PageNumber& slot : slots_)
      if (slot.page_order != EMPTY_ORDER) f(slot);
  }

 private:
  // No page number has this order (a decoded one is at most 31): it marks a free slot.
  static constexpr uint8_t EMPTY_ORDER = 0xFF;
  static uint64_t hash(PageNumber page) {
    return (page.to_packed() ^ (uint64_t(page.page_index) << 40) ^ uint64_t(page.region) << 8) *
           0x9E3779B97F4A7C15ull;
  }
  size_t home(PageNumber page) const { return static_cast<size_t>(hash(page) >> shift_); }
  void grow();
  void publish_table() {
    prefetch_shift_.store(slots_.empty() ? 64 : shift_, std::memory_order_relaxed);
    prefetch_slots_.store(slots_.empty() ? 0 : reinterpret_cast<uintptr_t>(slots_.data()), std::memory_order_relaxed);
  }

  std::vector<PageNumber> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;
  // The table's place and width for `prefetch`, which reads them without the owner's lock.
  std::atomic<uintptr_t> prefetch_slots_{0};
  std::atomic<unsigned> prefetch_shift_{64};
};

// A set of pages split over 64 independently locked shards (by page index mod 64), each on a
// cache line of its own, so that copies of one allocator used from several threads rarely meet
// on a lock. A mask with one bit per shard marks the shards that may hold pages (set under the
// shard's lock by every insert, cleared only by `take_all` and `clear`), so that a small
// transaction's look-ups and its final sweep lock only the shards it used.
class ShardedPageSet {
 public:
  static constexpr size_t SHARDS = 64;

  // Written out so that a value-initialised set (make_shared) skips zero-filling its shards
  // before constructing them; a shard's filter is cleared at its first use.
  ShardedPageSet() noexcept {}

  static size_t shard_of(PageNumber page) { return page.page_index % SHARDS; }
  // Adds a page that must not be present.
  void insert(PageNumber page);
  // Whether the page was present; it is not afterwards.
  bool remove(PageNumber page);
  bool contains(PageNumber page) const;
  // Starts loading what `contains(page)` reads first (the shard's filter word and the slot where
  // its probe begins); changes nothing and takes no lock. For a descent that asks about a page
  // soon, while it reads other memory meanwhile.
  void prefetch(PageNumber page) const {
    const size_t index = shard_of(page);
    if ((used_.load(std::memory_order_relaxed) & bit_of(index)) == 0) return;
    const Shard& shard = shards_[index];
    __builtin_prefetch(&shard.mutex);
    __builtin_prefetch(&shard.filter[filter_bit(page) / 64]);
    shard.pages.prefetch(page);
  }
  // Adds every page of the set to `out` and answers true, or answers false as soon as that
  // would be more than `at_most` pages (`out` then holds some of them).
  bool copy_to(std::vector<PageNumber>& out, size_t at_most) const;
  // Empties every shard and gives their union.
  PageSet take_all();
  // Empties every shard.
  void clear();
  size_t size() const;

 private:
  // Each shard also keeps a filter of one bit per group of page numbers, set under its lock by
  // every insert and dropped only by `take_all` and `clear`: a look-up whose bit is clear
  // answers without the lock or the probe, which matters to a commit that asks of every child
  // of every changed branch whether it was written in this transaction. A transaction makes
  // sets often and uses few shards of most, so a shard clears its filter at its first insert
  // (`filter_live`), not when the set is made; a look-up reads the filter only once the shard's
  // bit is set, after that first insert.
  static constexpr size_t FILTER_WORDS = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    FlatPageSet pages;
    bool filter_live = false;                   // under the lock
    mutable uint64_t filter[FILTER_WORDS];      // through atomic references only
  };
  static uint64_t bit_of(size_t shard) { return uint64_t(1) << shard; }
  // Empties every shard that may hold pages, handing each one's pages to `taken_pages`.
  template <class Taken>
  void sweep(Taken&& taken_pages);
  // Calls `visit` with the pages of each shard that may hold some, under the shard's lock, until
  // it answers false; answers whether it never did.
  template <class Visit>
  bool visit_used_shards(Visit&& visit) const;
  static size_t filter_bit(PageNumber page) {
    return static_cast<size_t>((page.to_packed() * 0x9E3779B97F4A7C15ull) >> 54);  // 0 .. 1023
  }

  std::array<Shard, SHARDS> shards_;
  std::atomic<uint64_t> used_{0};
};

// Records the pages that a part of a transaction allocated and has not freed. An inactive
// tracker ignores everything without locking; a closed one treats any change as a fault.
class PageTracker {
 public:
  enum class Mode : uint8_t { NotTracking, Tracking, Closed };

  static std::shared_ptr<PageTracker> tracking() { return std::make_shared<PageTracker>(Mode::Tracking, true); }
  static std::shared_ptr<PageTracker> not_tracking() { return std::make_shared<PageTracker>(Mode::NotTracking, false); }
  // For in-place overwrites: any allocation or free through it stops the process.
  static std::shared_ptr<PageTracker> closed() { return std::make_shared<PageTracker>(Mode::Closed, true); }

  PageTracker(Mode mode, bool active) : mode_(mode), active_(active) {}

  void insert(PageNumber page);
  void remove(PageNumber page);
  // The pages recorded (none when not tracking); the tracker is closed and active afterwards.
  // LockPoisoned, with the tracker unchanged, when a thread failed while holding its lock.
  Result<PageSet> close();
  // Drops the pages, stops tracking and deactivates the tracker.
  void reset();
  bool is_empty();

 private:
  PoisonableMutex mutex_;
  Mode mode_;
  PageSet pages_;
  std::atomic<bool> active_;
};

// The bookkeeping of non-durable commits. Used under the page manager's own mutex for it, never
// together with the state lock.
class NonDurablePages {
 public:
  void add_unpersisted(const PageSet& pages) { unpersisted_.insert(pages.begin(), pages.end()); }
  bool is_unpersisted(PageNumber page) const { return unpersisted_.contains(page); }
  // Removes an unpersisted page from every structure; false (nothing changed) when the page
  // was not unpersisted.
  bool claim_unpersisted(PageNumber page);
  void add_non_durable_allocations(const PageSet& pages) {
    non_durable_allocations_.insert(pages.begin(), pages.end());
  }
  PageSet take_non_durable_allocations() { return std::exchange(non_durable_allocations_, {}); }
  void record_non_durable_allocations(TransactionId t, const std::vector<PageNumber>& pages);
  std::map<TransactionId, PageSet> reset_allocation_txn();
  void append_pending_frees(TransactionId t, const std::vector<PageNumber>& pages);
  std::map<TransactionId, std::vector<PageNumber>> take_pending_frees() { return std::exchange(pending_frees_, {}); }
  std::vector<PageNumber> pending_frees_snapshot() const;
  void discard_pending_frees_through(TransactionId t);
  // The pending-free lists of the ids in [start, end), taken out of the bookkeeping.
  std::map<TransactionId, std::vector<PageNumber>> take_pending_frees_in_range(TransactionId start, TransactionId end);
  // Stores what is left of a pending list (replacing any list the id has gained meanwhile);
  // an empty list drops the id.
  void store_pending_frees(TransactionId t, std::vector<PageNumber> pages);
  void clear();

  // Read access for checks and tests.
  const PageSet& unpersisted() const { return unpersisted_; }
  const PageSet& non_durable_allocations() const { return non_durable_allocations_; }
  const std::unordered_map<PageNumber, TransactionId, PageNumberHash>& allocation_txn() const {
    return allocation_txn_;
  }
  const std::map<TransactionId, PageSet>& allocations_by_transaction() const { return allocations_by_transaction_; }
  const std::map<TransactionId, std::vector<PageNumber>>& pending_frees() const { return pending_frees_; }

 private:
  PageSet unpersisted_;
  PageSet non_durable_allocations_;
  std::unordered_map<PageNumber, TransactionId, PageNumberHash> allocation_txn_;
  std::map<TransactionId, PageSet> allocations_by_transaction_;
  std::map<TransactionId, std::vector<PageNumber>> pending_frees_;
};

// A newly allocated run and the writable buffer of its bytes.
struct AllocatedPage {
  PageNumber number;
  WritablePage page;
};

// The page allocator of one write transaction; copies share the uncommitted set.
class PageAllocator {
 public:
  PageAllocator(std::shared_ptr<PageManager> manager, bool lowest_first)
      : manager_(std::move(manager)),
        uncommitted_(std::make_shared<ShardedPageSet>()),
        run_started_(std::make_shared<std::atomic<bool>>(false)),
        lowest_first_(lowest_first) {}

  // The new page is zero-filled; with `clear` false its bytes are unset and the caller sets
  // every one of them before anything reads the page or writes it out. `branch`: the run is a
  // branch page (see RegionAllocators::allocate).
  Result<AllocatedPage> allocate(uint64_t bytes, PageTracker& tracker, bool clear = true, bool branch = false);
  // Always the lowest free run: moves data towards the front of the file.
  Result<AllocatedPage> allocate_lowest(uint64_t bytes, PageTracker& tracker);
  bool uncommitted(PageNumber page) const { return uncommitted_->contains(page); }
  const ShardedPageSet& uncommitted_set() const { return *uncommitted_; }
  void free(PageNumber page, PageTracker& tracker);
  // Frees the page at once when this transaction allocated it, else queues it on `freed`.
  void free_if_uncommitted(PageNumber page, PageTracker& tracker, std::vector<PageNumber>& freed);
  // Frees every page of the transaction (the abort).
  void rollback_uncommitted();

  bool lowest_first() const { return lowest_first_; }
  ShardedPageSet& uncommitted_set() { return *uncommitted_; }
  const std::shared_ptr<PageManager>& manager() const { return manager_; }

 private:
  Result<AllocatedPage> allocate_with(uint64_t bytes, PageTracker& tracker, bool lowest_first, bool clear,
                                      bool branch);

  std::shared_ptr<PageManager> manager_;
  std::shared_ptr<ShardedPageSet> uncommitted_;
  // Whether the transaction has placed its first page: the first one starts a new run of
  // adjacent pages at the lowest place with room, the later ones follow it.
  std::shared_ptr<std::atomic<bool>> run_started_;
  bool lowest_first_;
};

}  // namespace kelb
