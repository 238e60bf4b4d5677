// The Git bridge measured beside git itself on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing one, else one is generated): registration against a mirror
// clone, database growth against packed and loose objects, commit conversion against
// `git ls-tree -r -l`, random blob reads against `git cat-file --batch`, history against
// `git log`. One run each; prints one line per figure.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git/git_error.hpp"
#include "git/git_revisions.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "kelb/db.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

namespace {

std::string quote(const fs::path& p) {
  std::string out = "'";
  out += p.string();
  out += "'";
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::exit(1);
  }
  return out;
}

template <class F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

void report(const char* what, double ours, double theirs, const char* target) {
  fmt::print("{:<44} trelm {:>9.3f}  git {:>9.3f}  ratio {:>6.2f}  (target {})\n", what, ours, theirs, ours / theirs,
             target);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

void check(const Status& st, const char* what) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", what, st.error().to_string());
    std::exit(1);
  }
}

}  // namespace

int main() {
  ensure_libgit2();
  fs::path work = fs::temp_directory_path() / fmt::format("trelm-git-bench-{}", getpid());
  fs::create_directories(work);
  fs::path repo;
  if (const char* env = std::getenv("TRELM_BENCH_REPO"); env && *env) {
    repo = env;
  } else {
    repo = work / "bench-repo";
    fs::path generator = fs::path(TRELM_SOURCE_DIR) / "bench/make-bench-repo";
    fmt::print("generating {}\n", repo.string());
    run(quote(generator) + " " + quote(repo) + " >/dev/null");
  }
  std::string g = "git --git-dir " + quote(repo) + " ";
  if (fs::exists(repo / ".git")) g = "git -C " + quote(repo) + " ";
  fmt::print("repository {}: {} objects\n", repo.string(),
             run(g + "count-objects -v | grep -E '^(count|in-pack)' | awk '{s+=$2} END {print s}'").substr(0, 12));

  // Registration against a mirror clone through the transport.
  fs::path home = work / "home";
  fs::create_directories(home);
  auto db = std::make_shared<kelb::Database>(must(
      [&]() -> Result<kelb::Database> {
        auto d = kelb::Database::create(home / "workspaces.kelb");
        if (!d) return fail(d.error().to_string());
        return std::move(*d);
      }(),
      "open database"));
  check(create_git_tables(*db), "tables");
  {
    auto txn = db->begin_write();
    { auto t = txn->open_table("records_v1"); }
    (void)txn->commit();
  }
  std::uint64_t before = fs::file_size(home / "workspaces.kelb");
  Repository record;
  double ours = seconds([&] {
    record = must(import_local_repository(db, fs::canonical(home).string(), 3, 1u << 30, "bench", repo.string()),
                  "register");
    check(store_new_repository(*db, record), "store");
  });
  double theirs = seconds([&] { run("git clone -q --mirror --no-local " + quote(repo) + " " + quote(work / "mirror")); });
  report("repo_register vs clone --mirror --no-local (s)", ours, theirs, "<= 1.5");

  // Growth of the database file against the packed repository and its loose objects.
  db.reset();  // closes the file cleanly, so its size is final
  db = std::make_shared<kelb::Database>(std::move(*kelb::DatabaseBuilder().open(home / "workspaces.kelb")));
  std::uint64_t growth = fs::file_size(home / "workspaces.kelb") - before;
  std::uint64_t packed = tree_bytes(work / "mirror" / "objects");
  run("git init -q --bare " + quote(work / "loose"));
  for (auto& e : fs::directory_iterator(work / "mirror" / "objects" / "pack"))
    if (e.path().extension() == ".pack")
      run("git --git-dir " + quote(work / "loose") + " unpack-objects -q < " + quote(e.path()));
  std::uint64_t loose = tree_bytes(work / "loose" / "objects");
  fmt::print("{:<44} kelb {:>10} B  packed {:>10} B  loose {:>10} B  growth/loose {:.2f}  (target <= 1.1)\n",
             "database growth", growth, packed, loose, double(growth) / double(loose));

  // Converting the head commit against git listing it.
  std::string head = record.refs.at("HEAD");
  std::size_t files = 0;
  ours = seconds([&] { files = must(commit_to_virtual_tree(db, record, head), "convert").size(); });
  theirs = seconds([&] { run(g + "ls-tree -r -l " + head + " >/dev/null"); });
  report(fmt::format("commit_to_virtual_tree ({} files) (s)", files).c_str(), ours, theirs, "<= 2");

  // 10,000 random blob reads against one git cat-file --batch process.
  std::vector<std::string> blobs;
  {
    std::istringstream in(run(g + "cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype)'"));
    for (std::string id, type; in >> id >> type;)
      if (type == "blob") blobs.push_back(id);
  }
  std::mt19937_64 rng(42);
  std::vector<std::string> picks;
  for (int i = 0; i < 10000; ++i) picks.push_back(blobs[rng() % blobs.size()]);
  std::uint64_t bytes = 0;
  ours = seconds([&] {
    for (auto& id : picks) bytes += must(load_repository_blob(*db, "bench", id, ~0ull), "blob").size();
  });
  {
    std::ofstream list(work / "picks");
    for (auto& id : picks) list << id << "\n";
  }
  theirs = seconds([&] { run(g + "cat-file --batch < " + quote(work / "picks") + " >/dev/null"); });
  fmt::print("{:<44} trelm {:>9.0f}/s  git {:>9.0f}/s  throughput ratio {:.2f}  (target >= 0.5; {} MiB)\n",
             "10,000 random blob reads", 10000 / ours, 10000 / theirs, theirs / ours, bytes >> 20);

  // History of 1000 commits.
  ours = seconds([&] { must(repository_history(db, record, head, 1000), "log"); });
  theirs = seconds([&] { run(g + "log -n 1000 --format=%H%x09%ct%x09%s " + head + " >/dev/null"); });
  report("repo_log 1000 vs git log -n 1000 (s)", ours, theirs, "<= 2");

  db.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
