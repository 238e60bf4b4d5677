// One shard of the page caches: a map from file offset to a value with its byte length, ordered
// for eviction by a ring of insertions with a second chance for entries read since (an accessed
// flag that readers holding only a shared lock may set). Not synchronised itself: each shard
// sits under its owner's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelb {

template <class V>
class LruCache {
 public:
  struct Entry {
    V value;
    uint64_t length;
    mutable std::atomic<uint8_t> accessed;
    uint32_t generation;

    Entry(V v, uint64_t len, uint32_t gen) : value(std::move(v)), length(len), accessed(0), generation(gen) {}
    void touch() const { accessed.store(1, std::memory_order_relaxed); }
  };

  struct Removed {
    uint64_t offset;
    V value;
    uint64_t length;
  };

  // Adds or replaces. On replacement the accessed flag is cleared, the ring position kept, and
  // the old value and length are given back.
  std::optional<std::pair<V, uint64_t>> insert(uint64_t offset, V value, uint64_t length) {
    auto it = map_.find(offset);
    if (it != map_.end()) {
      std::pair<V, uint64_t> old{std::move(it->second.value), it->second.length};
      it->second.value = std::move(value);
      it->second.length = length;
      it->second.accessed.store(0, std::memory_order_relaxed);
      return old;
    }
    uint32_t gen = next_generation_++;
    map_.try_emplace(offset, std::move(value), length, gen);
    ring_.emplace_back(offset, gen);
    return std::nullopt;
  }

  // The entry with its accessed flag set, or null. Safe under a shared lock (no map change).
  const Entry* lookup(uint64_t offset) const {
    auto it = map_.find(offset);
    if (it == map_.end()) return nullptr;
    it->second.touch();
    return &it->second;
  }
  Entry* lookup_mut(uint64_t offset) {
    auto it = map_.find(offset);
    if (it == map_.end()) return nullptr;
    it->second.touch();
    return &it->second;
  }
  // The entry without touching it.
  const Entry* peek(uint64_t offset) const {
    auto it = map_.find(offset);
    return it == map_.end() ? nullptr : &it->second;
  }

  std::optional<std::pair<V, uint64_t>> remove(uint64_t offset) {
    auto it = map_.find(offset);
    if (it == map_.end()) return std::nullopt;
    std::pair<V, uint64_t> out{std::move(it->second.value), it->second.length};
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
    map_.clear();
    ring_.clear();
    return total;
  }

 private:
  Entry* live(const std::pair<uint64_t, uint32_t>& p) {
    auto it = map_.find(p.first);
    if (it == map_.end() || it->second.generation != p.second) return nullptr;
    return &it->second;
  }

  std::unordered_map<uint64_t, Entry> map_;
  std::deque<std::pair<uint64_t, uint32_t>> ring_;
  uint32_t next_generation_ = 0;
};

}  // namespace kelb
