// Building a workspace-sized file tree from sorted input, and the cost of one edit to a copy of
// it (the base tree is shared by the cache; each resolution copies it and applies changes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "records/virtual_tree.hpp"

namespace {

using trelm::Entry;
using trelm::VirtualTree;

// Zero padding makes text order equal number order, as from_sorted needs: i = 250 gives
// src/module0002/file000250.cpp. The widths hold up to 1,000,000 entries.
std::vector<std::pair<std::string, Entry>> sorted_entries(std::size_t n) {
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(n);
  char path[64];
  char oid[48];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(path, sizeof path, "src/module%04zu/file%06zu.cpp", i / 100, i);
    std::snprintf(oid, sizeof oid, "%040zx", i * 2654435761u);
    entries.emplace_back(path, Entry{"git", oid, "100644", i});
  }
  return entries;
}

void BM_BulkBuildFromSorted(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto input = sorted_entries(n);
  for (auto _ : state) {
    state.PauseTiming();
    // from_sorted consumes its input, so each iteration needs a fresh copy, made while the clock
    // is stopped.
    auto copy = input;
    state.ResumeTiming();
    VirtualTree tree = VirtualTree::from_sorted(std::move(copy));
    benchmark::DoNotOptimize(tree.size());
    state.PauseTiming();
    tree = VirtualTree();  // the release is not part of the build
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_BulkBuildFromSorted)->Arg(100000)->Unit(benchmark::kMillisecond);

// The clock covers the copy, the insert and the release of the copy, while base stays unchanged.
void BM_CopyAndInsertOne(benchmark::State& state) {
  const VirtualTree base = VirtualTree::from_sorted(sorted_entries(static_cast<std::size_t>(state.range(0))));
  const Entry entry{"blob", std::string(64, 'b'), "100644", 5};
  std::size_t i = 0;
  char path[64];
  for (auto _ : state) {
    // 7919 shares no factor with 1000, so the inserts visit every module before repeating: 0, 919,
    // 838 and so on. The counter in the name makes each path new to the tree.
    std::snprintf(path, sizeof path, "src/module%04zu/new%06zu.cpp", (i * 7919) % 1000, i);
    ++i;
    VirtualTree copy = base;
    copy.insert(path, entry);
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_CopyAndInsertOne)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_Lookup(benchmark::State& state) {
  const auto entries = sorted_entries(static_cast<std::size_t>(state.range(0)));
  const VirtualTree tree = VirtualTree::from_sorted(entries);
  std::size_t i = 0;
  for (auto _ : state) {
    // The stride jumps across the tree instead of walking neighbours; with 100000 entries it
    // reaches each one before repeating, and every lookup is for a path that exists.
    benchmark::DoNotOptimize(tree.get(entries[(i * 7919) % entries.size()].first));
    ++i;
  }
}
BENCHMARK(BM_Lookup)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
