// The narrow page-store surface the B-tree code is written against: fetch a shared read-only
// page, fetch or allocate a writable page of the current write transaction, free, and tell
// whether a page was allocated by that transaction. The real page manager and the in-memory
// test store both implement it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/tree_store/page_store/prefetch.hpp"

namespace kelb {

template <class T>
using StorageResult = std::expected<T, StorageError>;
using Status = std::expected<void, StorageError>;

// Page memory shared by reference count. The memory outlives the page itself: a holder keeps
// reading its bytes after the page was freed or reused. Never written while shared.
class ReadOnlyPage {
 public:
  ReadOnlyPage() = default;
  ReadOnlyPage(PageNumber number, std::shared_ptr<const uint8_t> memory, size_t length)
      : number_(number), memory_(std::move(memory)), length_(length) {}

  PageNumber number() const { return number_; }
  std::span<const uint8_t> bytes() const { return {memory_.get(), length_}; }
  size_t size() const { return length_; }
  const std::shared_ptr<const uint8_t>& memory() const { return memory_; }
  std::shared_ptr<const uint8_t> take_memory() && { return std::move(memory_); }
  explicit operator bool() const { return memory_ != nullptr; }

 private:
  PageNumber number_{};
  std::shared_ptr<const uint8_t> memory_;
  size_t length_ = 0;
};

// The writable memory of one page run allocated by the current write transaction. Its bytes
// may be written only while nobody else shares the memory (`exclusive`): the page store keeps
// `store_references` references of its own (its write buffer), everything above that is a
// reader, an access guard or another writable handle. Each page run has its own reference
// count (its own control block; an aliasing pointer into a page buffer qualifies), so the
// count says exactly who shares this page. A page store hands out the same memory to readers
// of an uncommitted page (`get_page` with hint 0) as to its writer.
class MutablePage {
 public:
  MutablePage() = default;
  MutablePage(PageNumber number, std::shared_ptr<uint8_t> memory, size_t length,
               long store_references)
      : number_(number), memory_(std::move(memory)), length_(length),
        store_references_(store_references) {}
  MutablePage(const MutablePage&) = delete;
  MutablePage& operator=(const MutablePage&) = delete;
  MutablePage(MutablePage&&) noexcept = default;
  MutablePage& operator=(MutablePage&&) noexcept = default;

  PageNumber number() const { return number_; }
  std::span<uint8_t> bytes() { return {memory_.get(), length_}; }
  std::span<const uint8_t> bytes() const { return {memory_.get(), length_}; }
  size_t size() const { return length_; }
  bool exclusive() const { return memory_.use_count() <= store_references_ + 1; }
  explicit operator bool() const { return memory_ != nullptr; }
  // A read-only handle over the same memory (it counts as a sharer while it lives).
  ReadOnlyPage share() const { return ReadOnlyPage(number_, memory_, length_); }
  void release() { memory_.reset(); }

 private:
  PageNumber number_{};
  std::shared_ptr<uint8_t> memory_;
  size_t length_ = 0;
  long store_references_ = 0;
};

// What the trees need of the page store. One instance serves one transaction: for a read
// transaction only `page_size` and `get_page` are used, and `uncommitted` answers false.
class PageSource {
 public:
  virtual ~PageSource() = default;

