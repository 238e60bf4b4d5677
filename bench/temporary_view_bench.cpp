// The Git directory of a temporary copy measured beside `git worktree add` on the benchmark
// repository (bench/make-bench-repo; TRELM_BENCH_REPO names an existing one, else one is
// generated): the first preparation (work-tree files written from the database, then the view:
// the objects as one pack, references, HEAD, index) against a detached worktree of HEAD, and a second
// run over the same directories (nothing new to write) against the same figure; then what reading
// the untouched copy costs libgit2 and Git. One run each; prints one line per figure.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "git/temporary_view.hpp"
#include "kelb/db.hpp"
#include "platform/tree_fs.hpp"

#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using namespace bench_support;
using Clock = std::chrono::steady_clock;

namespace {

void check(const Status& st, const char* what) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", what, st.error().to_string());
    std::exit(1);
  }
}

void report(const char* what, double ours, double theirs, const char* target) {
  fmt::print("{:<52} trelm {:>8.3f}  git {:>8.3f}  ratio {:>6.2f}  (target {})\n", what, ours, theirs,
             ours / theirs, target);
}

}  // namespace

int main() {
  ensure_libgit2();
  const fs::path work = make_work_dir("view");
  const fs::path repo = bench_repository(work, TRELM_SOURCE_DIR);
  const std::string g = git_on(repo);

  const fs::path home = work / "home";
  fs::create_directories(home);
  auto db = std::make_shared<kelb::Database>(must(
      [&]() -> Result<kelb::Database> {
        auto d = kelb::Database::create(home / "workspaces.kelb");
        if (!d) return fail(d.error().to_string());
        return std::move(*d);
      }(),
      "open database"));
  check(create_git_tables(*db), "tables");
  const Repository record =
      must(import_local_repository(db, fs::canonical(home).string(), 3, 1u << 30, "bench", repo.string()), "register");
  check(store_new_repository(*db, record), "store");
  const std::string head = record.refs.at("HEAD");
  const VirtualTree tree = must(commit_to_virtual_tree(db, record, head), "convert");
  const std::size_t objects = must(list_repository_objects(*db, "bench"), "list").size();
  fmt::print("repository {}: {} objects, {} files at HEAD\n", repo.string(), objects, tree.size());

  // Every entry is a Git blob, so the view never asks for other content.
  const TemporaryViewContentReader no_reader = [](const Entry&) -> Result<std::string> {
    return fail("unexpected content read");
  };
  const fs::path lease = work / "lease";
  const fs::path git_dir = lease / "git";
  const fs::path work_tree = lease / "tree";

  // What the view cannot go below: reading every object out of the database once.
  double load = seconds([&] {
    for (const git_oid& id : must(list_repository_objects(*db, "bench"), "list")) must(load_git_object(*db, id), "load");
  });
  double files = seconds([&] {
    platform::TreeDir dir = must(platform::TreeDir::create(work_tree.string()), "work tree");
    for (const auto& [path, entry] : tree) {
      std::string bytes = must(load_repository_blob(*db, "bench", entry.oid, ~0ull), "blob");
      check(dir.write_file(path, bytes, platform::WriteOptions{.executable = entry.mode == "100755"}), "write");
    }
  });
  const double cpu_before = cpu_seconds();
  double view = seconds([&] {
    must(materialize_temporary_view(*db, record, git_dir, work_tree, head, tree, no_reader), "view");
  });
  const double view_cpu = cpu_seconds() - cpu_before;
  // The untouched copy as the library sees it before any Git command refreshed its index: status
  // with untracked files (what a capture asks) and the index against the work tree (what a task
  // run asks afterwards).
  RepositoryPtr opened = must(
      [&]() -> Result<RepositoryPtr> {
        git_repository* raw = nullptr;
        if (int rc = git_repository_open(&raw, work_tree.string().c_str()); rc < 0) return git_fail(rc);
        return RepositoryPtr(raw);
      }(),
      "open view");
  std::size_t reported = 0;
  double library_status = seconds([&] {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    git_status_list* list = nullptr;
    if (git_status_list_new(&list, opened.get(), &options) < 0) {
      fmt::print(stderr, "status failed\n");
      std::exit(1);
    }
    reported = git_status_list_entrycount(list);
    git_status_list_free(list);
  });
  std::size_t changed = 0;
  double library_diff = seconds([&] { changed = must(changed_worktree_paths(opened.get()), "diff").size(); });
  opened.reset();
  if (reported != 0 || changed != 0) {
    fmt::print(stderr, "the unchanged view reports {} status entries and {} changed paths\n", reported, changed);
    return 1;
  }
  double first_status = seconds([&] { run("git -C " + quote(work_tree) + " status --porcelain >/dev/null"); });
  double again = seconds([&] {
    must(materialize_temporary_view(*db, record, git_dir, work_tree, head, tree, no_reader), "view again");
  });
  double worktree = seconds([&] { run(g + "worktree add -q --detach " + quote(work / "worktree") + " " + head); });
  std::string status = run("git -C " + quote(work_tree) + " status --porcelain");
  if (!status.empty()) {
    fmt::print(stderr, "the view does not match its files:\n{}", status.substr(0, 2000));
    return 1;
  }

  report("files + view (first preparation) vs worktree add (s)", files + view, worktree, "<= 3");
  report("  of which the view alone (s)", view, worktree, "-");
  report("  processor time of the view (s)", view_cpu, worktree, "-");
  report("  reading every object from the database (s)", load, worktree, "-");
  report("view again, nothing new vs worktree add (s)", again, worktree, "<= 0.3");
  report("libgit2 status of the untouched copy vs worktree add (s)", library_status, worktree, "-");
  report("libgit2 index against work tree, untouched (s)", library_diff, worktree, "-");
  double view_status = seconds([&] { run("git -C " + quote(work_tree) + " status --porcelain >/dev/null"); });
  double tree_status = seconds([&] { run("git -C " + quote(work / "worktree") + " status --porcelain >/dev/null"); });
  report("first git status in the view vs in the worktree (s)", first_status, tree_status, "-");
  report("git status in the view vs in the worktree (s)", view_status, tree_status, "-");

  run(g + "worktree remove --force " + quote(work / "worktree"));
  db.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
