// Tree figures over the in-memory page store (no file, no cache): random and ascending inserts
// within one write transaction, point lookups in a committed tree, and checksum finalisation.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "btree_bench_keys.hpp"
#include "kelb/tests/support/memory_page_store.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_mutator.hpp"

namespace {

using namespace kelb;
using kelb::testing::MemoryPageStore;

// Aborts on the first failed insert, because the callers compute their rates from the number of
// keys asked for, and a tree with gaps would falsify them.
void insert_all(MutableBtree& tree, const std::vector<std::string>& keys, const std::string& value) {
  for (auto& k : keys) {
    auto r = tree.insert(as_bytes(k), as_bytes(value));
    if (!r) std::abort();
  }
}

void BM_InsertRandom(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  std::string value(100, 'v');
  for (auto _ : state) {
    // Store and tree are made anew inside the timed loop, so each iteration grows a tree from
    // empty rather than overwriting keys that are already there. The set-up of both is part of the
    // measured time.
    auto store = std::make_shared<MemoryPageStore>(4096);
    MutableBtree tree(std::nullopt, TreeFormat{}, store, std::make_shared<WriteTransactionState>());
    insert_all(tree, keys, value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertRandom)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InsertAscending(benchmark::State& state) {
  std::vector<std::string> keys;
  // The padding to 12 digits makes string order follow numeric order: key000000000009 sorts before
  // key000000000010, whereas unpadded key10 would sort before key9 and the inserts would no longer
  // ascend.
  for (int64_t i = 0; i < state.range(0); ++i) keys.push_back(fmt::format("key{:012}", i));
  std::string value(100, 'v');
  for (auto _ : state) {
    auto store = std::make_shared<MemoryPageStore>(4096);
    MutableBtree tree(std::nullopt, TreeFormat{}, store, std::make_shared<WriteTransactionState>());
    insert_all(tree, keys, value);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertAscending)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  auto store = std::make_shared<MemoryPageStore>(4096);
  auto txn = std::make_shared<WriteTransactionState>();
  MutableBtree tree(std::nullopt, TreeFormat{}, store, txn);
  insert_all(tree, keys, std::string(100, 'v'));
  // The order matters: finalising yields the root header that the read view opens with, and the
  // commit then takes the freed pages from the same transaction state the tree wrote under, which
  // is why `txn` has a name here.
  auto root = *tree.finalize_root();
  store->commit(txn->take_freed_pages());
  auto view = Btree::open(root, TreeFormat{}, 1, store);
  size_t i = 0;
  for (auto _ : state) {
    // Walks the keys in insertion order, which is random in key order, and wraps round: with
    // 100,000 keys, call 100,000 reads keys[0] again. Every lookup is for a key that was inserted.
    auto got = view->get(as_bytes(keys[i++ % keys.size()]));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Arg(100000);

void BM_Finalize(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  for (auto _ : state) {
    // Each iteration finalises a newly filled tree, so the filling is kept off the clock;
    // otherwise the inserts would be counted in the figure.
    state.PauseTiming();
    auto store = std::make_shared<MemoryPageStore>(4096);
    MutableBtree tree(std::nullopt, TreeFormat{}, store, std::make_shared<WriteTransactionState>());
    insert_all(tree, keys, std::string(100, 'v'));
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree.finalize_root());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Finalize)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
