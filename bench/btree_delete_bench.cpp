// Removal figures over the in-memory page store (no file, no cache): removing every key of a
// tree in random order, from a tree written in the same transaction (leaves edited in place
// until they fall under a third) and from a committed tree (every first touch rewrites a path).
#include <benchmark/benchmark.h>

#include <algorithm>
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

struct Filled {
  std::shared_ptr<MemoryPageStore> store;
  std::optional<MutableBtree> tree;
};

Filled fill(const std::vector<std::string>& keys, bool commit) {
  Filled f{std::make_shared<MemoryPageStore>(4096), std::nullopt};
  auto txn = std::make_shared<WriteTransactionState>();
  f.tree.emplace(std::nullopt, TreeFormat{}, f.store, txn);
  std::string value(100, 'v');
  for (auto& k : keys) {
    if (!f.tree->insert(as_bytes(k), as_bytes(value))) std::abort();
  }
  if (commit) {
    auto root = f.tree->finalize_root();
    if (!root) std::abort();
    f.store->commit(txn->take_freed_pages());
    f.tree.emplace(*root, TreeFormat{}, f.store, std::make_shared<WriteTransactionState>());
  }
  return f;
}

void remove_all(benchmark::State& state, bool committed) {
  auto keys = random_keys(size_t(state.range(0)));
  auto order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  for (auto _ : state) {
    state.PauseTiming();
    Filled f = fill(keys, committed);
    state.ResumeTiming();
    for (auto& k : order) {
      auto r = f.tree->remove(as_bytes(k));
      if (!r || !*r) std::abort();
    }
    benchmark::DoNotOptimize(f.tree->root());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RemoveAllSameTransaction(benchmark::State& state) { remove_all(state, false); }
BENCHMARK(BM_RemoveAllSameTransaction)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RemoveAllFromCommitted(benchmark::State& state) { remove_all(state, true); }
BENCHMARK(BM_RemoveAllFromCommitted)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
