// Figures of the engine's own tree writes and of whole-tree walks over the in-memory page store
// (no file, no cache): in-place overwrites and reserved inserts, page visits and statistics of
// a committed tree of 100,000 entries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/tests/support/memory_page_store.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_finalize.hpp"
#include "kelb/tree_store/btree_visit.hpp"
#include "kelb/tree_store/system_trees.hpp"

namespace {

using namespace kelb;
using kelb::testing::MemoryPageStore;

// Five bytes: a fixed 3, then the region number with its low byte first. Region 258 (0x0102) gives
// 3, 2, 1, 0, 0, so plain byte order of these keys is not numeric order.
std::string region_key(uint32_t region) {
  std::string k(5, '\0');
  k[0] = 3;
  for (int i = 0; i < 4; ++i) k[1 + i] = char(region >> (8 * i));
  return k;
}

// 2,000 region records of 256 bytes written in this transaction, then overwritten in place
// in random order.
void BM_InsertInplace(benchmark::State& state) {
  auto store = std::make_shared<MemoryPageStore>(4096);
  MutableBtree tree(std::nullopt, allocator_state_tree_format(), store, std::make_shared<WriteTransactionState>());
  // Both values have 256 bytes, so an overwrite never changes a record's length. From the second
  // pass on, the bytes written equal those already stored.
  const std::string zeros(256, '\0'), value(256, 's');
  std::vector<std::string> keys;
  for (uint32_t r = 0; r < 2000; ++r) {
    keys.push_back(region_key(r));
    if (!tree.insert(as_bytes(keys.back()), as_bytes(zeros))) std::abort();
  }
  std::mt19937_64 rng(7);
  // Shuffled only after the inserts, which ran in rising region order. The fixed seed repeats the
  // same overwrite order from run to run.
  std::shuffle(keys.begin(), keys.end(), rng);
  for (auto _ : state) {
    for (const auto& k : keys) {
      if (!tree.insert_inplace(as_bytes(k), as_bytes(value))) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_InsertInplace)->Unit(benchmark::kMillisecond);

// 1,000 page-list records of 1602 bytes reserved and filled, ascending keys.
void BM_InsertReserved(benchmark::State& state) {
  for (auto _ : state) {
    auto store = std::make_shared<MemoryPageStore>(4096);
    MutableBtree tree(std::nullopt, page_list_tree_format(), store, std::make_shared<WriteTransactionState>());
    for (uint64_t i = 0; i < 1000; ++i) {
      auto key = TransactionIdWithPagination{1, i}.to_bytes();
      // Inserts the key with room for a value of the given size and hands back access to it; the
      // loop below then writes the page numbers through bytes() instead of building the value
      // first and copying it in.
      auto reserved = tree.insert_reserved(key, PageList::SYSTEM_RECORD_SIZE);
      if (!reserved) std::abort();
      for (uint32_t p = 0; p < 200; ++p) PageList::append(reserved->bytes(), PageNumber{0, p, 0});
    }
  }
  // An item is one record, not one of the 200 page numbers appended to it.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InsertReserved)->Unit(benchmark::kMillisecond);

// Keeps just what a reader needs, the store and the finalised root header; the mutable tree ends
// with the constructor.
struct CommittedTree {
  CommittedTree() : store(std::make_shared<MemoryPageStore>(4096)) {
    MutableBtree tree(std::nullopt, TreeFormat{}, store, std::make_shared<WriteTransactionState>());
    std::mt19937_64 rng(42);
    const std::string value(100, 'v');
    for (int i = 0; i < 100000; ++i) {
      // Seed 42 and this format give the same key sequence as random_keys in btree_bench_keys.hpp.
      auto key = fmt::format("{:016x}", rng());
      if (!tree.insert(as_bytes(key), as_bytes(value))) std::abort();
    }
    auto header = tree.finalize_root();
    if (!header) std::abort();
    root = *header;
    store->commit({});
  }
  std::shared_ptr<MemoryPageStore> store;
  std::optional<BtreeHeader> root;
};

// Built on the first call and then shared by both walks below. They call it before their timed
// loops, so the 100,000 inserts are in neither figure, and the const reference keeps them from
// altering the tree.
const CommittedTree& committed_tree() {
  static const CommittedTree tree;
  return tree;
}

void BM_VisitAllPages(benchmark::State& state) {
  const auto& t = committed_tree();
  RawBtree raw(t.root, TreeWidths{}, t.store, 0);
  size_t pages = 0;
  for (auto _ : state) {
    // A new list for each walk, so that its size is the page count of one walk and not a running
    // total. The growth of the list is timed along with the walk.
    std::vector<PageNumber> listed;
    if (!raw.visit_all_pages(list_pages_visitor(listed))) std::abort();
    pages = listed.size();
  }
  // The rate is in pages visited, not entries; `pages` holds the count from the last walk.
  state.SetItemsProcessed(state.iterations() * int64_t(pages));
  state.counters["pages"] = double(pages);
}
BENCHMARK(BM_VisitAllPages)->Unit(benchmark::kMillisecond);

void BM_TreeStats(benchmark::State& state) {
  const auto& t = committed_tree();
  RawBtree raw(t.root, TreeWidths{}, t.store, 0);
  for (auto _ : state) {
    // The walk starts from the page number inside the root header. No item count is set here, so
    // the result is the time of one whole walk.
    auto stats = raw.stats(t.root->root);
    if (!stats) std::abort();
    benchmark::DoNotOptimize(stats->stored_bytes);
  }
}
BENCHMARK(BM_TreeStats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
