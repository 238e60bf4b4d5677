#include "kelb/tree_store/page_store/page_allocator.hpp"

namespace kelb {

// ---- ShardedPageSet ----

void ShardedPageSet::insert(PageNumber page) {
  Shard& shard = shards_[shard_of(page)];
  std::lock_guard lock(shard.mutex);
  bool inserted = shard.pages.insert(page).second;
  KELB_ASSERT(inserted);
}

bool ShardedPageSet::remove(PageNumber page) {
  Shard& shard = shards_[shard_of(page)];
  std::lock_guard lock(shard.mutex);
  return shard.pages.erase(page) == 1;
}

bool ShardedPageSet::contains(PageNumber page) const {
  const Shard& shard = shards_[shard_of(page)];
  std::lock_guard lock(shard.mutex);
  return shard.pages.contains(page);
}

PageSet ShardedPageSet::take_all() {
  PageSet all;
  for (Shard& shard : shards_) {
    PageSet taken;
    {
      std::lock_guard lock(shard.mutex);
      taken.swap(shard.pages);
    }
    all.insert(taken.begin(), taken.end());
  }
  return all;
}

size_t ShardedPageSet::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.pages.size();
  }
  return n;
}

// ---- PageTracker ----

void PageTracker::insert(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  if (mode_ == Mode::Tracking) {
    bool inserted = pages_.insert(page).second;
    KELB_ASSERT(inserted);
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  if (mode_ == Mode::Tracking) {
    bool removed = pages_.erase(page) == 1;
    KELB_ASSERT(removed);
  }
}

Result<PageSet> PageTracker::close() {
  // Activate first, so that any later change meets the closed state and stops.
  active_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  PageSet out;
  if (mode_ == Mode::Tracking) out.swap(pages_);
  mode_ = Mode::Closed;
  return out;
}

void PageTracker::reset() {
  {
    std::lock_guard lock(mutex_);
    pages_.clear();
    mode_ = Mode::NotTracking;
  }
  active_.store(false, std::memory_order_release);
}

bool PageTracker::is_empty() {
  std::lock_guard lock(mutex_);
  return mode_ != Mode::Tracking || pages_.empty();
}

// ---- NonDurablePages ----

bool NonDurablePages::claim_unpersisted(PageNumber page) {
  if (unpersisted_.erase(page) == 0) return false;
  non_durable_allocations_.erase(page);
  auto it = allocation_txn_.find(page);
  if (it != allocation_txn_.end()) {
    TransactionId t = it->second;
    allocation_txn_.erase(it);
    auto set = allocations_by_transaction_.find(t);
    if (set == allocations_by_transaction_.end()) invariant_failed("allocation_txn points to a missing entry");
    set->second.erase(page);
    if (set->second.empty()) allocations_by_transaction_.erase(set);
  }
  return true;
}

void NonDurablePages::record_non_durable_allocations(TransactionId t, const std::vector<PageNumber>& pages) {
  PageSet& set = allocations_by_transaction_[t];
  for (PageNumber p : pages) {
    if (set.insert(p).second) allocation_txn_[p] = t;
  }
  if (set.empty()) allocations_by_transaction_.erase(t);
}

std::map<TransactionId, PageSet> NonDurablePages::reset_allocation_txn() {
  allocation_txn_.clear();
  return std::exchange(allocations_by_transaction_, {});
}

void NonDurablePages::append_pending_frees(TransactionId t, const std::vector<PageNumber>& pages) {
  if (pages.empty()) return;
  std::vector<PageNumber>& list = pending_frees_[t];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::vector<PageNumber> NonDurablePages::pending_frees_snapshot() const {
  std::vector<PageNumber> out;
  for (const auto& [t, pages] : pending_frees_) out.insert(out.end(), pages.begin(), pages.end());
  return out;
}

void NonDurablePages::discard_pending_frees_through(TransactionId t) {
  pending_frees_.erase(pending_frees_.upper_bound(t), pending_frees_.end());
}

std::map<TransactionId, std::vector<PageNumber>> NonDurablePages::take_pending_frees_in_range(TransactionId start,
                                                                                             TransactionId end) {
  std::map<TransactionId, std::vector<PageNumber>> taken;
  if (start >= end) return taken;
  auto first = pending_frees_.lower_bound(start);
  auto last = pending_frees_.lower_bound(end);
  for (auto it = first; it != last; ++it) taken.emplace(it->first, std::move(it->second));
  pending_frees_.erase(first, last);
  return taken;
}

void NonDurablePages::store_pending_frees(TransactionId t, std::vector<PageNumber> pages) {
  if (pages.empty()) {
    pending_frees_.erase(t);
  } else {
    pending_frees_[t] = std::move(pages);
  }
}

void NonDurablePages::clear() {
  unpersisted_.clear();
  non_durable_allocations_.clear();
  allocation_txn_.clear();
  allocations_by_transaction_.clear();
  pending_frees_.clear();
}

}  // namespace kelb
