// The tree code's page source over the real page store.
//
// A write transaction's trees reach the page manager through a `WritePageSource`: reads look in
// the transaction's write buffer first, writable pages are taken out of the cached file's write
// buffer, allocations and immediate frees go through the transaction's `PageAllocator` and its
// `PageTracker`. A read transaction's trees use a `ReadPageSource`, which reads committed data
// only and refuses every write.
//
// Writable pages and the cached file. The cached file lends a page for changing by taking its
// buffer out of the write buffer (so that the page cannot be written out half-changed while a
// tree edits it) and gets it back when the lend ends. Tree handles hold page memory longer than
// one call and share it with readers, so the lends are kept here, keyed by file offset, and are
// ended when nobody holds the memory any more (checked as the source is used), when the page is
// freed, and by `return_lent_pages`. While a page is lent, reads of it through this source are
// served from the lent buffer: the cached file itself refuses to read a lent page.
//
// Every holder of a page's memory shares one reference count (the cached file's buffer), so
// `MutablePage::exclusive` sees every reader, access guard and other writable handle of it.
//
// Before the page manager flushes (commit) or the transaction's pages are rolled back through
// the allocator, every lend must have ended: call `return_lent_pages` first.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kelb/tree_store/page_source.hpp"
#include "kelb/tree_store/page_store/page_allocator.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

// The lends of one write transaction, shared by all of its page sources.
class LentPages {
 public:
  static constexpr size_t SHARDS = 64;

  struct Lent {
    PageNumber number;
    // Holds the lent bytes (shared with every holder of the page's memory); destroying it
    // hands them back to the write buffer.
    WritablePage lend;
  };

  // The lends of one shard by file offset: open addressing with linear probing, at most half
  // full, so that a lend costs no allocation of its own and a look-up reads one or two slots
  // (a node-based map allocated a node for every lend and missed on it at every look-up).
  class Table {
   public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    Lent* find(uint64_t offset);
    // Adds a lend for an offset that has none.
    Lent& insert(uint64_t offset, Lent lent);
    // Ends the lend at `offset`, if any; gives whether there was one.
    bool erase(uint64_t offset);
    // Ends the lends `drop` says to; the rest are placed again in a table sized for them.
    template <typename Drop>
    void erase_if(Drop drop);
    void clear();
    size_t size() const { return size_; }
    size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    // Where the slots lie, so that a test can tell a table that kept its slots from a rebuilt one.
    const void* slots_address() const { return slots_.get(); }

   private:
    struct Slot {
      uint64_t offset = EMPTY;
      std::optional<Lent> lent;
    };
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    size_t home(uint64_t offset) const {
      // Offsets are multiples of the page size and a shard takes every 64th page: mix the bits
      // so that the slot does not depend on those common factors.
      uint64_t h = offset * 0x9E3779B97F4A7C15ULL;
      return static_cast<size_t>(h ^ (h >> 29)) & mask_;
    }
    void place(uint64_t offset, Lent&& lent);
    void rebuild(size_t capacity);

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;  // capacity - 1; capacity 0 while nothing was lent
    size_t size_ = 0;
  };

  struct alignas(64) Shard {
    std::mutex mutex;
    Table pages;
    size_t sweep_at = 4;
  };

  // Written out so that make_shared skips zero-filling the shards before constructing them.
  LentPages() noexcept {}

  Shard& shard_for(uint64_t offset, uint32_t page_size) { return shards_[(offset / page_size) % SHARDS]; }
  // Marks a shard as holding lends (its mutex held, after the lend was added), so that
  // `return_all` and `size` visit only the shards a transaction used.
  void note_lent(const Shard& shard) {
    // Read first: the bit stays set until `return_all`, which runs on the transaction's own
    // thread, so most lends find it set and skip the locked change.
    const uint64_t bit = uint64_t(1) << static_cast<size_t>(&shard - shards_.data());
    if ((used_.load(std::memory_order_acquire) & bit) == 0) used_.fetch_or(bit, std::memory_order_acq_rel);
  }
  // Ends the lends of one shard that nobody but this registry holds (its mutex held); runs only
  // when the shard has doubled since the last sweep, so that the cost stays amortised.
  static void sweep_if_grown(Shard& shard);
  // Ends every lend, whoever still holds the memory.
  void return_all();
  // The number of pages lent at the moment.
  size_t size();
  // The transaction's count of page changes (see `PageSource::page_changes`). The transaction
  // and its sources belong to one thread at a time, so a plain count does.
  uint64_t changes() const { return changes_; }
  void note_change() { ++changes_; }

