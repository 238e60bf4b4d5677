// Task and package runs measured beside git on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing one, else one is generated): the first workspace_run_task
// of `true` (a build lease allocated and laid out) against `git worktree add` plus `true` in the
// new work tree, a second run (the lease reused: capture and refresh of an unchanged copy), and
// `npm ci` of a dependency-free project through package_run against the same in a worktree.
// Each comparison runs side by side in one run; the ratios are what to read on a loaded machine.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "platform/process_runner.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

using namespace bench_support;

namespace {

void report(const std::string& what, double ours, double theirs, const std::string& target) {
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

constexpr const char* PACKAGE_JSON = R"({"name":"bench","version":"1.0.0"}
)";
constexpr const char* PACKAGE_LOCK =
    R"({"name":"bench","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"bench","version":"1.0.0"}}}
)";

}  // namespace

int main(int argc, char** argv) {
  // Runs start this program again as the job's subreaper.
  if (int rc = platform::run_subreaper_if_requested(argc, argv); rc >= 0) return rc;
  const fs::path work = make_work_dir("package");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR);
  const std::string g = git_on(repo);

  Config config;
  config.max_results = 100000;
  auto opened = Engine::open(work / "home", config, make_program_services());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  std::shared_ptr<Engine> engine = *opened;
  auto call = [&](std::string_view name, const nlohmann::json& args) {
    return must(engine->call(name, args), std::string(name));
  };
  call("repo_register", {{"repo", "b"}, {"path", repo.string()}});
  std::string head = call("workspace_create", {{"repo", "b"}, {"workspace", "w"}, {"reference", "HEAD"}})["head"];
  call("task_set", {{"repo", "b"}, {"name", "t"}, {"program", "true"}});
  const nlohmann::json task_args = {{"workspace", "w"}, {"expected_revision", head}, {"task", "t"}};

  // ---- a task run against git worktree add + true
  double cold = seconds([&] { call("workspace_run_task", task_args); });
  double worktree = seconds([&] {
    run(g + "worktree add -q --detach " + quote(work / "wt") + " HEAD");
    run("cd " + quote(work / "wt") + " && true");
  });
  double warm = seconds([&] { call("workspace_run_task", task_args); });
  report("first workspace_run_task vs git worktree add + true", cold, worktree, "<= 3");
  report("second workspace_run_task vs git worktree add + true", warm, worktree, "<= 1");

  // ---- npm ci of a dependency-free project through package_run against a worktree
  if (std::system("command -v npm >/dev/null 2>&1") != 0) {
    fmt::print("npm is not installed: package_run figure skipped\n");
  } else {
    head = call("files_write", {{"workspace", "w"}, {"expected_revision", head}, {"path", "package.json"},
                                {"content", PACKAGE_JSON}})["revision"];
    head = call("files_write", {{"workspace", "w"}, {"expected_revision", head}, {"path", "package-lock.json"},
                                {"content", PACKAGE_LOCK}})["revision"];
    call("package_configure", {{"repo", "b"}, {"name", "web"}, {"manager", "npm"}, {"offline", true}});
    const nlohmann::json refresh_args = {{"workspace", "w"}, {"expected_revision", head}, {"task", "t"}};
    double refresh = seconds([&] { call("workspace_run_task", refresh_args); });
    nlohmann::json result;
    double ours = seconds([&] {
      result = call("package_run", {{"workspace", "w"}, {"expected_revision", head}, {"project", "web"}, {"action", "ci"}});
    });
    if (result["success"] != true) fmt::print("package_run npm ci failed: {}\n", result["stderr"].get<std::string>());
    double theirs = seconds([&] {
      run(g + "worktree add -q --detach " + quote(work / "wt-npm") + " HEAD");
      FILE* f = fopen((work / "wt-npm" / "package.json").c_str(), "w");
      fputs(PACKAGE_JSON, f);
      fclose(f);
      f = fopen((work / "wt-npm" / "package-lock.json").c_str(), "w");
      fputs(PACKAGE_LOCK, f);
      fclose(f);
      run("cd " + quote(work / "wt-npm") + " && npm_config_offline=true npm ci --no-audit --no-fund >/dev/null 2>&1");
    });
    report("npm ci: package_run vs git worktree add + npm ci", ours, theirs,
           fmt::format("overhead <= lease refresh + 10%: {:.4f}s", theirs + refresh * 1.1));
    fmt::print("{:<52} trelm {:>9.4f}s  (the refresh alone, a task run of `true`)\n", "  lease refresh", refresh);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
