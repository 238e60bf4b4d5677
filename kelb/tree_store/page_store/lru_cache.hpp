// One shard of the page caches: a map from file offset to a value with its byte length, ordered
// for eviction by a ring of insertions with a second chance for entries read since (an accessed
// flag that readers holding only a shared lock may set). Not synchronised itself: each shard
// sits under its owner's lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelb {

// Offset to entry, by linear probing over a power-of-two table of at most half load: a look-up
// is one probe into a flat array, where a node-based map first follows a bucket and the node
// before the one it wants. The entries live elsewhere and must not move while indexed.
template <class E>
class OffsetIndex {
 public:
  E* find(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key, mask);; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.key == key) return slot.entry;
    }
  }
  // `key` must not be present.
  void put(uint64_t key, E* entry) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(key, entry);
    ++count_;
  }
  void erase(uint64_t key) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t hole = home(key, mask);
    for (;; hole = (hole + 1) & mask) {
      if (slots_[hole].entry == nullptr) return;
      if (slots_[hole].key == key) break;
    }
    --count_;
    // Backward shift: later slots of the run whose home is not in (hole, j] move into the hole,
    // so that no look-up meets an empty slot before its key.
    for (size_t j = (hole + 1) & mask; slots_[j].entry != nullptr; j = (j + 1) & mask) {
      const size_t h = home(slots_[j].key, mask);
      const bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }
  void clear() {
    slots_.clear();
    count_ = 0;
  }
  size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t key = 0;
    E* entry = nullptr;
  };
  // Offsets are multiples of the page size: the high half of a multiplicative hash mixes them.
  static size_t home(uint64_t key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  void place(uint64_t key, E* entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = home(key, mask);
    while (slots_[i].entry != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{key, entry};
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(16, slots_.size() * 2)));
    for (const Slot& slot : old) {
      if (slot.entry != nullptr) place(slot.key, slot.entry);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

template <class V>
class LruCache {
 public:
  struct Entry {
    V value;
    uint64_t length;
    mutable std::atomic<uint8_t> accessed;
    uint32_t generation;

    Entry(V v, uint64_t len, uint32_t gen) : value(std::move(v)), length(len), accessed(0), generation(gen) {}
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
  };

  // Adds or replaces. On replacement the accessed flag is cleared, the ring position kept, and
  // the old value and length are given back.
  std::optional<std::pair<V, uint64_t>> insert(uint64_t offset, V value, uint64_t length) {
    if (Entry* e = index_.find(offset)) {
      std::pair<V, uint64_t> old{std::move(e->value), e->length};
      e->value = std::move(value);
      e->length = length;
      e->accessed.store(0, std::memory_order_relaxed);
      return old;
    }
    uint32_t gen = next_generation_++;
    auto [it, inserted] = map_.try_emplace(offset, std::move(value), length, gen);
    index_.put(offset, &it->second);
    ring_.emplace_back(offset, gen);
    return std::nullopt;
  }

  // The entry with its accessed flag set, or null. Safe under a shared lock (no map change).
  const Entry* lookup(uint64_t offset) const {
    const Entry* e = index_.find(offset);
    if (e != nullptr) e->touch();
    return e;
  }
  Entry* lookup_mut(uint64_t offset) {
    Entry* e = index_.find(offset);
    if (e != nullptr) e->touch();
    return e;
  }
  // The entry without touching it.
  const Entry* peek(uint64_t offset) const { return index_.find(offset); }

  std::optional<std::pair<V, uint64_t>> remove(uint64_t offset) {
    auto it = map_.find(offset);
    if (it == map_.end()) return std::nullopt;
    std::pair<V, uint64_t> out{std::move(it->second.value), it->second.length};
    index_.erase(offset);
    map_.erase(it);
    // Keep the ring within about twice the entries: recycle up to two front pairs.
    for (int i = 0; i < 2 && ring_.size() > 2 * map_.size() && !ring_.empty(); ++i) {
      auto front = ring_.front();
      ring_.pop_front();
      if (auto* e = live(front)) {
        e->accessed.store(0, std::memory_order_relaxed);
        ring_.push_back(front);
      }
    }
    return out;
  }

  // Removes and gives the least recently used entry: entries read since they last came to the
  // front get one more round (their flag is cleared and they move to the back).
  std::optional<Removed> pop_lowest_priority() {
    while (!ring_.empty()) {
      if (map_.empty()) {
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
      auto it = map_.find(front.first);
      Removed out{front.first, std::move(it->second.value), it->second.length};
      index_.erase(front.first);
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t ring_size() const { return ring_.size(); }

  template <class F>
  void for_each(F&& f) {
    for (auto& [offset, entry] : map_) f(offset, entry);
  }
  // Removes every entry for which pred(offset, entry) holds; gives the sum of their lengths.
  template <class P>
  uint64_t remove_if(P&& pred) {
    uint64_t removed = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first, it->second)) {
        removed += it->second.length;
        index_.erase(it->first);
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    if (map_.empty()) ring_.clear();
    return removed;
  }
  // Empties the shard; gives the sum of the lengths removed.
  uint64_t clear() {
    uint64_t total = 0;
    for (auto& [offset, entry] : map_) total += entry.length;
    index_.clear();
    map_.clear();
    ring_.clear();
    return total;
  }

 private:
  Entry* live(const std::pair<uint64_t, uint32_t>& p) {
    Entry* e = index_.find(p.first);
    if (e == nullptr || e->generation != p.second) return nullptr;
    return e;
  }

  // The entries (their addresses stay fixed while they are present) and the index over them.
  std::unordered_map<uint64_t, Entry> map_;
  OffsetIndex<Entry> index_;
  std::deque<std::pair<uint64_t, uint32_t>> ring_;
  uint32_t next_generation_ = 0;
};

}  // namespace kelb