 private:
  std::array<Shard, SHARDS> shards_;
  // One bit per shard that may hold lends; cleared only by `return_all`.
  std::atomic<uint64_t> used_{0};
  uint64_t changes_ = 0;
};

template <typename Drop>
void LentPages::Table::erase_if(Drop drop) {
  if (size_ == 0) return;
  size_t kept = 0;
  for (size_t i = 0; i <= mask_; ++i) {
    Slot& slot = slots_[i];
    if (slot.offset == EMPTY) continue;
    if (drop(*slot.lent)) {
      slot.lent.reset();
      slot.offset = EMPTY;
    } else {
      ++kept;
    }
  }
  if (kept == size_) return;
  // Holes left inside probe runs would cut them short: the survivors are placed again.
  size_t capacity = 16;
  while (2 * kept > capacity) capacity *= 2;
  if (kept == 0 && capacity == mask_ + 1) {
    // Every slot is empty already, and the table has the size a rebuild would give it: a sweep
    // of a shard whose lends all ended (the usual one, every few lends of a large write) keeps
    // its slots instead of allocating new ones.
    size_ = 0;
    return;
  }
  rebuild(capacity);
}

class WritePageSource final : public PageSource {
 public:
  WritePageSource(std::shared_ptr<PageManager> manager, PageAllocator allocator,
                  std::shared_ptr<PageTracker> tracker,
                  std::shared_ptr<LentPages> lent = std::make_shared<LentPages>());
  ~WritePageSource() override = default;

  // Another source of the same transaction recording its allocations in another tracker.
  std::shared_ptr<WritePageSource> with_tracker(std::shared_ptr<PageTracker> tracker) const;

  uint32_t page_size() const override { return manager_->page_size(); }
  // Hint 0: the transaction's write buffer first (pages it wrote); any other hint: committed
  // data only.
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override;
  // A page changed again while it stays lent has its lend note it, so that the write buffer
  // marks it when the lend ends as it marks a page lent again.
  Result<MutablePage> get_page_mut(PageNumber number) override { return take_page_mut(number, true); }
  // Starts loading the slots a read of a single page looks in first (see
  // `CachedFile::prefetch_for_write`), and the one the uncommitted set's look-up of it reads,
  // whatever the reach. The number is not checked: a wrong one costs a wasted load.
  void prefetch(PageNumber number, PrefetchReach reach) override;
  MutablePage lent_page_mut(PageNumber number) override;
  Result<MutablePage> get_page_mut_to_finish(PageNumber number) override { return take_page_mut(number, false); }
  // Skips the uncommitted set's look-up that `get_page_mut` makes for a page it does not lend.
  Result<MutablePage> get_uncommitted_page_mut(PageNumber number) override {
    return take_page_mut(number, true, true);
  }
  std::optional<uint64_t> page_changes() const override { return lent_->changes(); }
  Result<MutablePage> allocate(uint64_t bytes) override { return allocate_page(bytes, true); }
  Result<MutablePage> allocate_unset(uint64_t bytes) override { return allocate_page(bytes, false); }
  Result<MutablePage> allocate_branch(uint64_t bytes, bool clear) override { return allocate_page(bytes, clear, true); }
  bool uncommitted(PageNumber number) const override { return allocator_.uncommitted(number); }
  bool list_uncommitted(std::vector<PageNumber>& out, size_t at_most) const override {
    return allocator_.uncommitted_set().copy_to(out, at_most);
  }
  // Ends the page's lend, then frees it through the allocator (out of the uncommitted set, back
  // to its region, out of the tracker). Holders of its memory keep their bytes.
  void free(PageNumber number) override;
  // `free` of each page in turn. A commit's release of the pages earlier commits stopped using
  // misses in the read cache and the write buffer for nearly every one of them: their look-ups
  // start a few pages ahead (see `prefetch_release`).
  void free_all(std::span<const PageNumber> pages);
  // Starts loading what `free(pages[at])` looks up, for a caller that frees the pages of a list
  // in order and checks each before it frees it (so that a page listed twice is freed once):
  // call it before each free with the page's place in the list. At the first page it starts the
  // look-ups of the first pages too, which no earlier call reached.
  void prefetch_release(std::span<const PageNumber> pages, size_t at) {
    if (at == 0) {
      for (size_t i = 0; i < std::min(RELEASE_AHEAD, pages.size()); ++i) prefetch(pages[i], PrefetchReach::Slot);
    }
    if (at + RELEASE_AHEAD < pages.size()) prefetch(pages[at + RELEASE_AHEAD], PrefetchReach::Slot);
  }
  static constexpr size_t RELEASE_AHEAD = 8;
  // As the base does, and counts the bytes of each committed page it queues in the cached file,
  // for the cached file's rule on keeping a large rewrite's pages.
  void free_if_uncommitted(PageNumber number, std::vector<PageNumber>& committed_freed) override;
  // The lowest free run holding `bytes`, and a free of a run so taken, straight through the
  // allocator with no lend (for a pass that moves pages to lower places). Each counts as a page
  // change, so that no tree of the transaction trusts what it saw before.
  Result<AllocatedPage> allocate_lowest_unlent(uint64_t bytes) {
    lent_->note_change();
    return allocator_.allocate_lowest(bytes, *tracker_);
  }
  void free_unlent(PageNumber number) {
    lent_->note_change();
    allocator_.free(number, *tracker_);
  }

