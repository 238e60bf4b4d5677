// Trees over the real page store (page manager, cached file, allocator) through the tree page
// source, beside the same work over the in-memory test store: the cost of the adapter and the
// page store under the tree code. Also catalogue lookups of a program table.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/memory_page_store.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "kelb/tree_store/table_tree.hpp"

namespace {

using namespace kelb;

std::vector<std::string> random_keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("{:016x}", rng()));
  return keys;
}

std::shared_ptr<PageManager> open_store(uint64_t cache_size) {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = 4096;
  o.cache_size = cache_size;
  auto pm = PageManager::open(std::make_unique<testing::MemoryBackend>(), o);
  if (!pm) std::abort();
  (*pm)->init_empty_allocator_state();
  return *pm;
}

void insert_all(MutableBtree& tree, const std::vector<std::string>& keys, const std::string& value) {
  for (auto& k : keys) {
    if (!tree.insert(as_bytes(k), as_bytes(value))) std::abort();
  }
}

// Random inserts in one write transaction over the page manager; range(1) is the cache size in
// KiB (a small cache makes the write buffer spill to the file).
void BM_PageStoreInsertRandom(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  std::string value(100, 'v');
  for (auto _ : state) {
    state.PauseTiming();
    auto pm = open_store(uint64_t(state.range(1)) << 10);
    auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
    MutableBtree tree(std::nullopt, TreeFormat{}, source, std::make_shared<WriteTransactionState>());
    state.ResumeTiming();
    insert_all(tree, keys, value);
    if (!tree.finalize_root()) std::abort();
    source->return_lent_pages();
    state.PauseTiming();
    tree = MutableBtree(std::nullopt, TreeFormat{}, source, std::make_shared<WriteTransactionState>());
    source.reset();
    pm.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PageStoreInsertRandom)->Args({10000, 1 << 14})->Args({10000, 256})->Unit(benchmark::kMillisecond);

// The same inserts over the in-memory test store, for comparison.
void BM_MemoryStoreInsertRandom(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  std::string value(100, 'v');
  for (auto _ : state) {
    auto store = std::make_shared<testing::MemoryPageStore>(4096);
    MutableBtree tree(std::nullopt, TreeFormat{}, store, std::make_shared<WriteTransactionState>());
    insert_all(tree, keys, value);
    if (!tree.finalize_root()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MemoryStoreInsertRandom)->Arg(10000)->Unit(benchmark::kMillisecond);

// Point lookups of a committed tree through a read transaction's source.
void BM_PageStoreLookup(benchmark::State& state) {
  auto keys = random_keys(size_t(state.range(0)));
  auto pm = open_store(uint64_t{1} << 30);
  auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
  std::optional<BtreeHeader> root;
  {
    MutableBtree tree(std::nullopt, TreeFormat{}, source, std::make_shared<WriteTransactionState>());
    insert_all(tree, keys, std::string(100, 'v'));
    auto finalized = tree.finalize_root();
    if (!finalized) std::abort();
    root = *finalized;
  }
  source->return_lent_pages();
  if (!pm->commit(root, std::nullopt, 1, false, ShrinkPolicy::Never)) std::abort();
  auto tree = Btree::open(root, TreeFormat{}, 1, std::make_shared<ReadPageSource>(pm));
  if (!tree) std::abort();
  size_t i = 0;
  for (auto _ : state) {
    auto got = tree->get(as_bytes(keys[i++ % keys.size()]));
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PageStoreLookup)->Arg(100000);

// Opening a program table through a catalogue of 100 tables.
void BM_CatalogueGetTable(benchmark::State& state) {
  auto pm = open_store(uint64_t{1} << 26);
  auto source = std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking());
  MutableTableTree catalogue(std::nullopt, source, std::make_shared<WriteTransactionState>(),
                             PageTracker::not_tracking());
  for (int t = 0; t < 100; ++t) {
    if (!catalogue.get_or_create_table(fmt::format("table_{:03}", t), TableType::Normal)) std::abort();
  }
  int t = 0;
  for (auto _ : state) {
    auto d = catalogue.get_table(fmt::format("table_{:03}", t++ % 100), TableType::Normal);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_CatalogueGetTable);

}  // namespace
BENCHMARK_MAIN();