  // The database page size in bytes, a power of two; the same for runs of every order.
  virtual uint32_t page_size() const = 0;
  // A shared read-only page. `hint` 0 looks in the write transaction's buffer first.
  virtual Result<ReadOnlyPage> get_page(PageNumber number, uint8_t hint) = 0;
  // The same for a walk that is done with the page before it next uses this source: a page the
  // source itself keeps alive for as long as it lives (and never changes) is answered as a
  // pointer to the source's own handle, with no hold taken; any other page is fetched into
  // `fetched`, which then holds it, and the answer points there. A caller keeps the pointer no
  // longer than it keeps both the source and `fetched`.
  virtual Result<const ReadOnlyPage*> visit_page(PageNumber number, uint8_t hint, ReadOnlyPage& fetched) {
    auto page = get_page(number, hint);
    if (!page) return std::unexpected(page.error());
    fetched = std::move(*page);
    return &fetched;
  }
  // The page when it is in memory already, or an empty handle: nothing is read from the file
  // and no error is given (`get_page` fetches it, and reports what is wrong with it, when it is
  // needed). For a reader fetching a page before it needs it; only a source whose pages cannot
  // change or go while it lives (a read transaction's) gives anything.
  virtual ReadOnlyPage get_page_if_cached(PageNumber) { return {}; }
  // Starts loading what a coming `get_page` of `number` looks at first; changes nothing. A walk
  // that knows the pages it reads next calls it twice per page: with `Slot` a few pages ahead
  // (where the store's look-up of the page begins), then with `Page` one page nearer (what the
  // look-up and the hold it takes read next).
  virtual void prefetch(PageNumber, PrefetchReach) {}
  // A walk of committed pages is about to read `pages`, about in this order: a source may load
  // them together. Changes nothing any `get_page` answers and reports nothing.
  virtual void read_ahead(std::span<const PageNumber>) {}
  // The writable buffer of a page allocated by the current write transaction.
  virtual Result<MutablePage> get_page_mut(PageNumber number) = 0;
  // The writable buffer of `number` when this transaction has it out for writing at the moment,
  // found without taking it out; an empty handle otherwise (then `get_page_mut` takes it). A
  // source that does not keep such pages always answers an empty handle.
  virtual MutablePage lent_page_mut(PageNumber) { return {}; }
  // `get_page_mut` for a page that `uncommitted` has just answered true for, with no page of the
  // transaction allocated or freed since: a source may skip what it checks only of pages of
  // earlier commits (an insert's leaf or branch step asks `uncommitted` first and then takes the
  // page).
  virtual Result<MutablePage> get_uncommitted_page_mut(PageNumber number) { return get_page_mut(number); }
  // `get_page_mut` for the commit's last pass over a page this transaction changed (its
  // checksums): a source that tells which pages a write changed more than once, to keep those
  // cached after the commit, does not count this as one more change.
  virtual Result<MutablePage> get_page_mut_to_finish(PageNumber number) { return get_page_mut(number); }
  // A count of the page changes of the write transaction, through any of its sources: it grows
  // with every page taken for writing or allocated, with every page of this transaction freed
  // (a committed page only queued by `free_if_uncommitted` counts nothing), and when the
  // transaction's pages go back to the store before a flush or rollback. While it stays the same
  // no tree of the transaction has changed a page's bytes or which pages it uses. None when the
  // source does not count (nothing may then be concluded from it).
  virtual std::optional<uint64_t> page_changes() const { return std::nullopt; }
  // A new run of 2^order pages, the smallest holding `bytes`, owned by this transaction.
  virtual Result<MutablePage> allocate(uint64_t bytes) = 0;
  // The same without clearing the run first, for a caller that sets every byte of it before it
  // is read or written out (a builder, a whole-page copy).
  virtual Result<MutablePage> allocate_unset(uint64_t bytes) { return allocate(bytes); }
  // A new run for a branch page, cleared when `clear` (else unset, as `allocate_unset`). A store
  // may place branches apart from leaves: commits of scattered changes replace most branches they
  // touch soon again, and few leaves.
  virtual Result<MutablePage> allocate_branch(uint64_t bytes, bool clear) {
    return clear ? allocate(bytes) : allocate_unset(bytes);
  }
  // True while the page was allocated by the current write transaction and not yet freed.
  virtual bool uncommitted(PageNumber number) const = 0;
  // A source that can list its uncommitted pages at once, and has at most `at_most` of them,
  // adds them to `out` and answers true; otherwise the answer is false and `out` holds nothing
  // of use. For a walk that asks `uncommitted` of many pages while it allocates none that it
  // asks about.
  virtual bool list_uncommitted(std::vector<PageNumber>& out, size_t at_most) const {
    (void)out;
    (void)at_most;
    return false;
  }
  // Returns an uncommitted page to the store at once; holders of its memory keep their bytes.
  virtual void free(PageNumber number) = 0;
  // Frees an uncommitted page at once, queues any other page (an earlier commit still uses it).
  virtual void free_if_uncommitted(PageNumber number, std::vector<PageNumber>& committed_freed) {
    if (uncommitted(number)) {
      free(number);
    } else {
      committed_freed.push_back(number);
    }
  }
};

// The state a write transaction shares with every tree handle it hands out: the list of
// committed pages the trees stopped using (freed by the commit once no reader needs them) and
// the poisoned flag, set when a tree operation failed half-way so that the commit refuses.
class WriteTransactionState {
 public:
  void append_freed(std::vector<PageNumber>& local) {
    if (local.empty()) return;
    std::lock_guard lock(mutex_);
    freed_.insert(freed_.end(), local.begin(), local.end());
    local.clear();
  }
  std::vector<PageNumber> freed_pages() const {
    std::lock_guard lock(mutex_);
    return freed_;
  }
  std::vector<PageNumber> take_freed_pages() {
    std::lock_guard lock(mutex_);
    return std::exchange(freed_, {});
  }
  // ---- for the writers that record this list in page-list records (system_tables.cpp): they
  // look at it and cut it piece by piece between tree operations that append to it ----
  bool freed_empty() const {
    std::lock_guard lock(mutex_);
    return freed_.empty();
  }
  // Cuts the last `n` entries (all when fewer) off the list; answers them in list order.
  std::vector<PageNumber> take_last_freed(size_t n) {
    std::lock_guard lock(mutex_);
    size_t keep = freed_.size() > n ? freed_.size() - n : 0;
    std::vector<PageNumber> cut(freed_.begin() + static_cast<std::ptrdiff_t>(keep), freed_.end());
    freed_.resize(keep);
    return cut;
  }
  void poison() { poisoned_.store(true, std::memory_order_release); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  // The count of changes made to one table in this transaction, shared by every handle of the
  // table and every range made from one: a range over a table that was changed since it was
  // made would read pages rewritten or freed under it, so it stops instead.
  using ChangeCounter = std::shared_ptr<std::atomic<uint64_t>>;
  ChangeCounter change_counter(std::string_view table) {
    std::lock_guard lock(mutex_);
    auto it = change_counters_.find(table);
    if (it == change_counters_.end()) {
      it = change_counters_.emplace(std::string(table), std::make_shared<std::atomic<uint64_t>>(0)).first;
    }
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PageNumber> freed_;
  std::atomic<bool> poisoned_{false};
  std::map<std::string, ChangeCounter, std::less<>> change_counters_;
};

}  // namespace kelb
