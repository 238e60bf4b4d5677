// Range iterators: the entries of one tree whose keys lie between two bounds, from the front,
// from the back, or from both ends alternately, each exactly once, as guards over the leaf
// pages. Making an iterator reads no page; each end is positioned at its first step. After a
// step failed, every further step answers PreviousIo (it never reports the end afterwards).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelb/tree_store/btree_cursor_range.hpp"
#include "kelb/tree_store/page_store/allocator_state.hpp"

namespace kelb {

// The lease a range hands its guards out of: one hold on the leaf the last entry came from and
// the units charged to it that no guard owns yet. A scan then changes no shared count per guard
// it hands out, only when it moves to another leaf and when it has handed out a batch.
class LeaseStock {
 public:
  // Units charged at a time: a leaf of small entries hands out a few batches, one of large
  // entries gives back what it did not use when the scan leaves it.
  static constexpr uint64_t BATCH = 64;

  LeaseStock() = default;
  LeaseStock(LeaseStock&& o) noexcept
      : lease_(std::exchange(o.lease_, nullptr)), spare_(std::exchange(o.spare_, 0)) {}
  LeaseStock& operator=(LeaseStock&& o) noexcept {
    if (this != &o) {
      retire();
      lease_ = std::exchange(o.lease_, nullptr);
      spare_ = std::exchange(o.spare_, 0);
    }
    return *this;
  }
  LeaseStock(const LeaseStock&) = delete;
  LeaseStock& operator=(const LeaseStock&) = delete;
  ~LeaseStock() { retire(); }

  // The key and value guards of the entry at `ranges` in `leaf`, which the caller holds.
  PairGuard pair(const ReadOnlyPage& leaf, const EntryRanges& ranges);
  // Whether the stock leases `leaf` and holds units for a pair of guards over it; when it does
  // it sets them aside for two `leased` calls. A scan takes most of its pairs this way, built in
  // the caller's result without a call.
  bool take_pair_units(const ReadOnlyPage& leaf) {
    if (lease_ == nullptr || spare_ < 2 || lease_->page().bytes().data() != leaf.bytes().data()) return false;
    spare_ -= 2;
    return true;
  }
  // A guard over bytes of the leased leaf, owning one of the units `take_pair_units` set aside.
  AccessGuard leased(uint64_t start, uint64_t end) { return AccessGuard::over_lease(*lease_, start, end - start); }
  // Gives back the stock's units and with the last of them the leaf; guards handed out keep
  // their own.
  void retire() noexcept;

 private:
  PageLease* lease_ = nullptr;
  uint64_t spare_ = 0;  // units of `lease_` beside the stock's own one that no guard owns yet
};

class RangeIter {
 public:
  // Over the whole tree; without a root the iterator is used up from the start.
  static RangeIter new_full(std::optional<PageNumber> root, TreeFormat format,
                            std::shared_ptr<PageSource> pages, uint8_t hint);
  // Between two bounds, by the tree's key order. A range that cannot hold a key (no root, or a
  // start above the end) is made used up, with both bounds dropped.
  static RangeIter between(std::optional<PageNumber> root, TreeFormat format,
                           std::shared_ptr<PageSource> pages, uint8_t hint, OwnedBound start,
                           OwnedBound end);

  // A forward step inside the leaf the last one came from is made here, in the caller.
  Result<std::optional<PairGuard>> next() {
    if (!failed_) {
      if (const BtreeCursor* cursor = cursor_.front_cursor()) {
        if (auto ranges = cursor_.next_front_in_leaf()) {
          // Made in place: a result made empty first would be cleared first, a large store.
          ++inline_steps_;
          if (guards_.take_pair_units(cursor->leaf())) {
            return Result<std::optional<PairGuard>>(std::in_place, std::in_place,
                                                    guards_.leased(ranges->key_start, ranges->key_end),
                                                    guards_.leased(ranges->value_start, ranges->value_end));
          }
          return Result<std::optional<PairGuard>>(std::in_place, guards_.pair(cursor->leaf(), *ranges));
        }
      }
    }
    return step(Side::Front);
  }
  Result<std::optional<PairGuard>> next_back();
  bool within_opposite_bound(const LeafEntry& entry, Side side) const {
    return cursor_.within_opposite_bound(entry, side);
  }
  void finish() {
    cursor_.finish();
    guards_.retire();
  }

  bool failed() const { return failed_; }
  const RangeCursor& cursor() const { return cursor_; }
  // The forward steps made inline so far: tests tell from it that scans take that way.
  uint64_t inline_steps() const { return inline_steps_; }

 private:
  explicit RangeIter(RangeCursor cursor) : cursor_(std::move(cursor)) {}
  Result<std::optional<PairGuard>> step(Side side);

  RangeCursor cursor_;
  LeaseStock guards_;
  bool failed_ = false;
  uint64_t inline_steps_ = 0;
};

// A range over a tree view; never fails and reads no page.
RangeIter range(const Btree& tree, OwnedBound start, OwnedBound end);

// The region records of "allocator_state" from `first` to `last`, both included.
RangeIter allocator_state_range(const Btree& tree, const AllocatorStateKey& first,
                                const AllocatorStateKey& last);

// Half-open range [start, end) over the current root of a tree being written (page-list keys).
// Fails only when the root page cannot be fetched.
Result<RangeIter> range(const MutableBtree& tree, Bytes start, Bytes end);
// Every entry of a tree being written.
Result<RangeIter> iter(const MutableBtree& tree);

// The iterator a program table hands out: it keeps the transaction registered (through its
// guard) as long as it lives, and steps from the front only.
class TableRange {
 public:
  TableRange(RangeIter iter, std::shared_ptr<const void> transaction_guard)
      : iter_(std::move(iter)), transaction_guard_(std::move(transaction_guard)) {}
  TableRange(TableRange&&) noexcept = default;
  TableRange& operator=(TableRange&&) noexcept = default;
  // The iterator's pages go before the guard that keeps them alive.
  ~TableRange() { iter_.reset(); }

  // Fails with InvalidInput, now and at every later step, once the table's change count
  // differs from the one the range was made at.
  Result<std::optional<PairGuard>> next() {
    if (changes_ && changes_->load(std::memory_order_acquire) != changes_at_start_) return changed();
    return iter_->next();
  }
  const std::shared_ptr<const void>& transaction_guard() const { return transaction_guard_; }
  uint64_t inline_steps() const { return iter_->inline_steps(); }

  // For ranges over a table of a write transaction: the table's name and change counter.
  void watch_changes(std::string table, std::shared_ptr<const std::atomic<uint64_t>> changes);

 private:
  Result<std::optional<PairGuard>> changed() const;

  std::optional<RangeIter> iter_;
  std::shared_ptr<const void> transaction_guard_;
  std::string table_;
  std::shared_ptr<const std::atomic<uint64_t>> changes_;
  uint64_t changes_at_start_ = 0;
};

// A program table's range over a read view; the range holds the view's transaction guard.
TableRange table_range(const Btree& tree, OwnedBound start, OwnedBound end);
// A program table's range over the current root of a table being written.
Result<TableRange> table_range(const MutableBtree& tree, OwnedBound start, OwnedBound end);
// From `key` included to the end of the table; an empty key starts at the first key.
Result<TableRange> table_range_from(const MutableBtree& tree, std::string_view key);

}  // namespace kelb
