// Throughput of the BLAKE3 hasher at 1 KiB, 64 KiB and 16 MiB for each compression code path,
// then the same sizes next to `b3sum --num-threads 1` run on files of those sizes. b3sum's
// process start is measured separately and taken out: its per-input time is
// (time for N copies of a file - time for one copy) / (N - 1).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/blake3.hpp"

namespace {

using trelm::Blake3;
using trelm::Blake3Implementation;

std::vector<uint8_t> random_bytes(size_t size) {
  std::mt19937_64 rng(size);
  std::vector<uint8_t> data(size);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

void BM_Blake3(benchmark::State& state, Blake3Implementation implementation) {
  if (!trelm::blake3_supported(implementation)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    trelm::Blake3Digest digest = Blake3(implementation).update(data).finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_Blake3, portable, Blake3Implementation::portable)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK_CAPTURE(BM_Blake3, sse41, Blake3Implementation::sse41)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK_CAPTURE(BM_Blake3, avx2, Blake3Implementation::avx2)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK_CAPTURE(BM_Blake3, avx512, Blake3Implementation::avx512)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of a few runs of `command`, in seconds; negative when it fails.
double time_command(const std::string& command, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Our own seconds per input of `size` bytes, best of several timed loops.
double our_seconds_per_input(const std::vector<uint8_t>& data) {
  size_t reps = std::max<size_t>(1, (256u << 20) / data.size() / 4);
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < reps; ++i) {
      trelm::Blake3Digest digest = Blake3().update(data).finalize();
      benchmark::DoNotOptimize(digest);
    }
    best = std::min(best, seconds_since(start) / static_cast<double>(reps));
  }
  return best;
}

void compare_with_b3sum() {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
    std::printf("b3sum not installed: no comparison\n");
    return;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "trelm-b3bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return;
  struct Row {
    size_t size;
    double ours;    // seconds per input
    double theirs;  // seconds per input file
  };
  std::vector<Row> rows;
  for (size_t size : {size_t{1} << 10, size_t{64} << 10, size_t{16} << 20}) {
    std::vector<uint8_t> data = random_bytes(size);
    std::string file = dir + "/input";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    size_t copies = std::clamp<size_t>((512u << 20) / size, 5, 4000);
    std::string many = dir + "/list";
    {
      std::ofstream list(many);
      for (size_t i = 0; i < copies; ++i) list << file << '\n';
    }
    std::string base = "b3sum --num-threads 1 --no-names ";
    double one = time_command(base + file + " >/dev/null", 7);
    double all = time_command("xargs -a " + many + " " + base + " >/dev/null", 5);
    if (one < 0 || all < 0) {
      std::printf("b3sum failed\n");
      break;
    }
    rows.push_back({size, our_seconds_per_input(data), (all - one) / static_cast<double>(copies - 1)});
  }
  std::filesystem::remove_all(dir);
  if (rows.empty()) return;
  // Per file, b3sum also opens, maps and prints; its rate on the largest input is the fairest
  // measure of its hashing alone.
  double b3sum_large = static_cast<double>(rows.back().size) / rows.back().theirs;
  std::printf("\nb3sum --num-threads 1, process start removed; ratio = our time / b3sum time\n");
  std::printf("%-10s %11s %11s %14s %20s\n", "size", "ours MB/s", "b3sum MB/s", "ratio per file",
              "ratio vs 16 MiB rate");
  for (const Row& row : rows) {
    double ours_rate = static_cast<double>(row.size) / row.ours;
    std::printf("%-10zu %11.0f %11.0f %14.2f %20.2f\n", row.size, ours_rate / 1e6,
                static_cast<double>(row.size) / row.theirs / 1e6, row.ours / row.theirs, b3sum_large / ours_rate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_b3sum();
  return 0;
}
