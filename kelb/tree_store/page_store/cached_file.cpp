#include "kelb/tree_store/page_store/cached_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace kelb {

namespace {

// Two page runs of different sizes at one offset: only a damaged page number (or a caller fault)
// gets here; report it instead of handing out a buffer of the wrong size.
[[gnu::cold, gnu::noinline]] StorageError overlapping_runs(uint64_t offset, uint64_t wanted, uint64_t cached) {
  return StorageError::corrupted(
      fmt::format("Page at offset {} requested with length {} but buffered with length {}", offset, wanted, cached));
}

// The write buffer's entry at `offset`, null when it holds none; its buffer is null while the
// page is lent. The caller holds the shard's lock. Inlined: a write's descent asks it at every
// level, and a call that builds the error's room on each return cost as much as the probe.
[[gnu::always_inline]] inline Result<LruCache<PageBuffer>::Entry*>
buffered_entry(cached_file_detail::WriteShard& ws, uint64_t offset, size_t length) {
  auto* entry = ws.cache.lookup_mut(offset);
  if (entry != nullptr && entry->length != length)
    return std::unexpected(overlapping_runs(offset, length, entry->length));
  return entry;
}
std::atomic<bool> keep_rewritten_default{true};
}  // namespace

void CachedFile::set_keep_rewritten_pages_default(bool on) {
  keep_rewritten_default.store(on, std::memory_order_relaxed);
}

WritablePage::~WritablePage() {
  if (!shard_) return;
  std::lock_guard lock(shard_->mutex);
  auto* entry = shard_->cache.lookup_mut(offset_);
  KELB_ASSERT(entry != nullptr && entry->value == nullptr);
  entry->value = std::move(buffer_);
  if (again_) entry->marked = true;
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t cache_size)
    : storage_(std::move(backend)),
      page_size_(page_size),
      cache_size_(cache_size),
      read_shards_(std::make_unique<ReadShard[]>(SHARDS)),
      spares_(std::make_shared<SpareBuffers>(page_size, cache_size)),
      write_limit_(base_write_limit()),
      keep_rewritten_(keep_rewritten_default.load(std::memory_order_relaxed)) {
  write_shards_.reserve(SHARDS);
  for (size_t i = 0; i < SHARDS; ++i) write_shards_.push_back(std::make_shared<WriteShard>());
}

void CachedFile::prefetch_start(const PageBytes& bytes, uint64_t length) {
  // The length comes from the cache's entry: the buffer's own lies on the line being waited for.
  const uint64_t end = std::min(length, PREFETCH_BYTES);
  for (uint64_t at = 0; at < end; at += 64) prefetch_line(bytes.data() + at);
}

PageBuffer CachedFile::new_buffer(size_t length, bool zero) { return make_page_buffer(length, zero, spares_); }

Result<std::vector<uint8_t>> CachedFile::read_direct(uint64_t offset, size_t length) const {
  std::vector<uint8_t> out(length, 0);
  KELB_TRY_VOID(storage_.read(offset, out));
  return out;
}

void CachedFile::prefetch(uint64_t offset, PrefetchReach reach) {
  ReadShard& rs = read_shards_[shard_of(offset)];
  if (reach == PrefetchReach::Slot) {
    // Needs no lock (see `LruCache::prefetch`): a lock's atomic change would wait for the
    // misses in flight, which the prefetch is there to overlap.
    rs.cache.prefetch(offset);
    return;
  }
  std::shared_lock lock(rs.lock);
  // Only loaded, never read: the buffer may be evicted as soon as the lock goes, and a load of
  // memory given back costs nothing but the load.
  if (const auto* entry = rs.cache.peek(offset)) {
    const PageBytes& bytes = *entry->value;
    prefetch_line(reinterpret_cast<const uint8_t*>(&bytes));
    prefetch_line(bytes.data());
  }
}

bool CachedFile::holds_clean(uint64_t offset) const {
  if (has_committed_pages_buffered()) return true;
  ReadShard& rs = read_shards_[shard_of(offset)];
  std::shared_lock lock(rs.lock);
  return rs.cache.lookup(offset) != nullptr;
}

