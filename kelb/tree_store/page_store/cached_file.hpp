// The cached file: every page read and write of the database goes through it. A sharded read
// cache of clean pages and a write buffer of dirty pages share one byte budget; dirty pages reach
// the file at a flush (commit) or when the write buffer must make room. It owns the
// CheckedBackend, so the failed-storage state lives here.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "kelb/tree_store/page_store/lru_cache.hpp"
#include "kelb/tree_store/page_store/page_buffer.hpp"
#include "kelb/tree_store/page_store/prefetch.hpp"
#include "kelb/tree_store/page_store/shard_lock.hpp"

namespace kelb {

// How a read may use the caches. `Clean`: the caller reads committed data, which may still be
// buffered only after a non-durable commit. `CleanCached`: the same, from memory only: a page
// that is not there gives a null buffer and the file is not read (a reader fetching ahead of
// need must not fail the storage over a page it may never reach).
enum class ReadHint : uint8_t { None = 0, Clean = 1, CleanCached = 2 };

namespace cached_file_detail {
struct WriteShard {
  std::mutex mutex;
  LruCache<PageBuffer> cache;  // a null buffer: the page is lent out as writable
};
// Each shard on cache lines of its own: readers of different shards never share a lock's line,
// and readers on different threads of one shard share none either (see `ShardLock`).
struct alignas(64) ReadShard {
  ShardLock lock;
  LruCache<PageBuffer> cache;
};
}  // namespace cached_file_detail

// A page lent out of the write buffer for changing. Its holder has the only reference to the
// bytes; dropping it puts the page back into the write buffer.
class WritablePage {
 public:
  WritablePage(WritablePage&& o) noexcept
      : shard_(std::move(o.shard_)), buffer_(std::move(o.buffer_)), offset_(o.offset_), again_(o.again_) {}
  WritablePage& operator=(WritablePage&&) = delete;
  WritablePage(const WritablePage&) = delete;
  ~WritablePage();

  std::span<uint8_t> mem() { return {buffer_->data(), buffer_->size()}; }
  std::span<const uint8_t> mem() const { return {buffer_->data(), buffer_->size()}; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return buffer_->size(); }
  // The buffer itself: the tree's page source shares it with readers and counts its holders.
  const PageBuffer& buffer() const { return buffer_; }
  // The holder hands the page out for changing once more while it keeps the lend (a tree
  // changing a page of its own again): the write buffer marks its entry when the lend ends, as
  // it does for a page lent again (see `CachedFile::REWRITE_KEEP_ONCE_DIVISOR`).
  void note_changed_again() { again_ = true; }

