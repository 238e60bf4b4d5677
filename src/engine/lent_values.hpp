// LentValues: values one caller at a time works with, kept between the calls that borrow them.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace trelm {

// Values one caller at a time works with, lent out and given back, so that a later call needing
// the same one takes it instead of building it again. Lending each to one caller at a time keeps
// callers from taking turns at its locks. At most `capacity` are kept between calls: one given
// back beyond that pushes out the one given back longest ago, and at capacity 0 nothing is taken
// and everything kept is let go.
template <class V>
class LentValues {
 public:
  explicit LentValues(std::size_t capacity) : capacity_(capacity) {}

  // A value kept under `key`, now the caller's alone, or null.
  std::shared_ptr<V> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->first != key) continue;
      std::shared_ptr<V> value = std::move(it->second);
      values_.erase(std::next(it).base());
      return value;
    }
    return nullptr;
  }
  void give_back(std::string key, std::shared_ptr<V> value) {
    std::shared_ptr<V> dropped;  // let go outside the lock
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) {
      dropped = std::move(value);
      return;
    }
    if (values_.size() >= capacity_) {
      dropped = std::move(values_.front().second);
      values_.erase(values_.begin());
    }
    values_.emplace_back(std::move(key), std::move(value));
  }
  void set_capacity(std::size_t capacity) {
    std::vector<std::pair<std::string, std::shared_ptr<V>>> dropped;
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
    const std::size_t over = values_.size() > capacity ? values_.size() - capacity : 0;
    dropped.assign(std::make_move_iterator(values_.begin()),
                   std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(over)));
    values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(over));
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<std::pair<std::string, std::shared_ptr<V>>> values_;  // given back longest ago first
};

}  // namespace trelm
