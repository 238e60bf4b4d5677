// One shard of the page caches: a table from file offset to a value with its byte length, ordered
// for eviction by a ring of insertions with a second chance for entries read since (an accessed
// flag that readers holding only a shared lock may set). Not synchronised itself: each shard
// sits under its owner's lock, except for prefetch, which reads only the copy of the table's
// place and size that publish_table keeps in atomics.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kelb/tree_store/page_store/table_memory.hpp"

namespace kelb {

// One shard's entries live in the slots of a power-of-two table, found by linear probing at
// most half full: a look-up that hits finds the value, its length and its accessed flag in the
// one slot it probes, where a node-based map first follows a bucket, then a node, and an index
// over nodes still reaches the node after its slot. Entries move when others are removed or the
// table grows, so a pointer to one is good only until the next change of the shard. A large
// table lies on huge pages (see `TableAllocator`): a look-up then rarely misses the translation
// of the slot's address on top of the slot's line.
template <class V>
class LruCache {
 public:
  struct Entry {
    V value{};
    uint64_t length = 0;
    uint32_t generation = 0;
    mutable std::atomic<uint8_t> accessed{0};
    // The owner's own mark, in the slot's padding: the write buffer sets it on a page taken for
    // changing again after it entered (see `CachedFile::REWRITE_KEEP_ONCE_DIVISOR`). Kept when
    // the entry moves; a new entry starts without it.
    bool marked = false;

    Entry() = default;
    Entry(V v, uint64_t len, uint32_t gen) : value(std::move(v)), length(len), generation(gen) {}
    // Moved only while the shard is held exclusively (no reader sets a flag meanwhile).
    Entry(Entry&& o) noexcept
        : value(std::move(o.value)),
          length(o.length),
          generation(o.generation),
          accessed(o.accessed.load(std::memory_order_relaxed)),
          marked(o.marked) {}
    Entry& operator=(Entry&& o) noexcept {
      value = std::move(o.value);
      length = o.length;
      generation = o.generation;
      accessed.store(o.accessed.load(std::memory_order_relaxed), std::memory_order_relaxed);
      marked = o.marked;
      return *this;
    }
    // Read first: readers on many threads then leave a set flag's cache line shared instead
    // of each writing it.
    void touch() const {
      if (accessed.load(std::memory_order_relaxed) == 0) accessed.store(1, std::memory_order_relaxed);
    }
  };

  struct Removed {
    uint64_t offset;
    V value;
    uint64_t length;
    bool marked = false;  // the owner's mark, for an owner that puts the entry back
  };

  // The one offset no entry may have: it marks an empty slot. File offsets of pages never reach it.
  static constexpr uint64_t NO_OFFSET = ~uint64_t{0};

  // Adds or replaces. On replacement the accessed flag and the mark are cleared, the ring
  // position kept, and the old value and length are given back.
  std::optional<std::pair<V, uint64_t>> insert(uint64_t offset, V value, uint64_t length) {
    if (Entry* e = find(offset)) {
      std::pair<V, uint64_t> old{std::move(e->value), e->length};
      e->value = std::move(value);
      e->length = length;
      e->accessed.store(0, std::memory_order_relaxed);
      e->marked = false;
      return old;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint32_t gen = next_generation_++;
    place(offset, Entry(std::move(value), length, gen));
    ++count_;
    ring_.emplace_back(offset, gen);
    return std::nullopt;
  }

  // The entry with its accessed flag set, or null. Safe under a shared lock (no table change).
  const Entry* lookup(uint64_t offset) const {
    const Entry* e = find(offset);
    if (e != nullptr) e->touch();
    return e;
  }
  Entry* lookup_mut(uint64_t offset) {
    Entry* e = find(offset);
    if (e != nullptr) e->touch();
    return e;
  }
  // The entry without touching it.
  const Entry* peek(uint64_t offset) const { return find(offset); }
  Entry* peek_mut(uint64_t offset) { return find(offset); }
  // Starts loading the slot where a look-up of `offset` begins, for a caller that will look it
  // up soon. Safe without the shard's lock: it reads only a copy of the table's place and size
  // kept for it, and a prefetch of an address that a change of the table made stale loads a
  // line and nothing else. The place and size are read apart, so they may come from two tables:
  // the address is worked out as a number, never as a pointer into a table that may be gone.
  // Changes nothing.
  void prefetch(uint64_t offset) const {
    const uintptr_t slots = prefetch_slots_.load(std::memory_order_relaxed);
    const size_t mask = prefetch_mask_.load(std::memory_order_relaxed);
    if (slots != 0) __builtin_prefetch(reinterpret_cast<const void*>(slots + home(offset, mask) * sizeof(Slot)));
  }

  std::optional<std::pair<V, uint64_t>> remove(uint64_t offset) {
    auto taken = take(offset);
    if (!taken) return std::nullopt;
    // Keep the ring within about twice the entries: recycle up to two front pairs.
    for (int i = 0; i < 2 && ring_.size() > 2 * count_ && !ring_.empty(); ++i) {
      auto front = ring_.front();
      ring_.pop_front();
      if (auto* e = live(front)) {
        e->accessed.store(0, std::memory_order_relaxed);
        ring_.push_back(front);
      }
    }
    return std::pair<V, uint64_t>{std::move(taken->value), taken->length};
  }

  // Removes and gives the least recently used entry: entries read since they last came to the
  // front get one more round (their flag is cleared and they move to the back).
  std::optional<Removed> pop_lowest_priority() {
    while (!ring_.empty()) {
      if (count_ == 0) {
        ring_.clear();
        return std::nullopt;
      }
      auto front = ring_.front();
      ring_.pop_front();
      Entry* e = live(front);
      if (e == nullptr) continue;
      if (e->accessed.load(std::memory_order_relaxed) != 0) {
        e->accessed.store(0, std::memory_order_relaxed);
        ring_.push_back(front);
        continue;
      }
      auto taken = take(front.first);
      return Removed{front.first, std::move(taken->value), taken->length, taken->marked};
    }
    return std::nullopt;
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t ring_size() const { return ring_.size(); }

  // f(offset, entry) for every entry; f must not add or remove entries.
  template <class F>
  void for_each(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.key != NO_OFFSET) f(slot.key, slot.entry);
    }
  }
  // Removes every entry for which pred(offset, entry) holds; gives the sum of their lengths.
  template <class P>
  uint64_t remove_if(P&& pred) {
    // Chosen first, removed after: a removal shifts later slots back, which a walk over the
    // table would then skip.
    std::vector<uint64_t> doomed;
    for (const Slot& slot : slots_) {
      if (slot.key != NO_OFFSET && pred(slot.key, std::as_const(slot.entry))) doomed.push_back(slot.key);
    }
    uint64_t removed = 0;
    for (uint64_t offset : doomed) removed += take(offset)->length;
    if (count_ == 0) ring_.clear();
    return removed;
  }
  // Empties the shard; gives the sum of the lengths removed.
  uint64_t clear() {
    uint64_t total = 0;
    for (const Slot& slot : slots_) {
      if (slot.key != NO_OFFSET) total += slot.entry.length;
    }
    slots_.clear();
    publish_table();
    count_ = 0;
    ring_.clear();
    return total;
  }

