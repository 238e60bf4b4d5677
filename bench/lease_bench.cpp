// Temporary copies measured beside git on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing checkout, else one is generated): the first lease of a
// workspace against `git worktree add`, preparing an unchanged lease again against that first
// lease, and the release of an unchanged copy (its capture alone, and the whole release with the
// directory's removal) against `git status --porcelain` in a worktree. Prints one line per figure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "leases/leases.hpp"
#include "leases/recovery.hpp"
#include "platform/tree_fs.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

using namespace bench_support;

namespace {

void report(const char* what, const char* ours_name, double ours, const char* theirs_name, double theirs,
            const char* target) {
  fmt::print("{:<52} {} {:>8.3f}  {} {:>8.3f}  ratio {:>5.2f}  (target {})\n", what, ours_name, ours, theirs_name,
             theirs, ours / theirs, target);
}

}  // namespace

int main() {
  const fs::path work = make_work_dir("lease");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR, "--worktree");
  const std::string g = git_on(repo);

  Config config;
  config.max_results = 1000000;
  std::shared_ptr<Engine> engine = must(Engine::open(work / "home", config, make_program_services()), "open");
  must(engine->call("repo_register", {{"repo", "bench"}, {"path", repo.string()}}), "register");
  const std::string head =
      must(engine->call("workspace_create", {{"repo", "bench"}, {"workspace", "w"}}), "create")["head"];
  fmt::print("repository {}: {} files at HEAD\n", repo.string(),
             run(g + "ls-files | wc -l").substr(0, run(g + "ls-files | wc -l").size() - 1));

  nlohmann::json view;
  double ours = seconds([&] {
    view = must(engine->call("workspace_temporary",
                             {{"workspace", "w"}, {"expected_revision", head}, {"purpose", "benchmark"}}),
                "lease");
  });
  const fs::path worktree = work / "worktree";
  double theirs = seconds([&] { run(g + "worktree add -q --detach " + quote(worktree) + " HEAD"); });
  report("first lease vs git worktree add (s)", "lease", ours, "git", theirs, "<= 3");
  const double first = ours;

  Lease lease = must(load_record<Lease>(*engine->database, lease_key(view["id"].get<std::string>())), "load lease");
  const Workspace workspace = must(engine->load_workspace("w"), "workspace");
  const WorkspaceTree tree = must(engine->workspace_tree(workspace), "tree");
  double again = seconds([&] { must(prepare_lease(*engine, lease, workspace, tree.tree), "prepare again"); });
  report("unchanged lease prepared again vs first lease (s)", "again", again, "first", first, "<= 0.3");

  double status = seconds([&] { run("GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git -C " + quote(worktree) +
                                    " status --porcelain >/dev/null"); });
  double capture = seconds([&] {
    if (must(capture_lease_changes(*engine, lease), "capture")) {
      fmt::print(stderr, "an unchanged copy gave a recovery workspace\n");
      std::exit(1);
    }
  });
  report("capture of an unchanged copy vs git status (s)", "capture", capture, "git", status, "<= 3");
  // What removing the copy alone costs, by the system's own tool on an identical copy.
  const fs::path twin = work / "twin";
  run("cp -a " + quote(lease_directory(*engine, lease.id)) + " " + quote(twin));
  std::uint64_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(twin); it != fs::recursive_directory_iterator(); ++it) ++entries;
  double rm = seconds([&] { run("rm -rf " + quote(twin)); });
  run("cp -a " + quote(lease_directory(*engine, lease.id)) + " " + quote(twin));
  double walk = seconds([&] {
    platform::TreeDir parent = must(platform::TreeDir::open(work.string()), "open");
    must(parent.remove_tree("twin", nullptr), "remove");
  });
  // One durable commit right after that removal: the file system's journal then carries the
  // removal's metadata too, a cost that any durable write after a large removal pays.
  double commit_after = seconds([&] {
    if (!store_record_bytes(*engine->database, "bench-probe", "1")) std::exit(1);
  });
  Clock::time_point start = Clock::now(), captured;
  detail::set_removal_hook([&](const Lease&) -> Status {
    captured = Clock::now();
    return {};
  });
  must(engine->call("temporary_release", {{"lease", lease.id}}), "release");
  const double release = std::chrono::duration<double>(Clock::now() - start).count();
  const double before_removal = std::chrono::duration<double>(captured - start).count();
  detail::set_removal_hook(nullptr);
  report("release of an unchanged copy vs git status (s)", "release", release, "git", status, "<= 3");
  report(fmt::format("  of which removal: rm -rf of the same {} entries (s)", entries).c_str(), "rm", rm, "git",
         status, "-");
  report("  of which capture and history (s)", "release", before_removal, "git", status, "-");
  report("  of which removal: the tree layer on the same entries (s)", "ours", walk, "rm", rm, "-");
  report("  a durable commit just after such a removal (s)", "commit", commit_after, "git", status, "-");

  engine.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
