// Process runner figures: the cost of one short run (/bin/true: p50, p90 and p99 of single calls,
// beside a bare spawn and wait of the same program, also alternating call by call) and the capture rate of a child writing a
// gibibyte to standard output (all kept, 64 MiB kept, or 1 MiB kept and the rest dropped). This binary is also the job launcher and the writing child.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/job_launcher.hpp"
#include "platform/process_runner.hpp"

extern char** environ;

namespace {

using trelm::platform::ProcessRequest;
using trelm::platform::run_process;

constexpr std::size_t READ_SIZE = 256 * 1024;

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

ProcessRequest base_request(std::string program, std::vector<std::string> args) {
  ProcessRequest r;
  r.program = std::move(program);
  r.args = std::move(args);
  r.cwd.assign(1, '/');  // (assigning the one-byte literal trips a false -Wrestrict in GCC 12)
  r.timeout = {600, 0};
  r.max_output_bytes = 1 << 20;
  return r;
}

// The p-th fraction of sorted figures.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void BM_RunTrue(benchmark::State& state) {
  ProcessRequest r = base_request("/bin/true", {});
  (void)run_process(r);  // the first run also starts the job launcher
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = run_process(r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!result || !result->success) state.SkipWithError("run failed");
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["p99_ms"] = percentile(ms, 0.99);
  }
}
BENCHMARK(BM_RunTrue)->Iterations(300)->Unit(benchmark::kMillisecond);

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The job launcher this process started, found by its command line, and its processor time so
// far in milliseconds: its own, and that of its reaped children (the subreapers with the
// programs they ran).
pid_t find_launcher() {
  std::string wanted = std::string(trelm::platform::LAUNCHER_ARGV0) + '\0' + std::to_string(::getpid()) + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}
std::pair<double, double> launcher_cpu_ms(pid_t launcher) {
  std::ifstream in("/proc/" + std::to_string(launcher) + "/stat");
  std::string line;
  std::getline(in, line);
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return {0, 0};
  std::istringstream fields(line.substr(paren + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 15) return {0, 0};
  // After the name: state, ppid, ..., utime (12th), stime, cutime, cstime.
  double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) * tick, (std::stod(f[13]) + std::stod(f[14])) * tick};
}

// Where a short run's time goes, in processor time rather than wall time (which a loaded machine
// fills with waits for a processor): this process's share (pipes, the request to the launcher,
// poll loop), the launcher's (receiving the request, forking) and that of the subreapers with
// their programs. With the program's own binary as the launcher, as the daemon runs it, when it
// is found beside the benchmarks.
void run_true_cpu(benchmark::State& state, const std::string& helper) {
  if (!helper.empty()) {
    if (!std::filesystem::exists(helper)) {
      state.SkipWithError("no trelm binary beside the benchmarks");
      return;
    }
    trelm::platform::set_subreaper_program(helper);
  }
  ProcessRequest r = base_request("/bin/true", {});
  (void)run_process(r);
  pid_t launcher = find_launcher();
  auto [launcher0, jobs0] = launcher_cpu_ms(launcher);
  double self = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    double s0 = cpu_ms(RUSAGE_SELF);
    auto start = std::chrono::steady_clock::now();
    auto result = run_process(r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    self += cpu_ms(RUSAGE_SELF) - s0;
    if (!result || !result->success) state.SkipWithError("run failed");
  }
  // The last subreapers are reaped shortly after their runs return.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [launcher1, jobs1] = launcher_cpu_ms(launcher);
  trelm::platform::set_subreaper_program("/proc/self/exe");
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    double n = static_cast<double>(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["caller_cpu_ms"] = self / n;
    state.counters["launcher_cpu_ms"] = (launcher1 - launcher0) / n;
    state.counters["subreaper_and_true_cpu_ms"] = (jobs1 - jobs0) / n;
  }
}
void BM_RunTrueCpu(benchmark::State& state) { run_true_cpu(state, ""); }
BENCHMARK(BM_RunTrueCpu)->Iterations(200)->Unit(benchmark::kMillisecond);
void BM_RunTrueCpuTrelmHelper(benchmark::State& state) {
  run_true_cpu(state, (std::filesystem::path(self_path()).parent_path().parent_path() / "trelm").string());
}
BENCHMARK(BM_RunTrueCpuTrelmHelper)->Iterations(200)->Unit(benchmark::kMillisecond);

