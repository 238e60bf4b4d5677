// The Git bridge measured beside git itself on the benchmark repository (bench/make-bench-repo;
// TRELM_BENCH_REPO names an existing one, else one is generated): registration against a mirror
// clone, database growth against packed and loose objects, commit conversion against
// `git ls-tree -r -l`, random blob reads against `git cat-file --batch`, history against
// `git log`. One run each; prints one line per figure.
//
// `git_bench import [threads...]`: the import alone, each time from a freshly opened source into a
// fresh database, with each given number of preparing threads (default 1 and the machine's
// default), rounds alternating between them (TRELM_BENCH_ROUNDS, default 3), wall-clock and
// processor seconds per count.
//
// `git_bench commit [files]`: workspace_commit of a workspace with that many changed files
// (default 1,000), its objects stored in one commit, beside the same objects written through a
// database repository that commits each object on its own.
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

#include "bench_support.hpp"
#include "engine/engine.hpp"
#include "git/git_error.hpp"
#include "git/git_import.hpp"
#include "git/git_revisions.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "kelb/db.hpp"
#include "operations/commit_revision.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

using namespace bench_support;

namespace {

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

void check(const Status& st, const char* what) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", what, st.error().to_string());
    std::exit(1);
  }
}

// A workspace of a fresh one-file repository with `files` new files in 50 directories, contents
// marked by `mark` so that no two workspaces share an object.
std::pair<Workspace, VirtualTree> changed_workspace(Engine& engine, const std::string& name, int files,
                                                    const std::string& mark) {
  auto created = must(engine.call("workspace_create", {{"repo", "r"}, {"workspace", name}}), "workspace_create");
  Workspace workspace = must(engine.load_workspace(name), "load_workspace");
  ChangeMap changes;
  BlobMap blobs;
  for (int i = 0; i < files; ++i) {
    std::string content = fmt::format("{} file {}\n", mark, i);
    for (int line = 0; line < 40; ++line) content += fmt::format("line {} of file {} in {}\n", line, i, mark);
    BlobEntry blob = must(engine.make_blob_entry(content, "100644"), "make_blob_entry");
    changes[fmt::format("dir{:02}/sub{}/file{:04}.txt", i % 50, i % 3, i)] = blob.entry;
    blobs[blob.entry.oid] = blob.compressed;
  }
  workspace = must(commit_revision(engine, workspace, workspace.head, changes, blobs, "edit", false), "commit");
  WorkspaceTree tree = must(engine.workspace_tree(workspace), "workspace_tree");
  return {workspace, tree.tree};
}

