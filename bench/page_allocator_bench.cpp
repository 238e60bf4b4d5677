// Allocation costs of the page store's free-space structures: a buddy allocator over a full
// region of 2^20 pages, and the region allocators across several regions.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kelb/tree_store/page_store/buddy_allocator.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"

namespace {

constexpr uint32_t REGION_PAGES = 1u << 20;

// Free a random one of the single pages of a half-full region and allocate one again, by
// `alloc` (any free page) or `alloc_lowest` (the lowest free page).
template <auto Alloc>
void buddy_free_then_alloc_order0(benchmark::State& state) {
  kelb::BuddyAllocator a(REGION_PAGES, REGION_PAGES);
  std::mt19937_64 rng(1);
  std::vector<uint32_t> live;
  for (uint32_t i = 0; i < REGION_PAGES / 2; ++i) live.push_back(*a.alloc(0));
  for (auto _ : state) {
    size_t at = rng() % live.size();
    a.free(live[at], 0);
    live[at] = *(a.*Alloc)(0);
  }
  state.SetItemsProcessed(state.iterations());
}

// Allocate and free single pages in a half-full region, in random order.
void BM_BuddyAllocFreeOrder0(benchmark::State& state) {
  buddy_free_then_alloc_order0<&kelb::BuddyAllocator::alloc>(state);
}
BENCHMARK(BM_BuddyAllocFreeOrder0);

void BM_BuddyAllocLowestFreeOrder0(benchmark::State& state) {
  buddy_free_then_alloc_order0<&kelb::BuddyAllocator::alloc_lowest>(state);
}
BENCHMARK(BM_BuddyAllocLowestFreeOrder0);

// Mixed orders 0-3 across 8 full regions, the shape of B-tree page traffic.
void BM_RegionAllocatorsMixed(benchmark::State& state) {
  kelb::DatabaseLayout layout(kelb::RegionLayout{REGION_PAGES, 0, 4096}, 8, std::nullopt);
  kelb::RegionAllocators a = kelb::RegionAllocators::for_layout(layout);
  std::mt19937_64 rng(2);
  std::vector<kelb::PageNumber> live;
  for (int i = 0; i < 200000; ++i) {
    uint8_t order = static_cast<uint8_t>(rng() % 4);
    auto run = a.allocate(order, false);
    live.emplace_back(run->region, run->index, order);
  }
  for (auto _ : state) {
    size_t at = rng() % live.size();
    a.free(live[at]);
    uint8_t order = static_cast<uint8_t>(rng() % 4);
    auto run = a.allocate(order, false);
    live[at] = kelb::PageNumber(run->region, run->index, order);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegionAllocatorsMixed);

// Serialising the state of one full, fragmented region (what every stored commit pays per region).
void BM_BuddyToBytes(benchmark::State& state) {
  kelb::BuddyAllocator a(REGION_PAGES, REGION_PAGES);
  std::mt19937_64 rng(3);
  for (uint32_t i = 0; i < REGION_PAGES / 2; ++i) a.alloc(0);
  for (uint32_t i = 0; i < REGION_PAGES / 8; ++i) {
    uint32_t page = static_cast<uint32_t>(rng() % (REGION_PAGES / 2));
    if (a.is_allocated(page, 0)) a.free(page, 0);
  }
  for (auto _ : state) benchmark::DoNotOptimize(a.to_bytes());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.stored_size()));
}
BENCHMARK(BM_BuddyToBytes);

}  // namespace

BENCHMARK_MAIN();
