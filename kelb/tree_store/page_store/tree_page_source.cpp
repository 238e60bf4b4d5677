#include "kelb/tree_store/page_store/tree_page_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>

#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

namespace {

std::shared_ptr<uint8_t> alias(const PageBuffer& buffer) { return {buffer, buffer->data()}; }
std::shared_ptr<uint8_t> alias(PageBuffer&& buffer) {
  uint8_t* data = buffer->data();
  return {std::move(buffer), data};
}

StorageError overlapping_page(PageNumber wanted, PageNumber lent) {
  return StorageError::corrupted(fmt::format("Page {} overlaps page {}, which this transaction is writing",
                                             wanted.to_string(), lent.to_string()));
}

}  // namespace

// ---- LentPages::Table ----

LentPages::Lent* LentPages::Table::find(uint64_t offset) {
  if (size_ == 0) return nullptr;
  for (size_t i = home(offset);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.offset == offset) return &*slot.lent;
    if (slot.offset == EMPTY) return nullptr;
  }
}

void LentPages::Table::place(uint64_t offset, Lent&& lent) {
  size_t i = home(offset);
  while (slots_[i].offset != EMPTY) i = (i + 1) & mask_;
  slots_[i].offset = offset;
  slots_[i].lent.emplace(std::move(lent));
  ++size_;
}

void LentPages::Table::rebuild(size_t capacity) {
  // The new slots are taken before the old ones are let go, so that a failed allocation leaves
  // the table as it was instead of empty slots behind a size and mask that still count them.
  std::unique_ptr<Slot[]> fresh = std::make_unique<Slot[]>(capacity);
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(fresh));
  const size_t old_capacity = old ? mask_ + 1 : 0;
  mask_ = capacity - 1;
  size_ = 0;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].offset != EMPTY) place(old[i].offset, std::move(*old[i].lent));
  }
}

LentPages::Lent& LentPages::Table::insert(uint64_t offset, Lent lent) {
  KELB_ASSERT(offset != EMPTY);
  if (!slots_ || 2 * (size_ + 1) > mask_ + 1) rebuild(slots_ ? 2 * (mask_ + 1) : 16);
  size_t i = home(offset);
  for (; slots_[i].offset != EMPTY; i = (i + 1) & mask_) KELB_ASSERT(slots_[i].offset != offset);
  slots_[i].offset = offset;
  slots_[i].lent.emplace(std::move(lent));
  ++size_;
  return *slots_[i].lent;
}

bool LentPages::Table::erase(uint64_t offset) {
  if (size_ == 0) return false;
  size_t i = home(offset);
  while (slots_[i].offset != offset) {
    if (slots_[i].offset == EMPTY) return false;
    i = (i + 1) & mask_;
  }
  // Ends the lend, then moves back every later slot of the probe run that may sit in the hole,
  // so that a look-up still stops at the first empty slot.
  slots_[i].lent.reset();
  slots_[i].offset = EMPTY;
  --size_;
  for (size_t j = (i + 1) & mask_; slots_[j].offset != EMPTY; j = (j + 1) & mask_) {
    const size_t want = home(slots_[j].offset);
    // The slot may move to the hole when its home does not lie in the cyclic range (i, j].
    const bool stays = i <= j ? (i < want && want <= j) : (i < want || want <= j);
    if (stays) continue;
    slots_[i].offset = slots_[j].offset;
    slots_[i].lent.emplace(std::move(*slots_[j].lent));
    slots_[j].lent.reset();
    slots_[j].offset = EMPTY;
    i = j;
  }
  return true;
}

void LentPages::Table::clear() {
  // The slots stay for the lends that follow unless many lends grew them, even when ends of
  // single lends already emptied them (an erase never shrinks the table).
  if (slots_ && mask_ + 1 > 1024) {
    slots_.reset();
    mask_ = 0;
    size_ = 0;
    return;
  }
  if (size_ == 0) return;
  for (size_t i = 0; i <= mask_; ++i) {
    slots_[i].lent.reset();
    slots_[i].offset = EMPTY;
  }
  size_ = 0;
}

// ---- LentPages ----

void LentPages::sweep_if_grown(Shard& shard) {
  if (shard.pages.size() < shard.sweep_at) return;
  shard.pages.erase_if([](const Lent& lent) { return lent.lend.buffer().use_count() == 1; });
  shard.sweep_at = std::max<size_t>(4, 2 * shard.pages.size());
}