  // Ends every lend of the transaction (all of its sources): before a flush of the page store
  // and before the allocator's rollback.
  void return_lent_pages() { lent_->return_all(); }
  size_t lent_page_count() const { return lent_->size(); }

  PageManager& manager() const { return *manager_; }
  const std::shared_ptr<PageManager>& shared_manager() const { return manager_; }
  PageAllocator& allocator() { return allocator_; }
  const PageAllocator& allocator() const { return allocator_; }
  PageTracker& tracker() const { return *tracker_; }
  const std::shared_ptr<PageTracker>& shared_tracker() const { return tracker_; }
  const std::shared_ptr<LentPages>& lent_pages() const { return lent_; }

 private:
  FileRange range_of(PageNumber number) const {
    return number.address_range(manager_->page_size(), manager_->full_region_bytes(),
                                manager_->region_header_bytes());
  }
  // Corrupted when the page number cannot name a run of a region.
  Status check_page_number(PageNumber number) const;
  MutablePage writable(const LentPages::Lent& lent) const;
  // `get_page_mut`; `again`: whether taking a page this transaction changed already counts as
  // changing it again; `uncommitted`: the caller has just found the page in the uncommitted set.
  Result<MutablePage> take_page_mut(PageNumber number, bool again, bool uncommitted = false);
  Result<MutablePage> allocate_page(uint64_t bytes, bool clear, bool branch = false);

  std::shared_ptr<PageManager> manager_;
  PageAllocator allocator_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<LentPages> lent_;
};

// Committed pages for a read transaction: every read skips the write buffer of a concurrent
// writer, and writes are refused (Unsupported); freeing through it is a program fault.
//
// The branch pages a read meets are kept per source: every descent of a tree passes through
// them, and concurrent read transactions then find them without the shared cache's locks and
// count holds on memory of their own instead of all on the shared copies of the same pages. A
// read transaction sees one commit, whose pages nobody changes while it lives, so a kept page
// never goes stale. Leaves are not kept. Finding a kept page takes no lock: the table of kept
// pages only grows (a larger one replaces it, the old one stays readable until the source goes).
class ReadPageSource final : public PageSource {
 public:
  // At most this many branch pages are kept (16 MiB of 4 KiB pages; a tree of a million small
  // records has about 1,400); beyond them branch pages come from the shared cache each time.
  static constexpr size_t MAX_KEPT_PAGES = 4096;

