// Emptying page-list records over the in-memory page store: the removal iterator (leaf-batched
// rewrites, runs rebuilt with their parent) against one removal per key, over a committed tree
// of page-list records, removing all of them or the older half.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/tests/support/memory_page_store.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/extract_if.hpp"
#include "kelb/types.hpp"

namespace {

using namespace kelb;
using kelb::testing::MemoryPageStore;

TreeFormat page_list_format() {
  return TreeFormat{TreeWidths{16, std::nullopt}, KeyOrder::TransactionIdWithPagination};
}

struct CommittedLists {
  std::shared_ptr<MemoryPageStore> store = std::make_shared<MemoryPageStore>(4096);
  std::optional<BtreeHeader> root;
  std::vector<std::array<uint8_t, 16>> keys;
};

// `records` records of 2 to 1602 bytes, a few per transaction, committed.
CommittedLists build(int64_t records) {
  CommittedLists out;
  std::mt19937 rng(7);
  MutableBtree tree(std::nullopt, page_list_format(), out.store, std::make_shared<WriteTransactionState>());
  for (int64_t i = 0; i < records; ++i) {
    auto key = TransactionIdWithPagination{uint64_t(1 + i / 4), uint64_t(i % 4)}.to_bytes();
    std::string value(2 + 8 * (rng() % 201), 'p');
    if (!tree.insert(key, as_bytes(value))) std::abort();
    out.keys.push_back(key);
  }
  auto header = tree.finalize_root();
  if (!header) std::abort();
  out.root = *header;
  out.store->commit({});
  return out;
}

void BM_ExtractIf(benchmark::State& state) {
  CommittedLists lists = build(state.range(0));
  const uint64_t end_transaction = 1 + uint64_t(state.range(0)) / 4 / uint64_t(state.range(1));
  const auto end = TransactionIdWithPagination{end_transaction, 0}.to_bytes();
  int64_t removed = 0;
  for (auto _ : state) {
    auto txn = std::make_shared<WriteTransactionState>();
    MutableBtree tree(lists.root, page_list_format(), lists.store, txn);
    {
      ExtractIf it(tree, end);
      for (;;) {
        auto next = it.next();
        if (!next) std::abort();
        if (!*next) break;
        ++removed;
      }
    }
    state.PauseTiming();
    lists.store->rollback();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(removed);
}
// Second argument: 1 removes every record, 2 the older half.
BENCHMARK(BM_ExtractIf)->Args({20000, 1})->Args({20000, 2})->Unit(benchmark::kMillisecond);

void BM_RemoveEachKey(benchmark::State& state) {
  CommittedLists lists = build(state.range(0));
  const size_t count = lists.keys.size() / size_t(state.range(1));
  int64_t removed = 0;
  for (auto _ : state) {
    auto txn = std::make_shared<WriteTransactionState>();
    MutableBtree tree(lists.root, page_list_format(), lists.store, txn);
    for (size_t i = 0; i < count; ++i) {
      auto r = tree.remove(lists.keys[i]);
      if (!r || !*r) std::abort();
      tree.flush_freed_pages();
      ++removed;
    }
    state.PauseTiming();
    lists.store->rollback();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(removed);
}
BENCHMARK(BM_RemoveEachKey)->Args({20000, 1})->Args({20000, 2})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