void LentPages::return_all() {
  note_change();
  uint64_t used = used_.exchange(0, std::memory_order_acq_rel);
  while (used != 0) {
    Shard& shard = shards_[static_cast<size_t>(std::countr_zero(used))];
    used &= used - 1;
    std::lock_guard lock(shard.mutex);
    shard.pages.clear();
    shard.sweep_at = 4;
  }
}

size_t LentPages::size() {
  size_t n = 0;
  uint64_t used = used_.load(std::memory_order_acquire);
  while (used != 0) {
    Shard& shard = shards_[static_cast<size_t>(std::countr_zero(used))];
    used &= used - 1;
    std::lock_guard lock(shard.mutex);
    n += shard.pages.size();
  }
  return n;
}

// ---- WritePageSource ----

WritePageSource::WritePageSource(std::shared_ptr<PageManager> manager, PageAllocator allocator,
                                 std::shared_ptr<PageTracker> tracker, std::shared_ptr<LentPages> lent)
    : manager_(std::move(manager)), allocator_(std::move(allocator)), tracker_(std::move(tracker)), lent_(std::move(lent)) {
  KELB_ASSERT(manager_ != nullptr && tracker_ != nullptr && lent_ != nullptr);
}

std::shared_ptr<WritePageSource> WritePageSource::with_tracker(std::shared_ptr<PageTracker> tracker) const {
  return std::make_shared<WritePageSource>(manager_, allocator_, std::move(tracker), lent_);
}

Status WritePageSource::check_page_number(PageNumber number) const {
  if (number.page_order > MAX_MAX_PAGE_ORDER) {
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} has order greater than the maximum of {}",
                                                               number.to_string(), MAX_MAX_PAGE_ORDER)));
  }
  if ((static_cast<uint64_t>(number.page_index) + 1) << number.page_order > manager_->max_data_pages()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page {} lies outside a region of {} data pages", number.to_string(), manager_->max_data_pages())));
  }
  return {};
}

MutablePage WritePageSource::writable(const LentPages::Lent& lent) const {
  const PageBuffer& buffer = lent.lend.buffer();
  // The registry's lend is the store's own reference.
  return MutablePage(lent.number, alias(buffer), buffer->size(), 1);
}

Result<ReadOnlyPage> WritePageSource::get_page(PageNumber number, uint8_t hint) {
  KELB_TRY_VOID(check_page_number(number));
  const FileRange range = range_of(number);
  if (hint == 0) {
    // Most pages a write reads are in the write buffer and not lent: found there, they need no
    // search of the lends. Lending takes the write buffer's lock, so the page found was not
    // lent when it was taken.
    KELB_TRY(CachedFile::BufferedPage buffered, manager_->storage().buffered_page(range.offset, range.length));
    if (buffered.buffer) {
      const size_t size = buffered.buffer->size();
      return ReadOnlyPage(number, alias(std::move(buffered.buffer)), size);
    }
    if (!buffered.lent) {
      // Not in the write buffer, so not lent either: committed, or written out ahead of the
      // commit. Only this transaction lends pages, on the thread reading now, so none is lent
      // before the read below.
      KELB_TRY(Page page, manager_->get_page(number, ReadHint::None));
      const size_t size = page.buffer->size();
      return ReadOnlyPage(number, alias(std::move(page.buffer)), size);
    }
  }
  LentPages::Shard& shard = lent_->shard_for(range.offset, manager_->page_size());
  // Held across the fetch: a page must not be lent between the look-up and the read.
  std::lock_guard lock(shard.mutex);
  if (const LentPages::Lent* lent = shard.pages.find(range.offset)) {
    if (lent->number != number) return std::unexpected(overlapping_page(number, lent->number));
    const PageBuffer& buffer = lent->lend.buffer();
    return ReadOnlyPage(number, alias(buffer), buffer->size());
  }
  KELB_TRY(Page page, manager_->get_page(number, hint == 0 ? ReadHint::None : ReadHint::Clean));
  const size_t size = page.buffer->size();
  return ReadOnlyPage(number, alias(std::move(page.buffer)), size);
}

void WritePageSource::prefetch(PageNumber number, PrefetchReach) {
  if (number.page_order != 0) return;
  manager_->storage().prefetch_for_write(range_of(number).offset);
  // An insert or removal asks next whether its leaf is this transaction's: in a large write that
  // look-up in the uncommitted set missed as often as the write buffer's did.
  allocator_.uncommitted_set().prefetch(number);
}