 private:
  friend class CachedFile;
  WritablePage(std::shared_ptr<cached_file_detail::WriteShard> shard, PageBuffer buffer, uint64_t offset)
      : shard_(std::move(shard)), buffer_(std::move(buffer)), offset_(offset) {}
  std::shared_ptr<cached_file_detail::WriteShard> shard_;
  PageBuffer buffer_;
  uint64_t offset_;
  bool again_ = false;
};

class CachedFile {
 public:
  static constexpr size_t SHARDS = 131;
  // A flush passes each piece of about writeback_hint_piece(bytes, ...) that it has written to
  // the storage's writeback hint. When the flush then waits for its sync, a piece is a
  // thirty-second of the flush, between these two sizes, and a flush of less than two of the
  // smallest pieces gives none: small pieces let the device start on a commit of a hundred pages
  // (a batch of random keys) while its later pages are still being written, so that its sync
  // mostly waits; a bulk flush of many megabytes hands them over in larger pieces, as each hint
  // costs the writing thread a wake of the hint thread. A flush whose sync runs in the
  // background is not waited for: it hints only from twice the largest piece on, in pieces of
  // that size, so that a busy writer (an import's storing thread) pays few wakes.
  static constexpr uint64_t MIN_WRITEBACK_HINT_BYTES = uint64_t{16} << 10;
  static constexpr uint64_t WRITEBACK_HINT_BYTES = uint64_t{256} << 10;
  static constexpr uint64_t WRITEBACK_HINT_DIVISOR = 32;
  // The piece size for a flush of `flush_bytes`, 0 when it gives no hint.
  static constexpr uint64_t writeback_hint_piece(uint64_t flush_bytes, bool sync_in_background) {
    if (sync_in_background) return flush_bytes >= 2 * WRITEBACK_HINT_BYTES ? WRITEBACK_HINT_BYTES : 0;
    if (flush_bytes < 2 * MIN_WRITEBACK_HINT_BYTES) return 0;
    return std::clamp(flush_bytes / WRITEBACK_HINT_DIVISOR, MIN_WRITEBACK_HINT_BYTES, WRITEBACK_HINT_BYTES);
  }
  // The write buffer holds at most half the budget and, at the start of each write, at most
  // this many bytes: beyond it, pages go to their places in the file before the commit (places
  // no committed state names, so a crash before the header flip leaves the old state whole). A
  // transaction far larger than the database's working set then does not hold all its pages in
  // memory.
  static constexpr uint64_t WRITE_BUFFER_LIMIT = uint64_t{64} << 20;
  // A write that changes again a page it has already written out works on more pages than the
  // write buffer holds (random keys over a large tree): each such page raises the limit by this
  // fraction of itself (at least by the page), up to half the budget, until the next flush or
  // discard. Without that, every later change of a written-out page would read it back and write
  // it once more; a write that only adds pages (a sequential load, large values) never raises it.
  static constexpr uint64_t WRITE_LIMIT_GROWTH_DIVISOR = 16;
  // A flush of more than this many bytes (unless its write rewrote committed pages, below), or
  // one after pages were written out ahead of it (a bulk write), puts none of its pages into the
  // read cache and gives back the spare buffers its pages leave; pages written out ahead of a
  // flush leave the read cache at the flush. A bulk write's pages are rarely read again soon,
  // and keeping them would keep the process at the size of its largest commit.
  static constexpr uint64_t LARGE_FLUSH_BYTES = uint64_t{4} << 20;
  // A write that freed committed pages of at least this fraction of the bytes it flushes
  // rewrites a working set (random keys over a tree that fits the budget, in batches) rather
  // than adding bulk: the next write reads its pages again, so its flush keeps them in the read
  // cache as a small one does, within the budget and each run no longer than a large run,
  // whatever its size. Without that, each batch would read back from the file every page the
  // batch before it wrote. Freed pages rather than read ones are counted: a write frees each
  // committed page at most once, where a bulk load that looks up a few committed keys reads the
  // same pages again and again without rewriting them.
  static constexpr uint64_t REWRITE_FREE_DIVISOR = 4;
  // Of such a rewrite's pages, those the write took for changing again after they entered the
  // write buffer (branches that many of its changes pass, leaves that took several of them) are
  // kept up to the budget; those it changed only once (a leaf of one random key, which the next
  // write is no likelier to change than any other) only while the read cache holds less than
  // this fraction of the budget. Keeping every page of a tree that nearly fills the budget held
  // the process at the size of the whole file for a few reads of the file saved per write.
  static constexpr uint64_t REWRITE_KEEP_ONCE_DIVISOR = 8;
  // A rewrite that freed committed pages of nearly all it flushes (the bytes it added beyond
  // them are at most this fraction of the flush: overwrites, or small records inserted into the
  // leaves of a tree) keeps the pages it changed once up to half the budget instead. They take
  // the place of the pages they replace, whose copies leave the read cache when those are freed
  // after the commit (while no reader holds the commit before; the budget bounds it either way),
  // so the read cache grows only as the tree does, and the next write, which changes the same
  // pages again, finds them in memory: a batch load of small records into a tree larger than an
  // eighth of the budget read half of its leaves back from the file otherwise. A write that adds more (large records at random keys, each a new leaf) grows the
  // tree by most of what it writes, and keeps those pages only up to the eighth.
  static constexpr uint64_t REPLACING_REWRITE_ADDED_DIVISOR = 4;
  static constexpr uint64_t REPLACING_REWRITE_KEEP_DIVISOR = 2;
  // A run longer than this (a leaf holding one large value) is read from the file each time it
  // is needed instead of being cached: one such run would hold as much memory as thousands of
  // ordinary pages, and its read is cheap beside what its reader does with that much data.
  static constexpr uint64_t LARGE_RUN_BYTES = uint64_t{4} << 20;

  CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t cache_size);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // Reads straight from the storage, bypassing and leaving both caches.
  Result<std::vector<uint8_t>> read_direct(uint64_t offset, size_t length) const;
  Result<PageBuffer> read_page(uint64_t offset, size_t length, ReadHint hint);
  // Starts loading what a look-up of `offset` in the read cache reads; changes nothing. `Slot`:
  // the slot where the look-up begins. `Page`: when the read cache holds the page, the line of
  // its count, which taking a hold on it changes, and its first bytes; the look-up reads the
  // slot, so this is for a page whose slot an earlier `Slot` call started loading.
  void prefetch(uint64_t offset, PrefetchReach reach = PrefetchReach::Slot);
  // Starts loading the slots where a write's read of `offset` looks, in the write buffer and
  // then in the read cache; changes nothing, and needs no lock (see `LruCache::prefetch`).
  void prefetch_for_write(uint64_t offset) {
    const size_t idx = shard_of(offset);
    write_shards_[idx]->cache.prefetch(offset);
    read_shards_[idx].cache.prefetch(offset);
  }
  // Whether `read_page` with a clean hint could answer for `offset` from memory: the read cache
  // holds a page there, or committed pages wait in the write buffer.
  bool holds_clean(uint64_t offset) const;
  // The page at a page-aligned offset for changing. With overwrite the old contents are not
  // read: the buffer is zero-filled, or, when `clear` is false, its bytes are left unset and the
  // caller sets every one of them before the page is written out or read. A clean cached copy
  // at the offset (possibly of a run freed since) is dropped, its buffer reused when nobody
  // else holds it. A page the write buffer holds already is marked as changed again unless
  // `again` is false (the commit's last pass over the page, which changes no entry of it).
  Result<WritablePage> writable_page(uint64_t offset, size_t length, bool overwrite, bool clear = true,
                                     bool again = true);
  // What the write buffer holds at `offset`: `buffer` is its page when it holds one that is not
  // lent out, `lent` says it holds one lent out; neither, and nobody is writing the page (a lend
  // keeps its place in the write buffer until it ends). A writer reading its own pages looks
  // for a lend only when this says there is one.
  struct BufferedPage {
    PageBuffer buffer;
    bool lent = false;
  };
  Result<BufferedPage> buffered_page(uint64_t offset, size_t length);
  // Writes every buffered page, keeps them as clean pages as the budget allows, then syncs once;
  // with `sync_in_background` the sync is only started (see CheckedBackend::start_sync).
  Status flush(bool sync_in_background = false);
  // Drops pages beyond the new length when shrinking, then sets the length.
  Status resize(uint64_t new_length);
  void invalidate_page(uint64_t offset, uint64_t length);
  void cancel_buffered_write(uint64_t offset);
  void invalidate_all();
  void discard_write_buffer();
  void invalidate_if_changed(uint64_t transaction_id);
  void set_cached_transaction(uint64_t transaction_id);

  bool has_committed_pages_buffered() const { return committed_buffered_.load(std::memory_order_acquire); }
  void set_has_committed_pages_buffered() { committed_buffered_.store(true, std::memory_order_release); }

  uint64_t read_cache_bytes() const { return read_bytes_.load(); }
  uint64_t write_buffer_bytes() const { return write_bytes_.load(); }
  uint64_t cache_size() const { return cache_size_; }
  // The bytes of the single-page buffers kept for reuse (outside the budget).
  uint64_t spare_bytes() const { return spares_->size() * page_size_; }
  uint64_t page_size() const { return page_size_; }
  // The most bytes the write buffer holds at the moment before it writes pages out ahead of the
  // flush.
  uint64_t write_buffer_limit() const { return write_limit_.load(std::memory_order_relaxed); }

  // Pages written out ahead of the flush belong to a write larger than the write buffer: reading
  // them back during it (to finish the tree) does not cache them, and the flush drops any cached
  // copy, so that such a write does not leave all its pages in memory after all. The next
  // write starts again from the base limit: after a flush or discard, and after a write rolled
  // back (its pages are free then and nothing reads them; pages an earlier commit wrote out
  // hold their bytes in the file, which a read takes from there).
  void forget_spilled_pages();
  // The write freed a committed page of `length` bytes (one an earlier commit still uses, queued
  // to be given back after the commit): counted until the next flush or discard for the rule of
  // `REWRITE_FREE_DIVISOR`.
  void note_committed_free(uint64_t length) { committed_freed_bytes_.fetch_add(length, std::memory_order_relaxed); }
  uint64_t committed_freed_bytes() const { return committed_freed_bytes_.load(std::memory_order_relaxed); }
  // A test switch: whether a large flush of a rewrite keeps its pages (on unless turned off). A
  // test turns it off on one of two stores to compare them; nothing else sets it.
  void set_keep_rewritten_pages(bool on) { keep_rewritten_.store(on, std::memory_order_relaxed); }
  // The setting every cached file opened later starts with (on unless turned off): a benchmark
  // turns it off to measure what keeping rewritten pages costs and saves.
  static void set_keep_rewritten_pages_default(bool on);

