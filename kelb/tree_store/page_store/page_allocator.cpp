#include "kelb/tree_store/page_store/page_allocator.hpp"

#include <bit>

#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

// ---- FlatPageSet ----

bool FlatPageSet::insert(PageNumber page) {
  KELB_ASSERT(page.page_order != EMPTY_ORDER);
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(page);; i = (i + 1) & mask) {
    PageNumber& slot = slots_[i];
    if (slot.page_order == EMPTY_ORDER) {
      slot = page;
      ++count_;
      return true;
    }
    if (slot == page) return false;
  }
}

bool FlatPageSet::contains(PageNumber page) const {
  if (count_ == 0 || page.page_order == EMPTY_ORDER) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(page);; i = (i + 1) & mask) {
    const PageNumber& slot = slots_[i];
    if (slot.page_order == EMPTY_ORDER) return false;
    if (slot == page) return true;
  }
}

bool FlatPageSet::erase(PageNumber page) {
  if (count_ == 0 || page.page_order == EMPTY_ORDER) return false;
  const size_t mask = slots_.size() - 1;
  size_t i = home(page);
  for (;; i = (i + 1) & mask) {
    if (slots_[i].page_order == EMPTY_ORDER) return false;
    if (slots_[i] == page) break;
  }
  // Close the gap: move back every later entry of the probe run whose home does not lie in
  // (gap, entry], so that no lookup meets a free slot before reaching its page.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j].page_order == EMPTY_ORDER) break;
    size_t k = home(slots_[j]);
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = PageNumber(0, 0, EMPTY_ORDER);
  --count_;
  return true;
}

void FlatPageSet::clear() {
  slots_.clear();
  count_ = 0;
  shift_ = 64;
  publish_table();
}

void FlatPageSet::grow() {
  std::vector<PageNumber> old = std::move(slots_);
  const size_t size = old.empty() ? 16 : old.size() * 2;
  slots_.assign(size, PageNumber(0, 0, EMPTY_ORDER));
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
  count_ = 0;
  for (const PageNumber& page : old)
    if (page.page_order != EMPTY_ORDER) insert(page);
  publish_table();
}

// ---- ShardedPageSet ----

void ShardedPageSet::insert(PageNumber page) {
  const size_t index = shard_of(page);
  Shard& shard = shards_[index];
  std::lock_guard lock(shard.mutex);
  bool inserted = shard.pages.insert(page);
  KELB_ASSERT(inserted);
  if (!shard.filter_live) {
    for (uint64_t& word : shard.filter) std::atomic_ref<uint64_t>(word).store(0, std::memory_order_relaxed);
    shard.filter_live = true;
  }
  const size_t bit = filter_bit(page);
  std::atomic_ref<uint64_t>(shard.filter[bit / 64]).fetch_or(uint64_t(1) << (bit % 64), std::memory_order_relaxed);
  // Set while the shard is locked: whoever clears the bit and then locks the shard finds the page.
  used_.fetch_or(bit_of(index), std::memory_order_acq_rel);
}

bool ShardedPageSet::remove(PageNumber page) {
  const size_t index = shard_of(page);
  if ((used_.load(std::memory_order_acquire) & bit_of(index)) == 0) return false;
  Shard& shard = shards_[index];
  std::lock_guard lock(shard.mutex);
  return shard.pages.erase(page);
}

bool ShardedPageSet::contains(PageNumber page) const {
  const size_t index = shard_of(page);
  // A shard whose bit is clear has held nothing since the last take_all (an insert made by this
  // thread has set its bit already).
  if ((used_.load(std::memory_order_acquire) & bit_of(index)) == 0) return false;
  const Shard& shard = shards_[index];
  // The same holds of the shard's filter bit, set before the shard's bit.
  const size_t bit = filter_bit(page);
  const uint64_t word = std::atomic_ref<uint64_t>(shard.filter[bit / 64]).load(std::memory_order_relaxed);
  if ((word & (uint64_t(1) << (bit % 64))) == 0) return false;
  std::lock_guard lock(shard.mutex);
  return shard.pages.contains(page);
}

