/*
 * Turns key bounds into iterators and hands out each entry as a pair of guards over its leaf. The
 * range functions resolve a tree to a root, a format and a page source, taking a view first when
 * the tree is being written, and build a RangeIter from them. Its step asks the cursor for the
 * next entry and LeaseStock for the guards. Both ends share one stock, so alternating between two
 * leaves changes the lease at every step.
 */
#include "kelb/tree_store/btree_iters.hpp"

#include <fmt/format.h>

namespace kelb {

RangeIter RangeIter::new_full(std::optional<PageNumber> root, TreeFormat format,
                              std::shared_ptr<PageSource> pages, uint8_t hint) {
  return RangeIter(RangeCursor(OwnedBound::unbounded(), OwnedBound::unbounded(), root, format,
                               std::move(pages), hint));
}

RangeIter RangeIter::between(std::optional<PageNumber> root, TreeFormat format,
                             std::shared_ptr<PageSource> pages, uint8_t hint, OwnedBound start,
                             OwnedBound end) {
  bool empty = !root;
  if (!empty && start.has_key() && end.has_key()) {
    auto c = with_key_order(format.order, [&](const auto& cmp) { return cmp(start.key(), end.key()); });
    bool both_included = start.kind() == OwnedBound::Kind::Included &&
                         end.kind() == OwnedBound::Kind::Included;
    // Equal keys leave one possible entry, and only when both ends include it: 5 to 5 inclusive is
    // kept, while 5 included to 5 excluded is empty. An unbounded end has no key to compare, so
    // such a range is never ruled out here.
    empty = both_included ? c > 0 : c >= 0;
  }
  if (empty) return new_full(std::nullopt, format, std::move(pages), hint);
  return RangeIter(RangeCursor(std::move(start), std::move(end), root, format, std::move(pages), hint));
}

PairGuard LeaseStock::pair(const ReadOnlyPage& leaf, const EntryRanges& ranges) {
  if (lease_ == nullptr || lease_->page().bytes().data() != leaf.bytes().data()) {
    // Another leaf (a lease keeps its page's memory, so no other page has the same bytes while it
    // lives). Once every guard of the old leaf has gone, its lease serves the new one.
    PageLease* old = std::exchange(lease_, nullptr);
    // The unspent units plus the stock's own one. Both fields are cleared before the allocation
    // below, so if it throws, a later retire finds nothing to give back twice.
    const uint64_t held = std::exchange(spare_, 0) + 1;
    if (old != nullptr && old->give_back(held)) {
      old->restart(leaf, BATCH + 1);
      lease_ = old;
    } else {
      lease_ = new PageLease(leaf, BATCH + 1);
    }
    // The lease starts with 65 units: one for the stock and 64 to hand out, two per entry. After
    // 32 entries none are spare, and the 33rd from the same leaf charges 64 more.
    spare_ = BATCH;
  } else if (spare_ < 2) {
    lease_->charge(BATCH);
    spare_ += BATCH;
  }
  spare_ -= 2;
  return PairGuard(
      AccessGuard::over_lease(*lease_, ranges.key_start, ranges.key_end - ranges.key_start),
      AccessGuard::over_lease(*lease_, ranges.value_start, ranges.value_end - ranges.value_start));
}

void LeaseStock::retire() noexcept {
  // The lease is deleted here only when no guard still owns a unit. Clearing the fields makes a
  // second call harmless, as when the destructor runs after the scan has ended.
  if (lease_ != nullptr && lease_->give_back(spare_ + 1)) delete lease_;
  lease_ = nullptr;
  spare_ = 0;
}

Result<std::optional<PairGuard>> RangeIter::step(Side side) {
  if (failed_) return std::unexpected(StorageError::previous_io());
  if (side == Side::Front) {
    // A forward scan inside one leaf: the entry is read straight off the front cursor's leaf.
    if (auto ranges = cursor_.next_front_in_leaf()) {
      return std::optional<PairGuard>(guards_.pair(cursor_.front_cursor()->leaf(), *ranges));
    }
  }
  auto entry = cursor_.next_side(side);
  if (!entry) {
    // The failure is kept because the cursor may have stopped midway; later steps from either end
    // are refused before they reach it.
    failed_ = true;
    guards_.retire();
    return std::unexpected(entry.error());
  }
  if (!*entry) {
    guards_.retire();
    return std::optional<PairGuard>{};
  }
  return std::optional<PairGuard>(guards_.pair((**entry).page, (**entry).ranges));
}

Result<std::optional<PairGuard>> RangeIter::next_back() { return step(Side::Back); }

namespace {
std::optional<PageNumber> root_page(const std::optional<BtreeHeader>& header) {
  if (!header) return std::nullopt;
  return header->root;
}
}  // namespace

RangeIter range(const Btree& tree, OwnedBound start, OwnedBound end) {
  return RangeIter::between(root_page(tree.root()), tree.format(), tree.page_source(), tree.hint(),
                            std::move(start), std::move(end));
}

RangeIter allocator_state_range(const Btree& tree, const AllocatorStateKey& first,
                                const AllocatorStateKey& last) {
  auto a = first.to_bytes();
  auto b = last.to_bytes();
  return range(tree, OwnedBound::included(a), OwnedBound::included(b));
}

Result<RangeIter> range(const MutableBtree& tree, Bytes start, Bytes end) {
  auto view = tree.view();
  if (!view) return std::unexpected(view.error());
  // With equal start and end the range is empty, since the end is excluded.
  return range(*view, OwnedBound::included(start), OwnedBound::excluded(end));
}

Result<RangeIter> iter(const MutableBtree& tree) {
  auto view = tree.view();
  if (!view) return std::unexpected(view.error());
  return RangeIter::new_full(root_page(view->root()), view->format(), view->page_source(),
                             view->hint());
}

Result<std::optional<PairGuard>> TableRange::changed() const {
  return std::unexpected(StorageError::io(IoError::custom(
      IoErrorKind::InvalidInput,
      fmt::format("Table '{}' was changed after this range over it was made; make a new range", table_))));
}

void TableRange::watch_changes(std::string table, std::shared_ptr<const std::atomic<uint64_t>> changes) {
  table_ = std::move(table);
  // The count is read before the pointer is moved from, and changes must not be null. Changes made
  // before this call go unnoticed, so it belongs right after the range is made. Without it, next
  // makes no check.
  changes_at_start_ = changes->load(std::memory_order_acquire);
  changes_ = std::move(changes);
}

TableRange table_range(const Btree& tree, OwnedBound start, OwnedBound end) {
  return TableRange(range(tree, std::move(start), std::move(end)), tree.transaction_guard());
}

Result<TableRange> table_range(const MutableBtree& tree, OwnedBound start, OwnedBound end) {
  auto view = tree.view();
  if (!view) return std::unexpected(view.error());
  // The view is local to this call; the range takes over its transaction guard.
  return table_range(*view, std::move(start), std::move(end));
}

Result<TableRange> table_range_from(const MutableBtree& tree, std::string_view key) {
  return table_range(tree, OwnedBound::included(as_bytes(key)), OwnedBound::unbounded());
}

}  // namespace kelb