  CheckedBackend& storage() { return storage_; }
  const CheckedBackend& storage() const { return storage_; }

 private:
  using WriteShard = cached_file_detail::WriteShard;
  using ReadShard = cached_file_detail::ReadShard;
  static size_t shard_of(uint64_t offset) { return static_cast<size_t>(offset % SHARDS); }
  static constexpr size_t SHARD_WORDS = (SHARDS + 63) / 64;
  // Marks a write shard as possibly holding pages (its mutex held, as the page goes in).
  void note_buffered(size_t idx) {
    // Only the holder of the shard's mutex sets or clears its bit, so reading it first is exact
    // and spares a locked write for every page after the shard's first.
    std::atomic<uint64_t>& word = buffered_shards_[idx / 64];
    const uint64_t bit = uint64_t{1} << (idx % 64);
    if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
  }

  // Writes out pages of one shard (its mutex held by the caller) until `target` bytes are
  // written; gives the bytes written. Tolerant spills do not fail the storage.
  Result<uint64_t> spill_shard(WriteShard& shard, uint64_t target, bool tolerant);
  bool was_spilled(uint64_t offset);
  // The limit a write starts with.
  uint64_t base_write_limit() const { return std::min(cache_size_ / 2, WRITE_BUFFER_LIMIT); }
  // A page written out ahead of the flush is being changed again: the write needs more room.
  void grow_write_limit(uint64_t length);
  // A cached page handed out is read from its start next (a page's header and offset tables,
  // and in a search the keys after them), but the hold taken on it first is an atomic change of
  // a count on the line before the bytes, and no load behind it starts until that change is
  // done: starting to load the first lines before it lets those misses run at once. A kilobyte
  // holds the tables and keys a search of a leaf of small pairs reads, which would otherwise
  // wait for the page's first line to say where they end.
  static constexpr uint64_t PREFETCH_BYTES = 1024;
  static void prefetch_start(const PageBytes& bytes, uint64_t length);
  // Puts a clean copy into the read cache when the budget allows.
  void admit_to_read_cache(uint64_t offset, const PageBuffer& buffer);
  // A buffer of `length` bytes, taken from the spare buffers when one fits. Zero-filled when
  // `zero`; otherwise its bytes are left unset (neither cleared nor from an earlier page to be
  // relied on) and the caller must overwrite all of them before anyone else sees the buffer.
  PageBuffer new_buffer(size_t length, bool zero);

  CheckedBackend storage_;
  const uint64_t page_size_;
  const uint64_t cache_size_;
  std::unique_ptr<ReadShard[]> read_shards_;
  std::vector<std::shared_ptr<WriteShard>> write_shards_;
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> write_bytes_{0};
  std::atomic<uint64_t> eviction_cursor_{0};
  std::atomic<bool> committed_buffered_{false};
  // One bit per write shard that may hold pages: a flush visits and locks only those. Set under
  // the shard's mutex by every page that enters it; cleared only by a flush that emptied the
  // shard, still holding its mutex.
  std::array<std::atomic<uint64_t>, SHARD_WORDS> buffered_shards_{};
  std::shared_ptr<SpareBuffers> spares_;
  std::mutex spilled_mutex_;
  std::unordered_set<uint64_t> spilled_;  // offsets written out ahead of the flush since the last one
  std::atomic<bool> any_spilled_{false};
  std::atomic<uint64_t> write_limit_;
  std::atomic<uint64_t> committed_freed_bytes_{0};
  std::atomic<bool> keep_rewritten_;
  std::mutex cached_transaction_mutex_;
  std::optional<uint64_t> cached_transaction_;
};

}  // namespace kelb