pid_t spawn_true() {
  static char program[] = "/bin/true";
  static char* argv[] = {program, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The floor under BM_RunTrue on this machine: the same program started and waited for directly,
// without pipes, job or helper process.
void BM_SpawnTrueDirect(benchmark::State& state) {
  std::vector<double> ms;
  double children = 0;
  for (auto _ : state) {
    double c0 = cpu_ms(RUSAGE_CHILDREN);
    auto start = std::chrono::steady_clock::now();
    if (spawn_true() < 0) state.SkipWithError("spawn failed");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    children += cpu_ms(RUSAGE_CHILDREN) - c0;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["children_cpu_ms"] = children / static_cast<double>(ms.size());
  }
}
BENCHMARK(BM_SpawnTrueDirect)->Iterations(300)->Unit(benchmark::kMillisecond);

// run_process beside a bare spawn, alternating call by call so that both see the same load:
// p50 and p99 of each and the ratio of the medians.
void BM_RunTrueBesideSpawn(benchmark::State& state) {
  ProcessRequest r = base_request("/bin/true", {});
  (void)run_process(r);
  std::vector<double> run_ms, spawn_ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = run_process(r);
    auto middle = std::chrono::steady_clock::now();
    if (spawn_true() < 0) state.SkipWithError("spawn failed");
    auto end = std::chrono::steady_clock::now();
    run_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
    spawn_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    if (!result || !result->success) state.SkipWithError("run failed");
  }
  std::sort(run_ms.begin(), run_ms.end());
  std::sort(spawn_ms.begin(), spawn_ms.end());
  if (!run_ms.empty()) {
    state.counters["run_p50_ms"] = percentile(run_ms, 0.5);
    state.counters["run_p99_ms"] = percentile(run_ms, 0.99);
    state.counters["spawn_p50_ms"] = percentile(spawn_ms, 0.5);
    state.counters["spawn_p99_ms"] = percentile(spawn_ms, 0.99);
    state.counters["ratio_p50"] = percentile(run_ms, 0.5) / percentile(spawn_ms, 0.5);
  }
}
BENCHMARK(BM_RunTrueBesideSpawn)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state) {
  const std::uint64_t total = 1ull << 30;
  ProcessRequest r = base_request(self_path(), {"stream", std::to_string(total)});
  r.max_output_bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto result = run_process(r);
    if (!result || !result->success) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Capture)->Arg(1 << 30)->Arg(64 << 20)->Arg(1 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same gibibyte from another writer, head over /dev/zero.
void BM_CaptureHead(benchmark::State& state) {
  const std::uint64_t total = 1ull << 30;
  ProcessRequest r = base_request("head", {"-c", std::to_string(total), "/dev/zero"});
  r.max_output_bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto result = run_process(r);
    if (!result || !result->success) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CaptureHead)->Arg(1 << 30)->Arg(1 << 20)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under BM_Capture with everything kept: filling a fresh gibibyte string in this
// process (the first touch of its pages), without any child or pipe.
void BM_FillFreshGiB(benchmark::State& state) {
  const std::size_t total = std::size_t{1} << 30;
  for (auto _ : state) {
    std::string s;
    for (std::size_t done = 0; done < total; done += READ_SIZE) {
      s.resize_and_overwrite(done + READ_SIZE, [&](char* p, std::size_t n) {
        std::memset(p + done, 'x', READ_SIZE);
        return n;
      });
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_FillFreshGiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int rc = trelm::platform::run_subreaper_if_requested(argc, argv);
  if (rc >= 0) return rc;
  if (argc == 3 && std::strcmp(argv[1], "stream") == 0) {
    std::vector<char> block(1 << 20, 'x');
    unsigned long long left = std::strtoull(argv[2], nullptr, 10);
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(left, block.size()));
      ssize_t w = ::write(1, block.data(), n);
      if (w <= 0) return 3;
      left -= static_cast<unsigned long long>(w);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