Result<MutablePage> WritePageSource::take_page_mut(PageNumber number, bool again, bool uncommitted) {
  KELB_TRY_VOID(check_page_number(number));
#ifndef NDEBUG
  // The caller's word that the page is this transaction's skips the file-length check below: a
  // caller that breaks it stops here in tests rather than reading past the end of the file.
  KELB_ASSERT(!uncommitted || allocator_.uncommitted(number));
#endif
  lent_->note_change();
  const FileRange range = range_of(number);
  LentPages::Shard& shard = lent_->shard_for(range.offset, manager_->page_size());
  std::lock_guard lock(shard.mutex);
  // A page lent already had the check below when its lend began, and the file does not shrink
  // while pages are lent: most changes of a page after its first find it here and skip the
  // look-up in the uncommitted set.
  if (LentPages::Lent* lent = shard.pages.find(range.offset)) {
    if (lent->number != number) return std::unexpected(overlapping_page(number, lent->number));
    if (again) lent->lend.note_changed_again();
    return writable(*lent);
  }
  if (!uncommitted && !allocator_.uncommitted(number)) {
    // A page of an earlier commit is read from the file when it is not buffered: refuse one
    // the file cannot hold rather than fail the storage with a short read.
    KELB_TRY(uint64_t length, manager_->storage().storage().len());
    if (range.offset + range.length > length) {
      return std::unexpected(StorageError::corrupted(
          fmt::format("Page {} lies beyond the end of the database file", number.to_string())));
    }
  }
  LentPages::sweep_if_grown(shard);
  KELB_TRY(WritablePage lend, manager_->storage().writable_page(range.offset, range.length, false, true, again));
  const LentPages::Lent& lent = shard.pages.insert(range.offset, LentPages::Lent{number, std::move(lend)});
  lent_->note_lent(shard);
  return writable(lent);
}

MutablePage WritePageSource::lent_page_mut(PageNumber number) {
  if (!check_page_number(number)) return {};
  const FileRange range = range_of(number);
  LentPages::Shard& shard = lent_->shard_for(range.offset, manager_->page_size());
  std::lock_guard lock(shard.mutex);
  LentPages::Lent* lent = shard.pages.find(range.offset);
  if (lent == nullptr || lent->number != number) return {};
  lent_->note_change();
  lent->lend.note_changed_again();
  return writable(*lent);
}

Result<MutablePage> WritePageSource::allocate_page(uint64_t bytes, bool clear, bool branch) {
  lent_->note_change();
  KELB_TRY(AllocatedPage page, allocator_.allocate(bytes, *tracker_, clear, branch));
  const uint64_t offset = page.page.offset();
  LentPages::Shard& shard = lent_->shard_for(offset, manager_->page_size());
  std::lock_guard lock(shard.mutex);
  LentPages::sweep_if_grown(shard);
  // The cached file refuses to lend one page twice, so no lend can exist here.
  const LentPages::Lent& lent = shard.pages.insert(offset, LentPages::Lent{page.number, std::move(page.page)});
  lent_->note_lent(shard);
  return writable(lent);
}

void WritePageSource::free(PageNumber number) {
  lent_->note_change();
  if (check_page_number(number)) {
    const FileRange range = range_of(number);
    LentPages::Shard& shard = lent_->shard_for(range.offset, manager_->page_size());
    std::lock_guard lock(shard.mutex);
    if (const LentPages::Lent* lent = shard.pages.find(range.offset)) {
      if (lent->number != number) {
        invariant_failed(fmt::format("freeing page {} while page {} at its offset is being written",
                                     number.to_string(), lent->number.to_string()));
      }
      shard.pages.erase(range.offset);
    }
  }
  allocator_.free(number, *tracker_);
}

void WritePageSource::free_all(std::span<const PageNumber> pages) {
  for (size_t i = 0; i < pages.size(); ++i) {
    prefetch_release(pages, i);
    free(pages[i]);
  }
}

void WritePageSource::free_if_uncommitted(PageNumber number, std::vector<PageNumber>& committed_freed) {
  if (allocator_.uncommitted(number)) {
    free(number);
    return;
  }
  // A committed page leaves the tree once in a write: what its flush weighs as rewritten.
  if (check_page_number(number)) manager_->storage().note_committed_free(range_of(number).length);
  committed_freed.push_back(number);
}

// ---- ReadPageSource ----

const ReadOnlyPage* ReadPageSource::find_kept(PageNumber number) const {
  const KeptTable* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) return nullptr;
  const uint64_t key = key_of(number);
  for (size_t i = PageNumberHash{}(number) & table->mask;; i = (i + 1) & table->mask) {
    const uint64_t found = table->keys[i].load(std::memory_order_acquire);
    if (found == 0) return nullptr;
    if (found == key && table->slots[i].page.number() == number) return &table->slots[i].page;
  }
}

