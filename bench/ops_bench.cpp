// The workspace operations measured beside git on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing one, else one is generated): the first and the second
// workspace_create against `git worktree add`, a full files_search scan against `git grep -n -E`
// (git with its default threads and with --threads=1), every page of a search of many matches against
// one `git grep -n -E`, 1,000 random files_read calls (in process
// and through the daemon's HTTP transport) against one `git cat-file --batch`, and files_write
// latency with the number of fsync/fdatasync calls per edit. Each comparison runs side by side in
// one run; the ratios are what to read on a loaded machine. Prints one line per figure.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/daemon_state.hpp"
#include "engine/engine.hpp"
#include "front/daemon.hpp"
#include "front/transport.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

// Every durable flush of the process is counted: the database's and the file layer's.
using namespace bench_support;

namespace {
std::atomic<std::uint64_t> g_syncs{0};
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}

namespace {

// git grep answers 1 when nothing matched.
std::string run_allow_one(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (st != 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 1)) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::exit(1);
  }
  return out;
}

void report(const std::string& what, double ours, double theirs, const char* target) {
  fmt::print("{:<52} trelm {:>9.4f}s  git {:>9.4f}s  ratio {:>6.2f}  (target {})\n", what, ours, theirs,
             ours / theirs, target);
}

nlohmann::json must(Result<nlohmann::json> r, const std::string& what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

int main() {
  const fs::path work = make_work_dir("ops");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR);
  const std::string g = git_on(repo);

  Config config;
  config.max_results = 100000;
  config.max_output_bytes = 64u << 20;
  auto opened = Engine::open(work / "home", config, make_program_services());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  std::shared_ptr<Engine> engine = *opened;
  auto state = std::make_shared<DaemonState>(config, engine);
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return must(state->call(name, args), std::string(name));
  };
  double registration = seconds([&] { call("repo_register", {{"repo", "b"}, {"path", repo.string()}}); });
  fmt::print("registration (not compared) {:.3f}s\n", registration);

  // ---- workspace_create against git worktree add
  double first = seconds([&] { call("workspace_create", {{"repo", "b"}, {"workspace", "w1"}, {"reference", "HEAD"}}); });
  const std::uint64_t syncs_before_second = g_syncs.load();
  double second = seconds([&] { call("workspace_create", {{"repo", "b"}, {"workspace", "w2"}, {"reference", "HEAD"}}); });
  const std::uint64_t second_syncs = g_syncs.load() - syncs_before_second;
  double worktree = seconds([&] { run(g + "worktree add -q --detach " + quote(work / "wt") + " HEAD"); });
  report("first workspace_create vs git worktree add", first, worktree, "<= 0.5");
  fmt::print("{:<52} trelm {:>9.4f}s  (target <= 0.005; {} fsync/fdatasync)\n", "second workspace_create, same commit",
             second, second_syncs);

  // ---- files_search full scans against git grep on HEAD
  const std::string full_scan_patterns[] = {"xyzzy[0-9]+plugh", "^theta 1234[0-9]+", "kappa [0-9]{7}99 (zeta|omega)"};
  for (const std::string& pattern : full_scan_patterns) {
    nlohmann::json result;
    double ours = seconds([&] {
      result = call("files_search", {{"workspace", "w1"}, {"pattern", pattern}, {"limit", 100000}, {"context", 0}});
    });
    if (result["truncated"] == true) fmt::print("  (search of {} stopped early: budget)\n", pattern);
    std::string out;
    double git_threads = seconds([&] { out = run_allow_one(g + "grep -n -E -I -e " + quote(pattern) + " HEAD"); });
    double git_one = seconds([&] { run_allow_one(g + "grep --threads=1 -n -E -I -e " + quote(pattern) + " HEAD"); });
    fmt::print("files_search '{}': {} matches, git grep {} lines, skipped {}\n", pattern, result["matches"].size(),
               count_lines(out), result["skipped_binary_or_large"].get<std::uint64_t>());
    report("  files_search vs git grep -n -E (threads)", ours, git_threads, "<= 1.5");
    report("  files_search vs git grep -n -E --threads=1", ours, git_one, "report");
  }

  // ---- every page of a search with many matches against one git grep; each page continued
  // from where the one before stopped, and (as before that was kept) walked from the first file
  {
    const std::string pattern = "^(theta|zeta|kappa|sigma) [0-9]+ (alpha|beta)";
    auto all_pages = [&](bool continued, std::uint64_t& pages, std::uint64_t& matches) {
      pages = matches = 0;
      engine->search_positions.clear();
      for (nlohmann::json offset = 0; offset != nullptr; ++pages) {
        if (!continued) engine->search_positions.clear();
        nlohmann::json page = call("files_search", {{"workspace", "w1"}, {"pattern", pattern}, {"offset", offset}});
        matches += page["matches"].size();
        offset = page["next_offset"];
      }
    };
    std::uint64_t pages = 0;
    std::uint64_t matches = 0;
    double continued = seconds([&] { all_pages(true, pages, matches); });
    std::string out;
    double git_grep = seconds([&] { out = run_allow_one(g + "grep -n -E -I -e " + quote(pattern) + " HEAD"); });
    double walked = seconds([&] { all_pages(false, pages, matches); });
    fmt::print("files_search '{}' in pages of 200: {} pages, {} matches, git grep {} lines\n", pattern, pages, matches,
               count_lines(out));
    report("  every page, each walked from the start", walked, git_grep, "report");
    report("  every page of files_search vs git grep -n -E", continued, git_grep, "<= 3");
  }

  // ---- 1,000 random files_read against one git cat-file --batch
  nlohmann::json listing = call("files_list", {{"workspace", "w1"}, {"limit", 100000}});
  std::vector<std::string> paths;
  for (const auto& e : listing["entries"])
    if (e["mode"] != "160000" && e["mode"] != "120000") paths.push_back(e["path"]);
  std::mt19937 rng(7);
  std::vector<std::string> picks;
  for (int i = 0; i < 1000; ++i) picks.push_back(paths[rng() % paths.size()]);
  std::uint64_t bytes_read = 0;
  double direct = seconds([&] {
    for (const std::string& p : picks) {
      auto r = call("files_read", {{"workspace", "w1"}, {"path", p}, {"binary", true}});
      bytes_read += r["base64"].get_ref<const std::string&>().size();
    }
  });

  fs::path daemon_home = work / "daemon";
  fs::create_directories(daemon_home);
  std::atomic<bool> shutdown{false};
  DaemonServerOptions options;
  options.token = std::string(64, 'a');
  auto server = DaemonServer::start(0, options, [&](std::string body) {
    return handle_daemon_request(body, *state, shutdown);
  });
  if (!server) {
    fmt::print(stderr, "daemon: {}\n", server.error().to_string());
    return 1;
  }
  std::ofstream(daemon_home / "connection.json") << R"({"url":"http://127.0.0.1:)" << (*server)->port()
                                                  << R"(/","token":")" << options.token << R"(","pid":1})";
  auto connection = DaemonConnection::open(daemon_home);
  if (!connection) {
    fmt::print(stderr, "connect: {}\n", connection.error().to_string());
    return 1;
  }
  double through_daemon = seconds([&] {
    for (const std::string& p : picks) {
      must(connection->call("files_read", {{"workspace", "w1"}, {"path", p}, {"binary", true}}, std::chrono::seconds(30)),
           "files_read via daemon");
    }
  });
  (*server)->stop();

  std::string batch;
  for (const std::string& p : picks) batch += "HEAD:" + p + "\n";
  fs::path batch_file = work / "batch.txt";
  std::ofstream(batch_file, std::ios::binary) << batch;
  double cat_file = seconds([&] { run(g + "cat-file --batch < " + quote(batch_file) + " > /dev/null"); });
  fmt::print("1,000 random files_read (binary, {} base64 bytes)\n", bytes_read);
  report("  files_read in process vs git cat-file --batch", direct, cat_file, "report");
  report("  files_read through the daemon vs git cat-file --batch", through_daemon, cat_file, "report");

  // ---- files_write latency and durable flushes per edit
  std::vector<double> latencies;
  std::string head = call("workspace_info", {{"workspace", "w1"}})["revision"];
  const int writes = 300;
  std::uint64_t syncs_before = g_syncs.load();
  for (int i = 0; i < writes; ++i) {
    nlohmann::json r;
    double t = seconds([&] {
      r = call("files_write", {{"workspace", "w1"},
                               {"expected_revision", head},
                               {"path", fmt::format("bench-edits/file-{}.txt", i % 20)},
                               {"content", fmt::format("edit {}\n", i)}});
    });
    head = r["revision"];
    latencies.push_back(t);
  }
  std::uint64_t syncs = g_syncs.load() - syncs_before;
  std::sort(latencies.begin(), latencies.end());
  fmt::print("files_write x{}: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms, {:.2f} fsync/fdatasync per edit\n", writes,
             latencies[writes / 2] * 1e3, latencies[writes * 99 / 100] * 1e3, latencies.back() * 1e3,
             static_cast<double>(syncs) / writes);

  run(g + "worktree remove --force " + quote(work / "wt"));
  state.reset();
  engine.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