int bench_commit(int files) {
  fs::path work = fs::temp_directory_path() / fmt::format("trelm-commit-bench-{}", getpid());
  fs::path repo = work / "repo";
  fs::create_directories(repo);
  run("git -C " + quote(repo) + " init -q . && echo x > " + quote(repo / "x") + " && git -C " + quote(repo) +
      " add -A && git -C " + quote(repo) + " commit -q -m x");
  auto engine = must(Engine::open(work / "home", Config{}, make_program_services()), "open");
  must(engine->call("repo_register", {{"repo", "r"}, {"path", repo.string()}}), "repo_register");

  for (int round = 0; round < 3; ++round) {
    // Through the operation: every object held, then stored in one commit.
    auto [staged_workspace, staged_tree] = changed_workspace(*engine, fmt::format("s{}", round), files,
                                                             fmt::format("staged {}", round));
    const double staged = seconds([&] {
      must(engine->call("workspace_commit", {{"workspace", staged_workspace.id},
                                             {"expected_revision", staged_workspace.head},
                                             {"message", "bench"}}),
           "workspace_commit");
    });
    // The same steps with one durable commit per object.
    auto [single_workspace, single_tree] = changed_workspace(*engine, fmt::format("o{}", round), files,
                                                             fmt::format("single {}", round));
    const double single = seconds([&] {
      RepositoryPtr git = must(open_database_repository(engine->database, "r", engine->config.compression_level),
                               "open_database_repository");
      VirtualTree tree = single_tree;
      GitReaderContext reader;
      for (const auto& [path, entry] : single_tree) {
        if (entry.source != "blob") continue;
        const std::string bytes = must(engine->read_entry_content("r", entry, reader), "read");
        git_oid id;
        if (git_blob_create_from_buffer(&id, git.get(), bytes.data(), bytes.size()) < 0) std::exit(1);
        tree.insert(std::string(path), Entry{"git", oid_hex(id), entry.mode, entry.size});
      }
      must(virtual_tree_to_git_tree(git.get(), tree), "trees");
    });
    fmt::print("workspace_commit, {} changed files: one commit {:.3f} s, a commit per object {:.3f} s ({:.1f}x)\n",
               files, staged, single, single / staged);
  }
  engine.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

std::shared_ptr<kelb::Database> fresh_database(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  auto db = std::make_shared<kelb::Database>(must(
      [&]() -> Result<kelb::Database> {
        auto d = kelb::Database::create(file);
        if (!d) return fail(d.error().to_string());
        return std::move(*d);
      }(),
      "open database"));
  check(create_git_tables(*db), "tables");
  return db;
}

int bench_import(const fs::path& repo, std::vector<unsigned> counts) {
  fs::path work = fs::temp_directory_path() / fmt::format("trelm-import-bench-{}", getpid());
  fs::create_directories(work);
  const char* rounds_env = std::getenv("TRELM_BENCH_ROUNDS");
  const int rounds = rounds_env && *rounds_env ? std::atoi(rounds_env) : 3;
  std::vector<std::vector<double>> wall(counts.size()), cpu(counts.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Opened afresh for every import, as a registration opens it: a source kept open from the
      // round before still holds, in its object cache, the commits and small trees that round
      // read, and an import served from there ran about a fifth faster than a registration's.
      git_repository* raw = nullptr;
      if (git_repository_open_bare(&raw, repo.c_str()) < 0 && git_repository_open(&raw, repo.c_str()) < 0) {
        fmt::print(stderr, "cannot open {}\n", repo.string());
        return 1;
      }
      RepositoryPtr source(raw);
      auto db = fresh_database(work / "import.kelb");
      Repository record;
      record.id = "bench";
      const double cpu_before = cpu_seconds();
      wall[i].push_back(seconds([&] {
        check(import_repository_until(*db, source.get(), record, 3, MonotonicClock::time_point::max(),
                                      MonotonicClock::now, counts[i]),
              "import");
      }));
      cpu[i].push_back(cpu_seconds() - cpu_before);
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::sort(wall[i].begin(), wall[i].end());
    std::sort(cpu[i].begin(), cpu[i].end());
    fmt::print("import, {} preparing thread(s){}: median {:.3f} s (min {:.3f}, max {:.3f}), processor {:.3f} s\n",
               counts[i], counts[i] == 0 ? " (default)" : "", wall[i][wall[i].size() / 2],
               wall[i].front(), wall[i].back(), cpu[i][cpu[i].size() / 2]);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "commit") {
    ensure_libgit2();
    return bench_commit(argc > 2 ? std::atoi(argv[2]) : 1000);
  }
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
  if (argc > 1 && std::string(argv[1]) == "import") {
    std::vector<unsigned> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 0};
    const int rc = bench_import(repo, counts);
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
  }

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
  if (argc > 1 && std::string(argv[1]) == "register") {
    // Registration alone, for profiling it.
    db.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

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
  {
    // What the file holds for those bytes: the stored records and keys themselves.
    std::uint64_t payload = 0, count = 0;
    auto txn = must(
        [&]() -> Result<kelb::ReadTransaction> {
          auto t = db->begin_read();
          if (!t) return fail(t.error().to_string());
          return std::move(*t);
        }(),
        "begin_read");
    for (std::string_view table : {GIT_OBJECTS_TABLE, GIT_MEMBERS_TABLE}) {
      auto t = txn.open_table(table);
      if (!t) check(fail(t.error().to_string()), "open table");
      auto range = t->range_from("");
      while (true) {
        auto next = range.next();
        if (!next) check(fail(next.error().to_string()), "range");
        if (!next->has_value()) break;
        payload += (*next)->key.value().size() + (*next)->value.value().size();
        count += 1;
      }
    }
    fmt::print("{:<44} {} entries, {} B of keys and values ({:.2f} of the growth)\n", "  stored in the Git tables", count,
               payload, double(payload) / double(growth));
  }

  // Converting the head commit against git listing it.
  std::string head = record.refs.at("HEAD");
  std::size_t files = 0;
  ours = seconds([&] { files = must(commit_to_virtual_tree(db, record, head), "convert").size(); });
  theirs = seconds([&] { run(g + "ls-tree -r -l " + head + " >/dev/null"); });
  report(fmt::format("commit_to_virtual_tree ({} files) (s)", files).c_str(), ours, theirs, "<= 2");
  // The same conversion with a read transaction per object read, beside it, alternating.
  for (int round = 0; round < 3; ++round) {
    const double per_read = seconds([&] {
      RepositoryPtr per_call = must(open_database_repository(db, record.id, 3), "open");
      git_oid id;
      git_oid_fromstrn(&id, head.data(), head.size());
      git_commit* commit_raw = nullptr;
      if (git_commit_lookup(&commit_raw, per_call.get(), &id) < 0) std::exit(1);
      CommitPtr c(commit_raw);
      git_tree* tree_raw = nullptr;
      if (git_commit_tree(&tree_raw, c.get()) < 0) std::exit(1);
      TreePtr tree(tree_raw);
      VirtualTree out;
      check(git_tree_to_virtual_tree(per_call.get(), tree.get(), "", out), "convert per read");
    });
    const double shared = seconds([&] { must(commit_to_virtual_tree(db, record, head), "convert"); });
    fmt::print("{:<44} one read transaction {:.3f} s, one per object read {:.3f} s\n", "  conversion", shared,
               per_read);
  }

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