template <class Taken>
void ShardedPageSet::sweep(Taken&& taken_pages) {
  // Bits set after the exchange belong to inserts that this call does not take, or takes anyway
  // when their shard is swept; either way the bit stays set for the next call.
  uint64_t used = used_.exchange(0, std::memory_order_acq_rel);
  while (used != 0) {
    const size_t index = static_cast<size_t>(std::countr_zero(used));
    used &= used - 1;
    Shard& shard = shards_[index];
    FlatPageSet taken;
    {
      std::lock_guard lock(shard.mutex);
      std::swap(taken, shard.pages);
      shard.filter_live = false;
    }
    taken_pages(taken);
  }
}

PageSet ShardedPageSet::take_all() {
  PageSet all;
  sweep([&](const FlatPageSet& taken) { taken.for_each([&](PageNumber page) { all.insert(page); }); });
  return all;
}

void ShardedPageSet::clear() {
  sweep([](const FlatPageSet&) {});
}

template <class Visit>
bool ShardedPageSet::visit_used_shards(Visit&& visit) const {
  uint64_t used = used_.load(std::memory_order_acquire);
  while (used != 0) {
    const size_t index = static_cast<size_t>(std::countr_zero(used));
    used &= used - 1;
    const Shard& shard = shards_[index];
    std::lock_guard lock(shard.mutex);
    if (!visit(shard.pages)) return false;
  }
  return true;
}

bool ShardedPageSet::copy_to(std::vector<PageNumber>& out, size_t at_most) const {
  const size_t limit = out.size() + at_most;
  return visit_used_shards([&](const FlatPageSet& pages) {
    if (out.size() + pages.size() > limit) return false;
    pages.for_each([&](PageNumber page) { out.push_back(page); });
    return true;
  });
}

size_t ShardedPageSet::size() const {
  size_t n = 0;
  visit_used_shards([&](const FlatPageSet& pages) {
    n += pages.size();
    return true;
  });
  return n;
}

// ---- PageTracker ----

namespace {

// The tracker's lock for the calls where a poisoned lock is a program fault.
PoisonableMutex::Guard lock_tracker(PoisonableMutex& m) {
  auto guard = m.lock();
  if (m.is_poisoned()) invariant_failed("page tracker used after a failure while it was locked");
  return guard;
}

}  // namespace

