// A committed tree and a batch of changes over it, run again and again with a storage failure at
// each of the batch's page allocations (or page fetches) in turn, for the tree fault tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/btree_fixture.hpp"

namespace kelb::testing {

inline std::string key_of(int i) { return fmt::format("key{:05}", i); }

// One to four bytes of a page of a tree changed at random, within the bytes its content uses
// (which the checksum covers), and what the page held before.
struct DamagedPage {
  PageNumber page;
  std::span<uint8_t> bytes;
  std::vector<uint8_t> saved;
  size_t used = 0;

  bool changed() const { return !std::equal(saved.begin(), saved.begin() + used, bytes.begin()); }
  void restore() { std::copy(saved.begin(), saved.end(), bytes.begin()); }
};

// Damages a page of `pages` (the pages of one tree in `store`) picked by `rng`: a byte set at
// random, a bit flipped, a byte set to 0xFF, or a child pointer aimed at a page of the tree
// (maybe the page itself); half of the changes fall in the first 48 bytes, where the headers are.
inline DamagedPage damage_random_page(MemoryPageStore& store, const std::vector<PageNumber>& pages,
                                      std::mt19937& rng) {
  PageNumber victim = pages[rng() % pages.size()];
  auto bytes = store.raw(victim);
  DamagedPage damaged{victim, bytes, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  damaged.used = bytes[0] == LEAF_PAGE ? *LeafPageView::make(bytes, TreeWidths{})->total_length()
                                       : *BranchPageView::make(bytes, std::nullopt)->total_length();
  const size_t used = damaged.used;
  int changes = 1 + int(rng() % 4);
  for (int c = 0; c < changes; ++c) {
    size_t at = rng() % 2 ? rng() % std::min<size_t>(48, used) : rng() % used;
    switch (rng() % 4) {
      case 0: bytes[at] = uint8_t(rng()); break;
      case 1: bytes[at] ^= uint8_t(1u << (rng() % 8)); break;
      case 2: bytes[at] = 0xFF; break;
      default: {
        PageNumber target = rng() % 2 ? victim : pages[rng() % pages.size()];
        size_t slot = rng() % (used / 8) * 8;
        store_u64(bytes.data() + slot, target.to_packed());
      }
    }
  }
  return damaged;
}

// A tree of `entries` entries committed over small pages, and the hashes of its pages, so that a
// failed batch can be shown to have left the committed pages alone.
struct CommittedTreeScenario {
  template <class Fill>
  CommittedTreeScenario(size_t entries, Fill fill) : bed(256), entries(entries) {
    fill(bed);
    committed = bed.commit();
    hashes = bed.store->committed_hashes();
  }

  // Runs `operation(i)` for every i below `count`; answers the index of the operation that failed
  // (it must fail with an I/O error), if one did. Before each operation the root record goes to
  // `root_before_failure` and the count of pages freed so far to `frees_before_failure`.
  template <class Operation>
  std::optional<int> run_batch(int count, Operation operation, std::optional<BtreeHeader>& root_before_failure) {
    for (int i = 0; i < count; ++i) {
      root_before_failure = bed.tree->root();
      frees_before_failure = bed.store->frees();
      auto r = operation(i);
      if (!r) {
        EXPECT_TRUE(r.error().template is<StorageError::Io>()) << r.error().to_string();
        return i;
      }
    }
    return std::nullopt;
  }

  void expect_committed_intact() {
    EXPECT_EQ(bed.store->committed_hashes(), hashes);
    EXPECT_TRUE(bed.store->bad_frees().empty());
    bed.rollback(committed);
    auto checked = bed.check(true);
    EXPECT_TRUE(checked.ok()) << checked.report();
    EXPECT_EQ(checked.entries.size(), entries);
    EXPECT_EQ(checked.pages.size(), bed.store->page_count());
  }

  TreeBed bed;
  size_t entries;
  std::optional<BtreeHeader> committed;
  std::map<PageNumber, uint64_t> hashes;
  uint64_t frees_before_failure = 0;
};

// The batch of `count` operations runs once whole, counting at least `at_least` allocations (or
// fetches); then once for each of them with that one failing. Every failed run must answer the
// I/O error, poison the transaction, leave the root record as it was before the failing
// operation and keep no freed page of its own. `check_failed(index)` then checks what is
// particular to the operation that failed, `refused()` runs one more change (which must answer
// PreviousIo); it must neither allocate nor fetch, and the committed tree stays whole.
template <class Operation, class CheckFailed, class Refused>
void check_every_failure_point(CommittedTreeScenario& s, bool allocations, uint64_t at_least, int count,
                               Operation operation, CheckFailed check_failed, Refused refused) {
  s.bed.store->reset_counters();
  std::optional<BtreeHeader> ignored;
  ASSERT_EQ(s.run_batch(count, operation, ignored), std::nullopt);
  auto whole = s.bed.check();
  ASSERT_TRUE(whole.ok()) << whole.report();
  const uint64_t total = allocations ? s.bed.store->allocations() : s.bed.store->fetches();
  ASSERT_GT(total, at_least);
  s.bed.rollback(s.committed);
  for (uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(fmt::format("{} {}", allocations ? "allocation" : "fetch", k));
    s.bed.store->reset_counters();
    if (allocations) {
      s.bed.store->fail_allocation_at(k);
    } else {
      s.bed.store->fail_fetch_at(k);
    }
    std::optional<BtreeHeader> before;
    auto failed = s.run_batch(count, operation, before);
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(s.bed.txn->poisoned());
    EXPECT_EQ(s.bed.tree->root(), before);  // the failed operation left the root record alone
    EXPECT_TRUE(s.bed.tree->local_freed_pages().empty());
    check_failed(*failed);
    s.bed.store->reset_counters();
    auto answer = refused();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().template is<StorageError::PreviousIo>());
    EXPECT_EQ(s.bed.store->allocations(), 0u);
    EXPECT_EQ(s.bed.store->fetches(), 0u);
    s.expect_committed_intact();
  }
}

}  // namespace kelb::testing
