// An in-memory stand-in for the allocator_state table that behaves, as far as the page store can
// tell, like a copy-on-write B-tree: every insert that creates or replaces a record moves it to
// a newly allocated page and frees the page it had, through callbacks that reach the real
// allocators. So writing the state changes the state, as it does with the real table. In-place
// overwrites must not allocate: a callback reached during one is recorded as a fault.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <vector>

#include "kelb/tree_store/page_store/allocator_state.hpp"

namespace kelb::test {

class AllocatorStateStandIn : public MutableAllocatorStateTree {
 public:
  using Allocate = std::function<Result<PageNumber>(uint64_t bytes)>;
  using Free = std::function<void(PageNumber)>;

  AllocatorStateStandIn(Allocate allocate, Free free) : allocate_(std::move(allocate)), free_(std::move(free)) {}

  Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) override {
    ++reads_;
    if (fail_reads_) return std::unexpected(StorageError::corrupted("injected read failure"));
    auto it = records_.find(key);
    if (it == records_.end()) return std::optional<std::vector<uint8_t>>();
    return std::optional<std::vector<uint8_t>>(it->second.value);
  }

  Result<std::unique_ptr<AllocatorStateCursor>> scan() override {
    if (fail_reads_) return std::unexpected(StorageError::corrupted("injected read failure"));
    auto cursor = std::make_unique<Cursor>();
    for (const auto& [key, record] : records_) {
      auto bytes = key.to_bytes();
      cursor->entries.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), record.value});
    }
    for (const auto& raw : raw_entries_) cursor->entries.push_back(raw);
    std::stable_sort(cursor->entries.begin(), cursor->entries.end(), [](const auto& a, const auto& b) {
      return compare_allocator_state_keys(a.key, b.key) < 0;
    });
    return std::unique_ptr<AllocatorStateCursor>(std::move(cursor));
  }

  Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    if (in_place_) faults_.push_back("insert during an in-place overwrite");
    auto page = allocate_(value.size());
    if (!page) return std::unexpected(page.error());
    auto it = records_.find(key);
    if (it != records_.end()) {
      free_(it->second.page);
      it->second = Record{std::vector<uint8_t>(value.begin(), value.end()), *page};
    } else {
      records_.emplace(key, Record{std::vector<uint8_t>(value.begin(), value.end()), *page});
    }
    ++inserts_;
    return {};
  }

  Status insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) override {
    in_place_ = true;
    auto it = records_.find(key);
    if (it == records_.end()) faults_.push_back("in-place overwrite of a missing key");
    else if (value.size() > it->second.value.size()) faults_.push_back("in-place overwrite grows a value");
    else it->second.value.assign(value.begin(), value.end());
    in_place_ = false;
    ++in_place_writes_;
    return {};
  }

  // Empties the table, freeing every page it holds.
  void clear() {
    for (auto& [key, record] : records_) free_(record.page);
    records_.clear();
  }

  // Pages the table holds, in key order.
  std::vector<PageNumber> pages() const {
    std::vector<PageNumber> out;
    for (const auto& [key, record] : records_) out.push_back(record.page);
    return out;
  }

  // Test hooks: raw entries that the typed API cannot make, a value edited behind the page
  // store's back, and read failures.
  void add_raw_entry(std::vector<uint8_t> key, std::vector<uint8_t> value) {
    raw_entries_.push_back({std::move(key), std::move(value)});
  }
  std::vector<uint8_t>* value_of(const AllocatorStateKey& key) {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second.value;
  }
  void erase(const AllocatorStateKey& key) {
    auto it = records_.find(key);
    if (it == records_.end()) return;
    free_(it->second.page);
    records_.erase(it);
  }
  void fail_reads(bool on) { fail_reads_ = on; }

  const std::vector<std::string>& faults() const { return faults_; }
  int inserts() const { return inserts_; }
  int in_place_writes() const { return in_place_writes_; }

 private:
  struct Record {
    std::vector<uint8_t> value;
    PageNumber page;
  };
  struct Cursor : AllocatorStateCursor {
    std::vector<AllocatorStateEntry> entries;
    size_t next_at = 0;
    Result<std::optional<AllocatorStateEntry>> next() override {
      if (next_at == entries.size()) return std::optional<AllocatorStateEntry>();
      return std::optional<AllocatorStateEntry>(entries[next_at++]);
    }
  };

  Allocate allocate_;
  Free free_;
  std::map<AllocatorStateKey, Record> records_;
  std::vector<AllocatorStateEntry> raw_entries_;
  std::vector<std::string> faults_;
  bool in_place_ = false;
  bool fail_reads_ = false;
  int reads_ = 0;
  int inserts_ = 0;
  int in_place_writes_ = 0;
};

}  // namespace kelb::test
