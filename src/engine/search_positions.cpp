/*
 * Entries sit in a list ordered by recency, guarded by one mutex: a successful find and every
 * remember put their entry at the front, so the size limits can be applied by position. Find
 * returns a copy, so later calls cannot disturb a caller's result.
 */
#include "engine/search_positions.hpp"

#include <utility>

namespace trelm {

std::optional<SearchPosition> SearchPositions::find(std::string_view key, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  auto best = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    // With positions kept at 50 and 100 matches, offset 120 gives 100 and offset 20 gives none.
    if (it->key != key || it->position.seen > offset) continue;
    if (best == kept_.end() || it->position.seen > best->position.seen) best = it;
  }
  if (best == kept_.end()) return std::nullopt;
  kept_.splice(kept_.begin(), kept_, best);
  ++hits_;
  return best->position;
}

void SearchPositions::remember(std::string key, SearchPosition position) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key == key && it->position.seen == position.seen) {
      kept_.erase(it);
      break;
    }
  }
  kept_.push_front(Kept{std::move(key), std::move(position)});
  if (kept_.size() > CAPACITY) kept_.pop_back();
  std::size_t ahead = 0;
  for (Kept& kept : kept_) {
    if (!kept.position.ahead) continue;
    ahead += kept.position.ahead->bytes;
    // The dropped read-ahead is uncounted again, so a smaller one further back may still fit: 10,
    // 8 and 5 MiB leave 10 and 5.
    if (ahead > MAX_READ_AHEAD_BYTES) {
      ahead -= kept.position.ahead->bytes;
      kept.position.ahead.reset();
    }
  }
}

std::uint64_t SearchPositions::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::size_t SearchPositions::read_ahead_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const Kept& kept : kept_) bytes += kept.position.ahead ? kept.position.ahead->bytes : 0;
  return bytes;
}

void SearchPositions::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
}

}  // namespace trelm