void CachedFile::admit_to_read_cache(uint64_t offset, const PageBuffer& buffer) {
  uint64_t length = buffer->size();
  if (length > LARGE_RUN_BYTES || read_bytes_.load() + length > cache_size_) return;
  read_bytes_.fetch_add(length);
  ReadShard& rs = read_shards_[shard_of(offset)];
  std::unique_lock lock(rs.lock);
  if (auto old = rs.cache.insert(offset, buffer, length)) read_bytes_.fetch_sub(old->second);
}

Result<PageBuffer> CachedFile::read_page(uint64_t offset, size_t length, ReadHint hint) {
  const size_t idx = shard_of(offset);
  const bool clean = hint != ReadHint::None;
  if (!clean) {
    WriteShard& ws = *write_shards_[idx];
    std::lock_guard lock(ws.mutex);
    KELB_TRY(auto* entry, buffered_entry(ws, offset, length));
    if (entry != nullptr) {
      // A page is never read while its writer holds it.
      KELB_ASSERT(entry->value != nullptr);
      return entry->value;
    }
  }
  ReadShard& rs = read_shards_[idx];
  {
    std::shared_lock lock(rs.lock);
    if (const auto* entry = rs.cache.lookup(offset)) {
      if (entry->length != length) return std::unexpected(overlapping_runs(offset, length, entry->length));
      prefetch_start(*entry->value, entry->length);
      return entry->value;
    }
  }
  if (clean && has_committed_pages_buffered()) {
    PageBuffer hit;
    {
      WriteShard& ws = *write_shards_[idx];
      std::lock_guard lock(ws.mutex);
      KELB_TRY(auto* entry, buffered_entry(ws, offset, length));
      if (entry != nullptr) {
        KELB_ASSERT(entry->value != nullptr);
        hit = entry->value;
      }
      if (hit) admit_to_read_cache(offset, hit);
    }
    if (hit) return hit;
  }
  if (hint == ReadHint::CleanCached) return PageBuffer{};

  // The read fills the whole buffer or fails (and the buffer is dropped).
  PageBuffer buffer = new_buffer(length, false);
  KELB_TRY_VOID(storage_.read(offset, *buffer));
  // A page written out ahead of the flush is read back once to finish the tree: caching it
  // would hold the whole of a write larger than the write buffer after all.
  if (was_spilled(offset) || length > LARGE_RUN_BYTES) return buffer;

  if (has_committed_pages_buffered() && read_bytes_.load() + length + write_bytes_.load() > cache_size_) {
    // Make room by writing out buffered pages; this never fails the read.
    uint64_t written = 0;
    uint64_t start = eviction_cursor_.fetch_add(1);
    for (size_t i = 0; i < SHARDS && written < length; ++i) {
      WriteShard& ws = *write_shards_[(start + i) % SHARDS];
      std::unique_lock lock(ws.mutex, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      auto w = spill_shard(ws, length - written, true);
      if (!w) break;
      written += *w;
    }
  }

  uint64_t old_sum = read_bytes_.fetch_add(length);
  {
    std::unique_lock lock(rs.lock);
    if (auto old = rs.cache.insert(offset, buffer, length)) read_bytes_.fetch_sub(old->second);
    if (length != 0 && old_sum + length + write_bytes_.load() > cache_size_) {
      uint64_t removed = 0;
      while (removed < length) {
        auto victim = rs.cache.pop_lowest_priority();
        if (!victim) break;
        removed += victim->length;
      }
      read_bytes_.fetch_sub(removed);
    }
  }
  return buffer;
}

Result<uint64_t> CachedFile::spill_shard(WriteShard& shard, uint64_t target, bool tolerant) {
  uint64_t written = 0;
  size_t budget = shard.cache.size();
  for (size_t i = 0; i < budget && written < target; ++i) {
    auto victim = shard.cache.pop_lowest_priority();
    if (!victim) break;
    // A victim put back keeps its mark: when nothing is written out, the flush still keeps the
    // page as one changed again.
    auto put_back = [&](PageBuffer value) {
      shard.cache.insert(victim->offset, std::move(value), victim->length);
      shard.cache.peek_mut(victim->offset)->marked = victim->marked;
    };
    if (victim->value == nullptr) {
      // Lent out: it goes back (to the end of the ring) and the next one is tried.
      put_back(nullptr);
      continue;
    }
    Status w = tolerant ? storage_.write_tolerant(victim->offset, *victim->value)
                        : storage_.write(victim->offset, *victim->value);
    if (!w) {
      put_back(std::move(victim->value));
      return std::unexpected(w.error());
    }
    write_bytes_.fetch_sub(victim->length);
    written += victim->length;
    std::lock_guard spilled(spilled_mutex_);
    spilled_.insert(victim->offset);
    any_spilled_.store(true, std::memory_order_release);
  }
  return written;
}

bool CachedFile::was_spilled(uint64_t offset) {
  if (!any_spilled_.load(std::memory_order_acquire)) return false;
  std::lock_guard spilled(spilled_mutex_);
  return spilled_.contains(offset);
}

void CachedFile::grow_write_limit(uint64_t length) {
  const uint64_t ceiling = cache_size_ / 2;
  uint64_t limit = write_limit_.load(std::memory_order_relaxed);
  while (limit < ceiling &&
         !write_limit_.compare_exchange_weak(
             limit, std::min(ceiling, limit + std::max(length, limit / WRITE_LIMIT_GROWTH_DIVISOR)),
             std::memory_order_relaxed)) {
  }
}

void CachedFile::forget_spilled_pages() {
  write_limit_.store(base_write_limit(), std::memory_order_relaxed);
  committed_freed_bytes_.store(0, std::memory_order_relaxed);
  if (!any_spilled_.load(std::memory_order_acquire)) return;
  std::unordered_set<uint64_t> offsets;
  {
    std::lock_guard spilled(spilled_mutex_);
    offsets.swap(spilled_);
    any_spilled_.store(false, std::memory_order_release);
  }
  for (uint64_t offset : offsets) invalidate_page(offset, 0);
}

Result<WritablePage> CachedFile::writable_page(uint64_t offset, size_t length, bool overwrite, bool clear,
                                               bool again) {
  KELB_ASSERT(page_size_ != 0 && offset % page_size_ == 0);
  const size_t idx = shard_of(offset);
  std::shared_ptr<WriteShard> shard = write_shards_[idx];
  std::unique_lock lock(shard->mutex);

  // A page this transaction buffered already: when nothing committed is buffered, the read
  // cache took no copy of it since it entered the write buffer (that removed any), so when the
  // buffer has no other holder the read cache need not be searched.
  if (!has_committed_pages_buffered()) {
    if (auto* entry = shard->cache.lookup_mut(offset); entry != nullptr && entry->value != nullptr &&
                                                       entry->length == length && entry->value.use_count() == 1) {
      PageBuffer buffer = std::move(entry->value);
      entry->value = nullptr;
      entry->marked = entry->marked || again;
      return WritablePage(std::move(shard), std::move(buffer), offset);
    }
  }

  PageBuffer candidate;
  {
    ReadShard& rs = read_shards_[idx];
    std::unique_lock rlock(rs.lock);
    // Most new pages have no cached copy: the flat index answers that without the map.
    if (auto removed = rs.cache.peek(offset) != nullptr ? rs.cache.remove(offset) : std::nullopt) {
      read_bytes_.fetch_sub(removed->second);
      // A cached run of another size is stale by definition: the page is being rewritten.
      if (removed->second == length) candidate = std::move(removed->first);
    }
  }

  if (auto* entry = shard->cache.lookup_mut(offset)) {
    // Lending a page twice at once is a caller fault.
    KELB_ASSERT(entry->value != nullptr);
    if (entry->length != length) return std::unexpected(overlapping_runs(offset, length, entry->length));
    PageBuffer buffer = std::move(entry->value);
    entry->value = nullptr;
    entry->marked = entry->marked || again;
    return WritablePage(std::move(shard), std::move(buffer), offset);
  }

  // A page that only reuses the offset of one written out (freed and allocated again) is new to
  // the write: only changing a written-out page again asks for more room.
  if (!overwrite && was_spilled(offset)) grow_write_limit(length);
  uint64_t sum = write_bytes_.fetch_add(length) + length;
  const uint64_t limit = write_buffer_limit();
  if (sum > limit) {
    uint64_t excess = sum - limit;
    auto own = spill_shard(*shard, excess, false);
    if (!own) {
      write_bytes_.fetch_sub(length);
      return std::unexpected(own.error());
    }
    uint64_t written = *own;
    for (size_t i = 1; i < SHARDS && written < excess; ++i) {
      WriteShard& other = *write_shards_[(idx + i) % SHARDS];
      std::unique_lock olock(other.mutex, std::try_to_lock);
      if (!olock.owns_lock()) continue;
      auto w = spill_shard(other, excess - written, false);
      if (!w) {
        write_bytes_.fetch_sub(length);
        return std::unexpected(w.error());
      }
      written += *w;
    }
  }

  uint64_t total = write_bytes_.load() + read_bytes_.load();
  if (total > cache_size_) {
    uint64_t excess = total - cache_size_;
    uint64_t removed = 0;
    uint64_t start = eviction_cursor_.fetch_add(1);
    for (size_t i = 0; i < SHARDS && removed < excess; ++i) {
      ReadShard& rs = read_shards_[(start + i) % SHARDS];
      std::unique_lock rlock(rs.lock);
      while (removed < excess) {
        auto victim = rs.cache.pop_lowest_priority();
        if (!victim) break;
        read_bytes_.fetch_sub(victim->length);
        removed += victim->length;
      }
    }
  }

  PageBuffer buffer;
  if (candidate) {
    // A reader may still hold the cached copy; never change bytes it can see.
    if (candidate.use_count() == 1) {
      buffer = std::move(candidate);
      // The copy may be of a run that was freed since: a page handed out for overwriting starts
      // as zeros when asked, whatever was cached.
      if (overwrite && clear) std::fill(buffer->begin(), buffer->end(), uint8_t{0});
    } else if (overwrite) {
      buffer = new_buffer(length, clear);
    } else {
      buffer = new_buffer(length, false);
      std::memcpy(buffer->data(), candidate->data(), length);
    }
  } else if (overwrite) {
    buffer = new_buffer(length, clear);
  } else {
    buffer = new_buffer(length, false);
    if (auto r = storage_.read(offset, *buffer); !r) {
      write_bytes_.fetch_sub(length);
      return std::unexpected(r.error());
    }
  }
  auto replaced = shard->cache.insert(offset, nullptr, length);
  KELB_ASSERT(!replaced.has_value());
  note_buffered(idx);
  shard->cache.lookup_mut(offset);  // sets the accessed flag
  return WritablePage(std::move(shard), std::move(buffer), offset);
}

Result<CachedFile::BufferedPage> CachedFile::buffered_page(uint64_t offset, size_t length) {
  WriteShard& ws = *write_shards_[shard_of(offset)];
  std::lock_guard lock(ws.mutex);
  KELB_TRY(auto* entry, buffered_entry(ws, offset, length));
  if (entry == nullptr) return BufferedPage{};
  // A write's descent reads the page next, after the hold below, whose count lies on the line
  // before the bytes: their first lines start loading before the count's change holds up the
  // loads behind it, as for a page of the read cache.
  if (entry->value != nullptr) prefetch_start(*entry->value, entry->length);
  return BufferedPage{entry->value, entry->value == nullptr};
}

Status CachedFile::flush(bool sync_in_background) {
  // Every write shard that holds pages stays locked for the whole flush, so the pages written
  // are exactly the pages then moved to the read cache. A shard without its bit held no page
  // when the flush began (a page entering it meanwhile waits for the next flush).
  std::vector<size_t> shards;
  shards.reserve(SHARDS);
  for (size_t w = 0; w < SHARD_WORDS; ++w) {
    for (uint64_t bits = buffered_shards_[w].load(std::memory_order_relaxed); bits != 0; bits &= bits - 1)
      shards.push_back(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(shards.size());
  struct Pending {
    uint64_t offset;
    std::span<const uint8_t> bytes;
  };
  std::vector<Pending> pending;
  uint64_t total = 0;
  for (size_t idx : shards) {
    WriteShard& ws = *write_shards_[idx];
    locks.emplace_back(ws.mutex);
    ws.cache.for_each([&](uint64_t offset, auto& entry) {
      KELB_ASSERT(entry.value != nullptr);
      pending.push_back({offset, std::span<const uint8_t>(*entry.value)});
      total += entry.value->size();
    });
  }
  // In file order, so pages that follow each other on disk are handed to the backend as one run
  // (the file backend writes a run a page per call, so that the system's page-cache units stay one
  // page and a later one-page commit dirties only its own page). All of them land
  // before the one sync below, as before: the order among them is not observable after a crash.
  std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.offset < b.offset; });
  // A flush hands what it has written to the system's writeback in pieces as it goes, so that
  // the device is already busy with the first pieces while the later ones are written; the sync
  // below then waits for the rest. A flush of a few pages is left to the sync alone.
  const uint64_t hint_piece = writeback_hint_piece(total, sync_in_background);
  uint64_t hint_from = 0;
  uint64_t unhinted = 0;
  std::vector<std::span<const uint8_t>> run;
  for (size_t i = 0; i < pending.size();) {
    const uint64_t start = pending[i].offset;
    uint64_t end = start;
    run.clear();
    size_t j = i;
    for (; j < pending.size() && pending[j].offset == end; ++j) {
      run.push_back(pending[j].bytes);
      end += pending[j].bytes.size();
    }
    if (run.size() == 1) {
      KELB_TRY_VOID(storage_.write(start, run.front()));
    } else {
      KELB_TRY_VOID(storage_.write_vectored(start, run));
    }
    if (hint_piece != 0) {
      if (unhinted == 0) hint_from = start;
      unhinted += end - start;
      if (unhinted >= hint_piece) {
        storage_.start_writeback(hint_from, end - hint_from);
        unhinted = 0;
      }
    }
    i = j;
  }
  // A bulk write: more than a large flush's worth that freed few committed pages, or more than
  // the write buffer holds.
  const uint64_t freed = committed_freed_bytes_.load(std::memory_order_relaxed);
  const bool rewrite = keep_rewritten_.load(std::memory_order_relaxed) && freed * REWRITE_FREE_DIVISOR >= total;
  const bool admit = (total <= LARGE_FLUSH_BYTES || rewrite) && !any_spilled_.load(std::memory_order_acquire);
  // A large rewrite keeps the pages it changed only once while the read cache holds less than
  // this; the pages it changed again are kept up to the budget.
  const bool replacing = total - std::min(total, freed) <= total / REPLACING_REWRITE_ADDED_DIVISOR;
  const uint64_t once_limit = total <= LARGE_FLUSH_BYTES ? cache_size_
                              : replacing ? cache_size_ / REPLACING_REWRITE_KEEP_DIVISOR
                                          : cache_size_ / REWRITE_KEEP_ONCE_DIVISOR;
  for (size_t idx : shards) {
    WriteShard& ws = *write_shards_[idx];
    // Emptied below while its mutex is still held: a page entering it later sets the bit again.
    buffered_shards_[idx / 64].fetch_and(~(uint64_t{1} << (idx % 64)), std::memory_order_relaxed);
    if (ws.cache.empty()) continue;
    if (!admit) {
      write_bytes_.fetch_sub(ws.cache.clear());
      continue;
    }
    // A write shard's pages all go to the read shard of the same index: its lock is taken once
    // for them, not once per page (a flush of ten thousand pages took and gave it as often).
    // The write buffer's count drops once per shard too; it only ever over-counts meanwhile.
    ReadShard& rs = read_shards_[idx];
    std::unique_lock rlock(rs.lock);
    ws.cache.for_each([&](uint64_t offset, auto& entry) {
      uint64_t length = entry.length;
      // A rewrite's flush may be larger than a large run, but none of its runs is cached beyond
      // that bound, as no read caches one.
      if (length > LARGE_RUN_BYTES) return;
      uint64_t sum = read_bytes_.fetch_add(length) + length;
      if (sum > (entry.marked ? cache_size_ : once_limit)) {
        read_bytes_.fetch_sub(length);
        return;
      }
      if (auto old = rs.cache.insert(offset, std::move(entry.value), length)) read_bytes_.fetch_sub(old->second);
    });
    rlock.unlock();
    write_bytes_.fetch_sub(ws.cache.clear());
  }
  committed_buffered_.store(false, std::memory_order_release);
  locks.clear();
  forget_spilled_pages();
  if (!admit) spares_->trim(LARGE_FLUSH_BYTES / 4);
  return sync_in_background ? storage_.start_sync() : storage_.sync_data();
}

Status CachedFile::resize(uint64_t new_length) {
  KELB_TRY(uint64_t current, storage_.len());
  if (new_length < current) {
    for (size_t idx = 0; idx < SHARDS; ++idx) {
      WriteShard& ws = *write_shards_[idx];
      std::lock_guard lock(ws.mutex);
      ReadShard& rs = read_shards_[idx];
      std::unique_lock rlock(rs.lock);
      uint64_t w = ws.cache.remove_if([&](uint64_t offset, const auto& entry) {
        if (offset + entry.length <= new_length) return false;
        if (entry.value == nullptr) invariant_failed("Cannot shrink with writable pages outstanding");
        return true;
      });
      write_bytes_.fetch_sub(w);
      uint64_t r = rs.cache.remove_if(
          [&](uint64_t offset, const auto& entry) { return offset + entry.length > new_length; });
      read_bytes_.fetch_sub(r);
    }
  }
  return storage_.set_len(new_length);
}

void CachedFile::invalidate_page(uint64_t offset, uint64_t /*length*/) {
  ReadShard& rs = read_shards_[shard_of(offset)];
  // A freed page usually has no copy here: a shared look first keeps a commit that frees
  // thousands of pages from taking the shard from its readers for each of them. Only the writer
  // frees, so no copy of the page can come in between; the remove below finds none if one left.
  {
    std::shared_lock shared(rs.lock);
    if (rs.cache.peek(offset) == nullptr) return;
  }
  std::unique_lock lock(rs.lock);
  if (auto removed = rs.cache.remove(offset)) {
    // Whatever its length, the cached run at this offset is no longer valid.
    read_bytes_.fetch_sub(removed->second);
  }
}

void CachedFile::cancel_buffered_write(uint64_t offset) {
  KELB_ASSERT(page_size_ != 0 && offset % page_size_ == 0);
  WriteShard& ws = *write_shards_[shard_of(offset)];
  std::lock_guard lock(ws.mutex);
  if (const auto* entry = ws.cache.peek(offset)) {
    KELB_ASSERT(entry->value != nullptr);
    auto removed = ws.cache.remove(offset);
    write_bytes_.fetch_sub(removed->second);
  }
}

void CachedFile::invalidate_all() {
  for (size_t idx = 0; idx < SHARDS; ++idx) {
    ReadShard& rs = read_shards_[idx];
    std::unique_lock lock(rs.lock);
    read_bytes_.fetch_sub(rs.cache.clear());
  }
}

void CachedFile::discard_write_buffer() {
  committed_buffered_.store(false, std::memory_order_release);
  forget_spilled_pages();
  for (size_t idx = 0; idx < SHARDS; ++idx) {
    WriteShard& ws = *write_shards_[idx];
    std::lock_guard lock(ws.mutex);
    ws.cache.for_each([](uint64_t, const auto& entry) { KELB_ASSERT(entry.value != nullptr); });
    write_bytes_.fetch_sub(ws.cache.clear());
  }
}

void CachedFile::invalidate_if_changed(uint64_t transaction_id) {
  std::lock_guard lock(cached_transaction_mutex_);
  if (!cached_transaction_ || *cached_transaction_ != transaction_id) {
    invalidate_all();
    cached_transaction_ = transaction_id;
  }
}

void CachedFile::set_cached_transaction(uint64_t transaction_id) {
  std::lock_guard lock(cached_transaction_mutex_);
  cached_transaction_ = transaction_id;
}

}  // namespace kelb
