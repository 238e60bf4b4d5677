// Page-store figures: checksum throughput, read-cache hits (single and many threads), and the
// write buffer's write-then-flush path, all over an in-memory backend so the file system is
// left out.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"

namespace {

using namespace kelb;

// Stands in for a disk without storing anything: reads fill the buffer with 0x01 bytes, and writes
// succeed but are dropped. Data written here can't be read back, and `set_len` leaves `len()` at
// the constructor's value.
class NullBackend final : public StorageBackend {
 public:
  explicit NullBackend(uint64_t len) : len_(len) {}
  std::string debug_string() const override { return "NullBackend"; }
  IoResult<uint64_t> len() const override { return len_; }
  IoStatus read(uint64_t, std::span<uint8_t> out) const override {
    std::memset(out.data(), 1, out.size());
    return {};
  }
  IoStatus set_len(uint64_t) const override { return {}; }
  IoStatus sync_data() const override { return {}; }
  IoStatus write(uint64_t, std::span<const uint8_t>) const override { return {}; }
  IoStatus close() const override { return {}; }

 private:
  uint64_t len_;
};

constexpr uint64_t PS = 4096;

void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_128(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(112)->Arg(4096)->Arg(65536);

// Hashes the same bytes as BM_Checksum through `hash_baseline` directly, so the rates at 4096 and
// 65536 bytes can be compared.
void BM_ChecksumBaseline(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_detail::hash_baseline(data.data(), data.size(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChecksumBaseline)->Arg(4096)->Arg(65536);

// Built once, since several benchmark threads may arrive together; `call_once` makes latecomers
// wait until the cache is filled. All 4096 pages come to 16 MiB, well under the 1 GiB budget.
CachedFile* shared_cache() {
  static std::once_flag once;
  static std::unique_ptr<CachedFile> cf;
  std::call_once(once, [] {
    cf = std::make_unique<CachedFile>(std::make_unique<NullBackend>(4096 * PS), PS, uint64_t{1} << 30);
    for (uint64_t p = 0; p < 4096; ++p) (void)cf->read_page(p * PS, PS, ReadHint::None);
  });
  return cf.get();
}

void BM_ReadCacheHit(benchmark::State& state) {
  CachedFile* cf = shared_cache();
  // Threads start 97 pages apart. The step of 13 shares no factor with 4096, so a thread touches
  // every page before repeating one: after page 4095 comes 4108 % 4096 = 12.
  uint64_t p = static_cast<uint64_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto b = cf->read_page((p % 4096) * PS, PS, ReadHint::Clean);
    benchmark::DoNotOptimize(b);
    p += 13;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Wall-clock time makes the multi-threaded rates reflect elapsed time, not CPU time.
BENCHMARK(BM_ReadCacheHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_WriteThenFlush(benchmark::State& state) {
  CachedFile cf(std::make_unique<NullBackend>(1 << 30), PS, uint64_t{1} << 30);
  const auto pages = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    for (uint64_t p = 0; p < pages; ++p) {
      // The page handle goes out of scope on each pass, so none is still held when `flush` runs.
      auto w = cf.writable_page(p * PS, PS, true);
      w->mem()[0] = 1;
    }
    (void)cf.flush();
  }
  // An item is one page, not one flush: 10 iterations of 256 pages count as 2560.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pages));
}
BENCHMARK(BM_WriteThenFlush)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