void PageTracker::insert(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto lock = lock_tracker(mutex_);
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  if (mode_ == Mode::Tracking) {
    bool inserted = pages_.insert(page).second;
    KELB_ASSERT(inserted);
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  auto lock = lock_tracker(mutex_);
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  if (mode_ == Mode::Tracking) {
    bool removed = pages_.erase(page) == 1;
    KELB_ASSERT(removed);
  }
}

Result<PageSet> PageTracker::close() {
  // Activate first, so that any later change meets the closed state and stops.
  active_.store(true, std::memory_order_release);
  auto lock = mutex_.lock();
  if (mutex_.is_poisoned()) return std::unexpected(StorageError::lock_poisoned());
  if (mode_ == Mode::Closed) invariant_failed("Page tracker is closed");
  PageSet out;
  if (mode_ == Mode::Tracking) out.swap(pages_);
  mode_ = Mode::Closed;
  return out;
}

void PageTracker::reset() {
  {
    auto lock = lock_tracker(mutex_);
    pages_.clear();
    mode_ = Mode::NotTracking;
  }
  active_.store(false, std::memory_order_release);
}

bool PageTracker::is_empty() {
  auto lock = lock_tracker(mutex_);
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

// ---- PageAllocator ----

Result<AllocatedPage> PageAllocator::allocate_with(uint64_t bytes, PageTracker& tracker, bool lowest_first,
                                                  bool clear, bool branch) {
  const bool new_run = !lowest_first && !run_started_->exchange(true, std::memory_order_relaxed);
  KELB_TRY(AllocatedPage page, manager_->allocate_from_regions(bytes, lowest_first, clear, new_run, branch));
  tracker.insert(page.number);
  uncommitted_->insert(page.number);
  return page;
}

Result<AllocatedPage> PageAllocator::allocate(uint64_t bytes, PageTracker& tracker, bool clear, bool branch) {
  return allocate_with(bytes, tracker, lowest_first_, clear, branch);
}

Result<AllocatedPage> PageAllocator::allocate_lowest(uint64_t bytes, PageTracker& tracker) {
  return allocate_with(bytes, tracker, true, true, false);
}

void PageAllocator::free(PageNumber page, PageTracker& tracker) {
  uncommitted_->remove(page);
  manager_->free(page, tracker);
}

void PageAllocator::free_if_uncommitted(PageNumber page, PageTracker& tracker, std::vector<PageNumber>& freed) {
  if (uncommitted_->remove(page)) {
    manager_->free(page, tracker);
  } else {
    freed.push_back(page);
  }
}

void PageAllocator::rollback_uncommitted() {
  auto tracker = PageTracker::not_tracking();
  for (PageNumber page : uncommitted_->take_all()) manager_->free(page, *tracker);
}

// ---- PageManager: allocation and the non-durable bookkeeping ----

RegionAllocators& PageManager::loaded_allocators() {
  switch (state_.allocators.kind) {
    case AllocatorState::Kind::NotLoaded: invariant_failed("allocator state has not been loaded yet");
    case AllocatorState::Kind::Invalidated: invariant_failed("allocator state has been invalidated");
    case AllocatorState::Kind::Loaded: break;
  }
  return *state_.allocators.allocators;
}

Result<AllocatedPage> PageManager::allocate_from_regions(uint64_t bytes, bool lowest_first, bool clear,
                                                        bool new_run, bool branch) {
  const uint8_t order = order_for_bytes(bytes, page_size_);
  KELB_ASSERT(order <= MAX_MAX_PAGE_ORDER);
  auto state = lock_state_checked();
  RegionAllocators& allocators = loaded_allocators();
  if (new_run) allocators.forget_last_run();
  std::optional<RegionRun> run = allocators.allocate(order, lowest_first, branch);
  if (!run) {
    KELB_ASSERT(order <= allocators.region(0).max_order());
    DatabaseLayout next = grown_layout(state_.header.layout(), order, state_.growth_step_bytes);
    KELB_TRY_VOID(storage_->resize(next.len()));
    // The growth's sync runs in the background: every later write, length change and sync waits
    // for it and fails when it failed, so the file sees the order of a sync made here, while the
    // transaction goes on in memory and the state lock is not held for the sync's duration.
    KELB_TRY_VOID(storage_->storage().start_sync());
    allocators.resize(next);
    state_.header.set_layout(next);
    state_.growth_step_bytes = std::min(state_.growth_step_bytes, UINT64_MAX / 2) * 2;
    run = allocators.allocate(order, lowest_first, branch);
    KELB_ASSERT(run.has_value());
  }
  PageNumber page(run->region, run->index, order);
  FileRange range = page.address_range(page_size_, full_region_bytes_, region_header_bytes_);
  auto writable = storage_->writable_page(range.offset, range.length, true, clear);
  if (!writable) {
    // Nobody learnt of the run: give it back rather than leave it allocated for good.
    allocators.free(page);
    return std::unexpected(writable.error());
  }
  return AllocatedPage{page, std::move(*writable)};
}

void PageManager::free(PageNumber page, PageTracker& tracker) {
  tracker.remove(page);
  auto state = lock_state_checked();
  loaded_allocators().free(page);
  // No commit a reader can see names a free page, so its clean copy leaves the read cache now
  // and its buffer goes back for reuse, for a look-up in the read cache for each page a commit
  // frees. Left there until the next allocation at the offset, the copies of the pages each
  // commit of a rewrite stopped using took the room the next flush may fill with the pages that
  // replaced them (see `CachedFile::REPLACING_REWRITE_ADDED_DIVISOR`). A page of an earlier
  // commit is freed only once a later one is durable, so after a failed commit the pages of the
  // latest one are still read from memory.
  FileRange range = page.address_range(page_size_, full_region_bytes_, region_header_bytes_);
  storage_->cancel_buffered_write(range.offset);
  storage_->invalidate_page(range.offset, range.length);
}

bool PageManager::is_allocated(PageNumber page) {
  auto state = lock_state_checked();
  return loaded_allocators().is_allocated(page);
}

bool PageManager::is_unpersisted(PageNumber page) {
  std::lock_guard lock(non_durable_mutex_);
  return non_durable_pages_.is_unpersisted(page);
}

bool PageManager::claim_unpersisted(PageNumber page, PageTracker& tracker) {
  bool claimed;
  {
    std::lock_guard lock(non_durable_mutex_);
    claimed = non_durable_pages_.claim_unpersisted(page);
  }
  if (claimed) free(page, tracker);
  return claimed;
}

void PageManager::claim_unpersisted_pages(PageAllocator& allocator, const PageSet& pages) {
  for (PageNumber page : pages) {
    {
      std::lock_guard lock(non_durable_mutex_);
      bool claimed = non_durable_pages_.claim_unpersisted(page);
      KELB_ASSERT(claimed);
    }
    allocator.uncommitted_set().insert(page);
  }
}

void PageManager::add_non_durable_allocations(const PageSet& pages) {
  std::lock_guard lock(non_durable_mutex_);
  non_durable_pages_.add_non_durable_allocations(pages);
}

PageSet PageManager::take_non_durable_allocations() {
  std::lock_guard lock(non_durable_mutex_);
  return non_durable_pages_.take_non_durable_allocations();
}

void PageManager::record_non_durable_allocations(TransactionId id, const std::vector<PageNumber>& pages) {
  std::lock_guard lock(non_durable_mutex_);
  non_durable_pages_.record_non_durable_allocations(id, pages);
}

std::map<TransactionId, PageSet> PageManager::reset_allocation_txn() {
  std::lock_guard lock(non_durable_mutex_);
  return non_durable_pages_.reset_allocation_txn();
}

void PageManager::append_pending_frees(TransactionId id, const std::vector<PageNumber>& pages) {
  if (pages.empty()) return;
  std::lock_guard lock(non_durable_mutex_);
  non_durable_pages_.append_pending_frees(id, pages);
}

std::map<TransactionId, std::vector<PageNumber>> PageManager::take_pending_frees() {
  std::lock_guard lock(non_durable_mutex_);
  return non_durable_pages_.take_pending_frees();
}

std::vector<PageNumber> PageManager::pending_frees_snapshot() {
  std::lock_guard lock(non_durable_mutex_);
  return non_durable_pages_.pending_frees_snapshot();
}

void PageManager::discard_pending_frees_through(TransactionId id) {
  std::lock_guard lock(non_durable_mutex_);
  non_durable_pages_.discard_pending_frees_through(id);
}

std::vector<TransactionId> PageManager::claim_pending_frees_in_range(TransactionId start, TransactionId end) {
  std::vector<TransactionId> examined;
  if (start >= end) return examined;
  std::map<TransactionId, std::vector<PageNumber>> taken;
  {
    std::lock_guard lock(non_durable_mutex_);
    taken = non_durable_pages_.take_pending_frees_in_range(start, end);
  }
  auto tracker = PageTracker::not_tracking();
  for (auto& [id, pages] : taken) {
    std::vector<PageNumber> kept;
    for (PageNumber page : pages) {
      if (!claim_unpersisted(page, *tracker)) kept.push_back(page);
    }
    {
      std::lock_guard lock(non_durable_mutex_);
      non_durable_pages_.store_pending_frees(id, std::move(kept));
    }
    examined.push_back(id);
  }
  return examined;
}

}  // namespace kelb
