// Export and import measured beside git on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing one, else one is generated): the first export against
// `git archive HEAD | tar -x -C d`, a re-export with nothing changed, a re-export after 100
// edits, and an import of 100 listed files. Each comparison runs side by side in one run; the
// ratios are what to read on a loaded machine. Prints one line per figure.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

using namespace bench_support;

namespace {

double g_cpu = 0;  // processor time of the last measured call

template <class F>
double seconds_with_cpu(F&& f) {
  const double cpu = cpu_seconds();
  auto start = Clock::now();
  f();
  g_cpu = cpu_seconds() - cpu;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

nlohmann::json must(Result<nlohmann::json> r, const std::string& what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main() {
  const fs::path work = make_work_dir("export");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR);
  const std::string g = git_on(repo);

  auto opened = DaemonState::open(work / "home", Config{}, make_program_services());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  std::shared_ptr<DaemonState> state = *opened;
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return must(state->call(name, args), std::string(name));
  };
  call("repo_register", {{"repo", "b"}, {"path", repo.string()}});
  call("workspace_create", {{"repo", "b"}, {"workspace", "w"}, {"reference", "HEAD"}});

  const fs::path ours = work / "export";
  const fs::path theirs = work / "archive";
  fs::create_directories(theirs);
  nlohmann::json exported;
  double first = seconds_with_cpu([&] { exported = call("workspace_export", {{"workspace", "w"}, {"destination", ours.string()}}); });
  const double first_cpu = g_cpu;
  double archive = seconds_with_cpu([&] { run(g + "archive HEAD | tar -x -C " + quote(theirs)); });
  fmt::print("{} files exported\n", exported["files"].get<std::uint64_t>());
  fmt::print("{:<44} trelm {:>8.3f}s  git {:>8.3f}s  ratio {:>5.2f}  (target <= 1.2)  trelm cpu {:.3f}s\n",
             "first export vs git archive | tar -x", first, archive, first / archive, first_cpu);

  double again = seconds_with_cpu([&] { call("workspace_export", {{"workspace", "w"}, {"destination", ours.string()}}); });
  fmt::print("{:<44} trelm {:>8.3f}s  of first {:>5.2f}  (target <= 0.25)  cpu {:.3f}s\n",
             "re-export, nothing changed", again, again / first, g_cpu);

  // 100 edited files in one revision, then the re-export that writes them.
  nlohmann::json listing = call("files_list", {{"workspace", "w"}, {"limit", 100000}});
  std::vector<std::string> paths;
  for (const auto& e : listing["entries"]) paths.push_back(e["path"]);
  std::mt19937 rng(5);
  std::shuffle(paths.begin(), paths.end(), rng);
  paths.resize(100);
  std::string head = call("workspace_info", {{"workspace", "w"}})["revision"];
  nlohmann::json edits = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size(); ++i)
    edits.push_back({{"path", paths[i]}, {"content", fmt::format("edited in the workspace {}\n", i)}});
  call("files_apply_patch", {{"workspace", "w"}, {"expected_revision", head}, {"edits", edits}});
  double after_edits = seconds_with_cpu([&] { call("workspace_export", {{"workspace", "w"}, {"destination", ours.string()}}); });
  fmt::print("{:<44} trelm {:>8.3f}s  of first {:>5.2f}  cpu {:.3f}s\n", "re-export after 100 edits", after_edits,
             after_edits / first, g_cpu);

  // 100 files edited on disk and imported by name.
  for (std::size_t i = 0; i < paths.size(); ++i)
    std::ofstream(ours / paths[i], std::ios::binary | std::ios::trunc) << fmt::format("edited on disk {}\n", i);
  head = call("workspace_info", {{"workspace", "w"}})["revision"];
  nlohmann::json imported;
  double import_time = seconds_with_cpu([&] {
    imported = call("workspace_import", {{"workspace", "w"}, {"source", ours.string()}, {"expected_revision", head},
                                         {"paths", paths}});
  });
  fmt::print("{:<44} trelm {:>8.3f}s  cpu {:.3f}s\n", "import of 100 listed files", import_time, g_cpu);

  // Destinations far deeper than the host can name: answered (here: refused) without walking
  // every ancestor of every ancestor.
  for (int components : {16000, 50000, 100000}) {
    std::string deep = (work / "deep").string();
    for (int i = 0; i < components; ++i) deep += "/d";
    Result<nlohmann::json> answer;
    const double took =
        seconds_with_cpu([&] { answer = state->call("workspace_export", {{"workspace", "w"}, {"destination", deep}}); });
    fmt::print("{:<44} trelm {:>8.3f}s  cpu {:.3f}s  ({})\n", fmt::format("destination of {} components", components),
               took, g_cpu, answer ? "exported" : answer.error().to_string());
  }

  state.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
