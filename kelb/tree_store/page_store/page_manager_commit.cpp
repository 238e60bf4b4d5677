// Commits of the page manager. A durable commit writes the new roots into the slot that is not
// primary and then flips the primary bit, so a crash at any point leaves one complete slot; it
// also hands free space at the end of the file back. A non-durable commit only records the roots
// in memory until the next durable one.
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

namespace {

// The layout with `remove` data pages taken off the end of the last region.
DatabaseLayout shrink_last_region(const DatabaseLayout& layout, uint32_t remove) {
  const RegionLayout& full = layout.full_region_layout();
  if (const std::optional<RegionLayout>& trailing = layout.trailing_region_layout()) {
    uint32_t left = trailing->num_pages - remove;
    std::optional<RegionLayout> next;
    if (left > 0) next = RegionLayout{left, full.header_pages, full.page_size};
    return DatabaseLayout(full, layout.full_region_count(), next);
  }
  uint32_t left = full.num_pages - remove;
  std::optional<RegionLayout> next;
  if (left > 0) next = RegionLayout{left, full.header_pages, full.page_size};
  return DatabaseLayout(full, layout.full_region_count() - 1, next);
}

// One shrink step of the durable commit: how many pages the last region loses, 0 for none.
uint32_t pages_to_remove(const RegionAllocators& allocators, const DatabaseLayout& layout, ShrinkPolicy policy) {
  const BuddyAllocator& last = allocators.region(allocators.region_count() - 1);
  uint32_t free_tail = last.trailing_free_pages();
  uint32_t pages = last.len();
  if (free_tail == 0) return 0;
  if (policy == ShrinkPolicy::Default && free_tail < pages / 2) return 0;
  if (layout.num_regions() >= 2 && free_tail == pages) return pages;
  return policy == ShrinkPolicy::Maximum ? std::min(free_tail, pages - 1) : free_tail / 2;
}

}  // namespace

Status PageManager::commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                           TransactionId id, bool two_phase, ShrinkPolicy shrink,
                           std::optional<HeaderLockGuard> caller_header_lock, bool sync_in_background) {
  KELB_TRY_VOID(check_storage());
  DatabaseHeader next;
  bool shrunk = false;
  {
    auto state = lock_state_checked();
    if (shrink != ShrinkPolicy::Never) {
      RegionAllocators& allocators = loaded_allocators();
      while (true) {
        DatabaseLayout layout = state_.header.layout();
        uint32_t remove = pages_to_remove(allocators, layout, shrink);
        if (remove == 0) break;
        DatabaseLayout smaller = shrink_last_region(layout, remove);
        allocators.resize(smaller);
        state_.header.set_layout(smaller);
        // Cut as far as it goes, the file may have no free page left: the next growth starts
        // small again.
        if (shrink == ShrinkPolicy::Maximum) state_.growth_step_bytes = GROWTH_FIRST_STEP_BYTES;
        shrunk = true;
        if (shrink == ShrinkPolicy::Default) break;
      }
    }
    next = state_.header;
  }

  // The new commit goes into the slot that is not primary; readers keep seeing the old header
  // until it is installed at the end.
  const size_t primary = next.primary_index();
  CommitSlot& slot = next.secondary_slot();
  slot = CommitSlot{};
  slot.user_root = data_root;
  slot.system_root = system_root;
  slot.transaction_id = id;

  auto write_locked = [&](const DatabaseHeader& header, bool tell_cache) -> Status {
    std::optional<HeaderLockGuard> own;
    if (!caller_header_lock) {
      KELB_TRY(HeaderLockGuard guard, lock_header(true));
      own.emplace(std::move(guard));
    }
    KELB_TRY_VOID(write_header(header));
    if (tell_cache && lock_mode_ == 2) storage_->set_cached_transaction(id);
    return {};
  };

  KELB_TRY_VOID(write_locked(next, false));
  if (two_phase) {
    // The new slot and every page it names are durable before the primary bit moves.
    KELB_TRY_VOID(storage_->flush());
  }
  next.set_primary_index(primary ^ 1);
  next.set_two_phase_commit(two_phase);
  KELB_TRY_VOID(write_locked(next, true));
  // A sync in the background is waited for by every later write and by every reader that
  // starts before it ends. A commit that gives file space back syncs in place: its shrink would
  // wait for that sync only after the header is installed, and a failed sync would then be seen
  // too late to keep the commit from answering success.
  KELB_TRY_VOID(storage_->flush(sync_in_background && !shrunk));

  // The commit is durable from here on, or, synced in the background, once its sync has ended:
  // installed now, it is seen by no reader and followed by no write before then, and a failed
  // sync fails whatever comes next. The in-memory header follows the file before the file is
  // shrunk, so that a failed shrink cannot make the caller's view disagree with the disk (the
  // latest transaction id then tells the caller that the commit happened).
  const uint64_t new_length = next.layout().len();
  {
    std::lock_guard lock(non_durable_mutex_);
    non_durable_pages_.clear();
  }
  {
    auto state = lock_state_checked();
    state_.header = std::move(next);
    state_.secondary_is_latest = false;
  }
  if (shrunk) KELB_TRY_VOID(storage_->resize(new_length));
  return {};
}

Status PageManager::non_durable_commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                                       TransactionId id, PageSet allocated) {
  KELB_TRY_VOID(check_storage());
  {
    std::lock_guard lock(non_durable_mutex_);
    non_durable_pages_.add_unpersisted(allocated);
  }
  if (storage_->write_buffer_bytes() > 0) storage_->set_has_committed_pages_buffered();
  auto state = lock_state_checked();
  CommitSlot& slot = state_.header.secondary_slot();
  slot = CommitSlot{};
  slot.user_root = data_root;
  slot.system_root = system_root;
  slot.transaction_id = id;
  state_.secondary_is_latest = true;
  return {};
}

}  // namespace kelb
