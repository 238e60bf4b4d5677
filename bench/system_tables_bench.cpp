// The engine's own writers inside a commit, over the real page store (page manager, cached file,
// allocator) on a memory file: recording freed pages in page-list records, and saving the
// allocator state into its table (placeholders, the system pages freed meanwhile, the in-place
// overwrite) for databases of several sizes.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "kelb/system_tables.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/system_catalogue_bed.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"

namespace {

using namespace kelb;

constexpr uint64_t PAGE = 4096;

std::shared_ptr<PageManager> open_store(uint64_t region_pages) {
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = PAGE;
  o.cache_size = uint64_t{1} << 28;
  o.region_size = region_pages * PAGE;
  auto pm = PageManager::open(std::make_unique<testing::MemoryBackend>(), o);
  if (!pm) std::abort();
  (*pm)->init_empty_allocator_state();
  return *pm;
}

struct Transaction {
  explicit Transaction(std::shared_ptr<PageManager> manager)
      : pm(std::move(manager)),
        source(std::make_shared<WritePageSource>(pm, PageAllocator(pm, false), PageTracker::tracking())),
        freed(std::make_shared<WriteTransactionState>()),
        catalogue(std::nullopt, source, freed) {}

  std::shared_ptr<PageManager> pm;
  std::shared_ptr<WritePageSource> source;
  std::shared_ptr<WriteTransactionState> freed;
  testing::CatalogueBed catalogue;
};

// store_page_list of range(0) freed system pages into a new table (200 to a record).
void BM_StorePageList(benchmark::State& state) {
  const auto count = uint32_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Transaction txn(open_store(1 << 14));
    std::vector<PageNumber> pages;
    pages.reserve(count);
    for (uint32_t i = 0; i < count; ++i) pages.push_back(PageNumber(i >> 14, i & 0x3FFF, 0));
    txn.freed->append_freed(pages);
    state.ResumeTiming();
    bool written = false;
    if (!store_page_list(txn.catalogue, SYSTEM_PAGES_UNREACHABLE_TABLE, *txn.freed, 9, nullptr, written)) std::abort();
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * count);
}
BENCHMARK(BM_StorePageList)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// save_allocator_state of a database of range(0) regions of 1024 pages, every region filled
// with runs of 4 pages and every other run freed again.
void BM_SaveAllocatorState(benchmark::State& state) {
  const auto regions = uint32_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto pm = open_store(1024);
    std::vector<PageNumber> runs;
    while (pm->current_layout().num_regions() < regions || pm->count_free_pages() >= 4) {
      auto run = pm->allocate_from_regions(4 * PAGE, false);
      if (!run) std::abort();
      runs.push_back(run->number);
    }
    if (!pm->storage().flush()) std::abort();
    auto tracker = PageTracker::not_tracking();
    for (size_t i = 0; i < runs.size(); i += 2) pm->free(runs[i], *tracker);
    Transaction txn(pm);
    state.ResumeTiming();
    uint32_t attempts = 0;
    if (!save_allocator_state(txn.catalogue, *pm, 1, &attempts)) std::abort();
    state.counters["attempts"] = attempts;
  }
}
BENCHMARK(BM_SaveAllocatorState)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