const ReadOnlyPage& ReadPageSource::place(const KeptTable& table, const ReadOnlyPage& page) {
  size_t i = PageNumberHash{}(page.number()) & table.mask;
  while (table.keys[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & table.mask;
  KeptSlot& slot = table.slots[i];
  slot.page = page;
  table.keys[i].store(key_of(page.number()), std::memory_order_release);
  return slot.page;
}

ReadOnlyPage ReadPageSource::keep(PageNumber number, ReadOnlyPage page) {
  std::lock_guard lock(keep_mutex_);
  if (const ReadOnlyPage* kept = find_kept(number)) return *kept;
  if (kept_count_ >= max_kept_) return page;
  // One holder of the shared copy for every hold this source hands out: the count each reader
  // changes lives in memory of this source alone.
  const size_t length = page.size();
  auto holder = std::make_shared<std::shared_ptr<const uint8_t>>(std::move(page).take_memory());
  const uint8_t* data = holder->get();
  const ReadOnlyPage own(number, std::shared_ptr<const uint8_t>(holder, data), length);
  ++kept_count_;
  const KeptTable* table = table_.load(std::memory_order_relaxed);
  if (table == nullptr || kept_count_ * 2 > table->mask + 1) {
    // Readers go on reading the old table's handles until they see the new one, which holds
    // copies of them.
    auto larger = std::make_unique<KeptTable>(table == nullptr ? 64 : 2 * (table->mask + 1));
    if (table != nullptr) {
      for (size_t i = 0; i <= table->mask; ++i) {
        if (table->keys[i].load(std::memory_order_relaxed) != 0) place(*larger, table->slots[i].page);
      }
    }
    const ReadOnlyPage& placed = place(*larger, own);
    table_.store(larger.get(), std::memory_order_release);
    tables_.push_back(std::move(larger));
    return placed;
  }
  return place(*table, own);
}

size_t ReadPageSource::kept_page_count() const {
  std::lock_guard lock(keep_mutex_);
  return kept_count_;
}

Result<ReadOnlyPage> ReadPageSource::get_page(PageNumber number, uint8_t) {
  if (const ReadOnlyPage* kept = find_kept(number)) return *kept;
  return fetch(number);
}

Result<const ReadOnlyPage*> ReadPageSource::visit_page(PageNumber number, uint8_t, ReadOnlyPage& fetched) {
  if (const ReadOnlyPage* kept = find_kept(number)) return kept;
  KELB_TRY(fetched, fetch(number));
  return &fetched;
}

Result<ReadOnlyPage> ReadPageSource::fetch(PageNumber number) {
  // A reader sees committed data only, never the write buffer of a concurrent writer.
  KELB_TRY(Page page, manager_->get_page(number, ReadHint::Clean));
  const size_t length = page.buffer->size();
  const bool branch = length != 0 && (*page.buffer)[0] == BRANCH_PAGE;
  const uint8_t* data = page.buffer->data();
  ReadOnlyPage read(number, std::shared_ptr<const uint8_t>(std::move(page.buffer), data), length);
  if (branch) return keep(number, std::move(read));
  return read;
}

ReadOnlyPage ReadPageSource::get_page_if_cached(PageNumber number) {
  if (const ReadOnlyPage* kept = find_kept(number)) return *kept;
  // The page manager's checks of the number hold as for `get_page`; only the file is not read.
  auto page = manager_->get_page(number, ReadHint::CleanCached);
  if (!page || page->buffer == nullptr) return {};
  const size_t length = page->buffer->size();
  const uint8_t* data = page->buffer->data();
  return ReadOnlyPage(number, std::shared_ptr<const uint8_t>(std::move(page->buffer), data), length);
}

void ReadPageSource::prefetch(PageNumber number, PrefetchReach reach) {
  // Single pages only: the tree's leaves and branches. The number is not checked here; a wrong
  // one costs a wasted load and nothing else.
  if (number.page_order != 0) return;
  const FileRange range =
      number.address_range(manager_->page_size(), manager_->full_region_bytes(), manager_->region_header_bytes());
  manager_->storage().prefetch(range.offset, reach);
}

Result<MutablePage> ReadPageSource::get_page_mut(PageNumber) {
  return std::unexpected(StorageError::unsupported());
}

Result<MutablePage> ReadPageSource::allocate(uint64_t) { return std::unexpected(StorageError::unsupported()); }

void ReadPageSource::free(PageNumber number) {
  invariant_failed(fmt::format("page {} freed through a read transaction", number.to_string()));
}

}  // namespace kelb
