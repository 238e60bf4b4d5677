// Glob matching throughput over a generated tree of paths, and the line diff on large files:
// a few scattered edits in 1 MiB and 16 MiB files, the same lines reordered (the search runs
// until its step budget is spent), and two 16 MiB files without a common line (the cost bound
// stops the search before it starts).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "util/glob.hpp"
#include "util/line_diff.hpp"

namespace {

std::vector<std::string> make_paths(std::size_t count) {
  static const char* dirs[] = {"src", "include", "docs", "tests", "vendor/lib", "tools/build"};
  static const char* exts[] = {".c", ".h", ".md", ".txt", ".rs", ".json"};
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) {
    std::string p = dirs[rng() % 6];
    for (int depth = static_cast<int>(rng() % 4); depth > 0; --depth) p += "/sub" + std::to_string(rng() % 20);
    p += "/file" + std::to_string(i) + exts[rng() % 6];
    paths.push_back(std::move(p));
  }
  return paths;
}

void BM_Glob(benchmark::State& state, const char* pattern, bool literal_separator) {
  static const std::vector<std::string> paths = make_paths(100000);
  auto glob = trelm::Glob::compile(pattern, {.literal_separator = literal_separator});
  if (!glob) {
    state.SkipWithError("pattern does not compile");
    return;
  }
  std::size_t matched = 0, bytes = 0;
  for (auto _ : state) {
    for (const std::string& p : paths) {
      matched += glob->matches(p);
      bytes += p.size();
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * paths.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Glob, everything, "**", false);
BENCHMARK_CAPTURE(BM_Glob, star_ext, "*.rs", false);
BENCHMARK_CAPTURE(BM_Glob, dir_recursive, "src/**", true);
BENCHMARK_CAPTURE(BM_Glob, deep_ext, "**/*.{c,h}", true);
BENCHMARK_CAPTURE(BM_Glob, class_and_any, "tests/**/file[0-9]?*.[ch]", true);
BENCHMARK_CAPTURE(BM_Glob, many_stars, "*a*b*c*d*e*f*g*h*", false);

// The pathological pattern on one long path: time grows with path x pattern, not exponentially.
void BM_GlobPathological(benchmark::State& state) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b*";
  std::string path(static_cast<std::size_t>(state.range(0)), 'a');
  auto glob = trelm::Glob::compile(pattern);
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(path));
}
BENCHMARK(BM_GlobPathological)->Arg(1000)->Arg(30000);

// A text of about `bytes` bytes of distinct numbered lines of 40-ish bytes.
std::string make_text(std::size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  std::size_t i = 0;
  while (out.size() < bytes) out += "line " + std::to_string(i++) + " value " + std::to_string(rng()) + " tail\n";
  return out;
}

// Replaces about `edits` lines spread over the text.
std::string edit_text(const std::string& text, int edits) {
  auto lines = trelm::split_lines(text);
  std::string out;
  std::size_t step = lines.size() / static_cast<std::size_t>(edits + 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (step && i % step == step / 2)
      out += "edited " + std::to_string(i) + "\n";
    else
      out += lines[i];
  }
  return out;
}

void BM_DiffScatteredEdits(benchmark::State& state) {
  const std::string old_text = make_text(static_cast<std::size_t>(state.range(0)), 1);
  const std::string new_text = edit_text(old_text, static_cast<int>(state.range(1)));
  std::size_t size = 0;
  for (auto _ : state) size = trelm::unified_diff("f", old_text, new_text).size();
  state.counters["diff_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (old_text.size() + new_text.size())));
}
BENCHMARK(BM_DiffScatteredEdits)->Args({1 << 20, 100})->Args({16 << 20, 100})->Args({16 << 20, 2000})
    ->Unit(benchmark::kMillisecond);

// Reversed line order: no surplus line, so the bound cannot refuse it; the search runs until its
// step budget is spent.
void BM_DiffReversedCapped(benchmark::State& state) {
  const std::string old_text = make_text(static_cast<std::size_t>(state.range(0)), 2);
  auto lines = trelm::split_lines(old_text);
  std::string new_text;
  for (std::size_t i = lines.size(); i-- > 0;) new_text += lines[i];
  bool capped = false;
  for (auto _ : state) {
    auto a = trelm::split_lines(old_text), b = trelm::split_lines(new_text);
    capped = trelm::diff_lines(a, b).capped;
  }
  state.counters["capped"] = capped;
}
BENCHMARK(BM_DiffReversedCapped)->Arg(256 << 10)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);

// Two 16 MiB files with no common line.
void BM_DiffNoCommonLine(benchmark::State& state) {
  const std::string old_text = make_text(16 << 20, 3);
  std::string new_text = make_text(16 << 20, 4);
  std::size_t size = 0;
  for (auto _ : state) size = trelm::unified_diff("f", old_text, new_text).size();
  state.counters["diff_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_DiffNoCommonLine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