  // `max_kept` below the default lets a test reach the limit with a small tree.
  explicit ReadPageSource(std::shared_ptr<PageManager> manager, size_t max_kept = MAX_KEPT_PAGES)
      : manager_(std::move(manager)), max_kept_(max_kept) {}

  uint32_t page_size() const override { return manager_->page_size(); }
  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) override;
  // A kept branch is answered without a hold: the source's own keeps it.
  Result<const ReadOnlyPage*> visit_page(PageNumber number, uint8_t hint, ReadOnlyPage& fetched) override;
  ReadOnlyPage get_page_if_cached(PageNumber number) override;
  void prefetch(PageNumber number, PrefetchReach reach) override;
  Result<MutablePage> get_page_mut(PageNumber number) override;
  Result<MutablePage> allocate(uint64_t bytes) override;
  bool uncommitted(PageNumber) const override { return false; }
  void free(PageNumber number) override;

  PageManager& manager() const { return *manager_; }
  // The number of branch pages this source keeps.
  size_t kept_page_count() const;

 private:
  // A kept branch's handle lives in its slot, so that a look-up that finds it reads the slot's
  // line and then the page: its number, memory and length lie together. A slot is written
  // before its key is set and never changes after.
  struct alignas(64) KeptSlot {
    ReadOnlyPage page;  // its memory is counted by this source's own holder
  };
  // Open addressing by page number, at most half full. A look-up probes the keys, 8 bytes each
  // and next to one another, and reads a slot only where its key matches: most look-ups of a walk
  // ask for leaves, which are never kept, and probing the slots themselves took a line of the
  // larger table for each slot passed. The keys are not aligned to a line, so a run of them may
  // cross from one line into the next.
  struct KeptTable {
    explicit KeptTable(size_t capacity)
        : mask(capacity - 1),
          keys(std::make_unique<std::atomic<uint64_t>[]>(capacity)),
          slots(std::make_unique<KeptSlot[]>(capacity)) {}
    const size_t mask;
    // Each slot's `key_of` its page's number, zero while the slot is free.
    std::unique_ptr<std::atomic<uint64_t>[]> keys;
    std::unique_ptr<KeptSlot[]> slots;
  };
  // A page number packed, with a bit no packed number has set, so that no key is zero: page
  // r0.0/0 packs as zero, and a zero key means a free slot. Two numbers of a damaged page may
  // pack alike: a matching key is confirmed by the slot's number.
  static constexpr uint64_t KEY_BIT = uint64_t{1} << 40;
  // Every field at its widest sets every bit a packed number can have.
  static_assert((PageNumber(0xFFFFFFFF, 0xFFFFFFFF, 0xFF).to_packed() & KEY_BIT) == 0,
                "no packed page number sets the bit that keeps a key from being zero");
  static uint64_t key_of(PageNumber number) { return number.to_packed() | KEY_BIT; }

  const ReadOnlyPage* find_kept(PageNumber number) const;
  // Reads a committed page that is not kept, keeping it when it is a branch.
  Result<ReadOnlyPage> fetch(PageNumber number);
  // Keeps a branch page (unless the source keeps enough already) and hands out a hold on it.
  ReadOnlyPage keep(PageNumber number, ReadOnlyPage page);
  // Sets a free slot of `table` to `page` (the keeper's mutex held); gives the slot's handle.
  static const ReadOnlyPage& place(const KeptTable& table, const ReadOnlyPage& page);

  std::shared_ptr<PageManager> manager_;
  const size_t max_kept_;
  std::atomic<const KeptTable*> table_{nullptr};
  mutable std::mutex keep_mutex_;                    // one keeper at a time
  size_t kept_count_ = 0;                            // under the keeper's mutex
  // The current table and the ones it replaced: a walk may still read a handle in an old one.
  // That memory stays until the source goes: a slot takes a 64-byte line and its key 8 bytes, the
  // first kept branch allocates a table of 64 slots (4.5 KiB), each growth one of twice the slots,
  // so a source at the limit of 4096 kept branches holds 16,320 slots, about 1.1 MiB, besides
  // the pages themselves.
  std::vector<std::unique_ptr<KeptTable>> tables_;
};

}  // namespace kelb