 private:
  struct Slot {
    uint64_t key = NO_OFFSET;
    Entry entry;
  };

  // Offsets are multiples of the page size: the high half of a multiplicative hash mixes them.
  static size_t home(uint64_t key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  Entry* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.key == key) return const_cast<Entry*>(&slot.entry);
      if (slot.key == NO_OFFSET) return nullptr;
    }
  }
  void place(uint64_t key, Entry&& entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = home(key, mask);
    while (slots_[i].key != NO_OFFSET) i = (i + 1) & mask;
    slots_[i].key = key;
    slots_[i].entry = std::move(entry);
  }
  void grow() {
    Table old = std::exchange(slots_, Table(std::max<size_t>(16, slots_.size() * 2)));
    for (Slot& slot : old) {
      if (slot.key != NO_OFFSET) place(slot.key, std::move(slot.entry));
    }
    publish_table();
  }
  void publish_table() {
    prefetch_mask_.store(slots_.empty() ? 0 : slots_.size() - 1, std::memory_order_relaxed);
    prefetch_slots_.store(slots_.empty() ? 0 : reinterpret_cast<uintptr_t>(slots_.data()), std::memory_order_relaxed);
  }
  // Takes the entry out of the table (not out of the ring: its pair there goes stale).
  std::optional<Entry> take(uint64_t key) {
    if (slots_.empty()) return std::nullopt;
    const size_t mask = slots_.size() - 1;
    size_t hole = home(key, mask);
    for (;; hole = (hole + 1) & mask) {
      if (slots_[hole].key == NO_OFFSET) return std::nullopt;
      if (slots_[hole].key == key) break;
    }
    std::optional<Entry> out(std::move(slots_[hole].entry));
    --count_;
    // Backward shift: later slots of the run whose home is not in (hole, j] move into the hole,
    // so that no look-up meets an empty slot before its key.
    for (size_t j = (hole + 1) & mask; slots_[j].key != NO_OFFSET; j = (j + 1) & mask) {
      const size_t h = home(slots_[j].key, mask);
      const bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (!stays) {
        slots_[hole].key = slots_[j].key;
        slots_[hole].entry = std::move(slots_[j].entry);
        hole = j;
      }
    }
    slots_[hole].key = NO_OFFSET;
    slots_[hole].entry = Entry();
    return out;
  }
  Entry* live(const std::pair<uint64_t, uint32_t>& p) {
    Entry* e = find(p.first);
    if (e == nullptr || e->generation != p.second) return nullptr;
    return e;
  }

  using Table = std::vector<Slot, TableAllocator<Slot>>;
  Table slots_;
  // The table's place and mask for `prefetch`, which reads them without the shard's lock.
  std::atomic<uintptr_t> prefetch_slots_{0};
  std::atomic<size_t> prefetch_mask_{0};
  size_t count_ = 0;
  std::deque<std::pair<uint64_t, uint32_t>> ring_;
  uint32_t next_generation_ = 0;
};

}  // namespace kelb
