// An in-memory page store for the tree tests: any power-of-two page size, zero-filled
// reference-counted page memory, freed page numbers reused last-in-first-out (so a page the
// tree wrongly still names is soon another page), and fault injection on the Nth allocation or
// fetch. `commit` turns the transaction's pages into committed ones and frees the pages the
// transaction released.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <xxhash.h>

#include "kelb/tree_store/page_source.hpp"

namespace kelb::testing {

using PageSet = std::set<PageNumber>;

class MemoryPageStore : public PageSource {
 public:
  explicit MemoryPageStore(uint32_t page_size) : page_size_(page_size) {}

  uint32_t page_size() const override { return page_size_; }

  Result<ReadOnlyPage> get_page(PageNumber number, uint8_t) override {
    if (auto fault = count_fetch()) return std::unexpected(*fault);
    auto it = pages_.find(number);
    if (it == pages_.end()) {
      return std::unexpected(StorageError::corrupted("no such page " + number.to_string()));
    }
    auto& buffer = it->second;
    return ReadOnlyPage(number, std::shared_ptr<const uint8_t>(buffer, buffer->data()),
                        buffer->size());
  }

  Result<MutablePage> get_page_mut(PageNumber number) override {
    if (auto fault = count_fetch()) return std::unexpected(*fault);
    auto it = pages_.find(number);
    if (it == pages_.end() || !uncommitted_.contains(number)) {
      return std::unexpected(StorageError::corrupted("page not writable " + number.to_string()));
    }
    ++writable_fetches_;
    auto& buffer = it->second;
    return MutablePage(number, std::shared_ptr<uint8_t>(buffer, buffer->data()), buffer->size(), 1);
  }

  Result<MutablePage> allocate(uint64_t bytes) override {
    ++allocations_;
    if (fail_allocation_at_ && allocations_ == fail_allocation_at_) {
      return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, "injected allocation failure")));
    }
    uint8_t order = 0;
    while ((uint64_t(page_size_) << order) < bytes) ++order;
    if (order > 20) return std::unexpected(StorageError::io(IoError::custom(IoErrorKind::Other, "allocation too large")));
    PageNumber number;
    auto& free_list = free_[order];
    if (!free_list.empty()) {
      number = free_list.back();
      free_list.pop_back();
    } else {
      number = PageNumber{0, next_index_[order]++, order};
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>(uint64_t(page_size_) << order, 0);
    pages_[number] = buffer;
    uncommitted_.insert(number);
    allocated_in_transaction_.insert(number);
    return MutablePage(number, std::shared_ptr<uint8_t>(buffer, buffer->data()), buffer->size(), 1);
  }

  bool uncommitted(PageNumber number) const override { return uncommitted_.contains(number); }
  // Off unless `set_lists_uncommitted`: the trees then ask page by page, as of a source that
  // cannot list its pages.
  bool list_uncommitted(std::vector<PageNumber>& out, size_t at_most) const override {
    if (!lists_uncommitted_) return false;
    ++listings_asked_;
    if (uncommitted_.size() > at_most) return false;
    out.insert(out.end(), uncommitted_.begin(), uncommitted_.end());
    ++listings_given_;
    return true;
  }
  void set_lists_uncommitted(bool on) { lists_uncommitted_ = on; }
  uint64_t listings_asked() const { return listings_asked_; }
  uint64_t listings_given() const { return listings_given_; }

  void free(PageNumber number) override {
    if (!uncommitted_.erase(number)) {
      bad_frees_.push_back(number);
      return;
    }
    pages_.erase(number);
    free_[number.page_order].push_back(number);
    ++frees_;
  }

  // Ends the transaction: its pages become committed; the committed pages it stopped using
  // go back to the free lists.
  void commit(const std::vector<PageNumber>& freed) {
    uncommitted_.clear();
    allocated_in_transaction_.clear();
    for (PageNumber p : freed) {
      if (!pages_.erase(p)) bad_frees_.push_back(p);
      free_[p.page_order].push_back(p);
    }
  }
  // Drops the transaction: every page it allocated goes back.
  void rollback() {
    for (PageNumber p : PageSet(uncommitted_)) free(p);
    allocated_in_transaction_.clear();
  }

  // Hash of the whole memory of every committed page.
  std::map<PageNumber, uint64_t> committed_hashes() const {
    std::map<PageNumber, uint64_t> out;
    for (auto& [number, buffer] : pages_) {
      if (!uncommitted_.contains(number)) out[number] = XXH3_64bits(buffer->data(), buffer->size());
    }
    return out;
  }

  bool exists(PageNumber number) const { return pages_.contains(number); }
  std::span<uint8_t> raw(PageNumber number) { return *pages_.at(number); }
  size_t page_count() const { return pages_.size(); }
  const PageSet& uncommitted_pages() const { return uncommitted_; }
  // Pages freed twice, or freed while not allocated: must stay empty.
  const std::vector<PageNumber>& bad_frees() const { return bad_frees_; }

  uint64_t allocations() const { return allocations_; }
  uint64_t fetches() const { return fetches_; }
  uint64_t writable_fetches() const { return writable_fetches_; }
  // Pages of the transaction given back so far (never reset).
  uint64_t frees() const { return frees_; }
  void fail_allocation_at(uint64_t nth) { fail_allocation_at_ = nth; }
  void fail_fetch_at(uint64_t nth) { fail_fetch_at_ = nth; }
  void reset_counters() {
    allocations_ = fetches_ = writable_fetches_ = 0;
    fail_allocation_at_ = fail_fetch_at_ = 0;
  }

 private:
  std::optional<StorageError> count_fetch() {
    ++fetches_;
    if (fail_fetch_at_ && fetches_ == fail_fetch_at_) {
      return StorageError::io(IoError::custom(IoErrorKind::Other, "injected read failure"));
    }
    return std::nullopt;
  }

  uint32_t page_size_;
  std::map<PageNumber, std::shared_ptr<std::vector<uint8_t>>> pages_;
  PageSet uncommitted_;
  PageSet allocated_in_transaction_;
  std::map<uint8_t, std::vector<PageNumber>> free_;
  std::map<uint8_t, uint32_t> next_index_;
  std::vector<PageNumber> bad_frees_;
  uint64_t allocations_ = 0, fetches_ = 0, writable_fetches_ = 0, frees_ = 0;
  uint64_t fail_allocation_at_ = 0, fail_fetch_at_ = 0;
  bool lists_uncommitted_ = false;
  mutable uint64_t listings_asked_ = 0, listings_given_ = 0;
};

}  // namespace kelb::testing
