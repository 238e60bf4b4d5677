// Figures of the store's maintenance over a real database file: garbage collection of 100,000
// revisions and 200,000 blobs with a third unreachable, the rerun that finds nothing, and the
// compaction of a 512 MiB file three quarters garbage (collection, compaction and check apart).
//
// Usage: maintenance_bench [directory [gc|gc-reruns|compact]]   (default: the system's temporary directory,
// both figures)
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "kelb/db.hpp"

namespace trelm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Exits through std::exit, which destroys no locals and never reaches the cleanup in main, so a
// failed run leaves its scratch directory on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "maintenance_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result, const char* what) {
  // Any failure ends the run here, labelled with the step's name, so callers use the returned
  // value without testing it.
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  // A Result<void> holds nothing to move out, so the branch is discarded at compile time for that
  // case.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Stands in for the program's services, so that an engine runs on the database alone. The
// housekeeping hooks succeed without doing anything; Git access and dispatch answer an error
// instead of made-up data.
class BenchServices : public EngineServices {
 public:
  Status create_git_tables(kelb::Database&) override { return {}; }
  Status cleanup_pending_transfers(Engine&) override { return {}; }
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string&) override { return fail("no Git"); }
  Status import_repository(Engine&, GitSource&, Repository&) override { return fail("no Git"); }
  Result<VirtualTree> commit_to_virtual_tree(Engine&, const Repository&, std::string_view) override {
    return fail("no Git");
  }
  Result<std::string> load_repository_blob(Engine&, std::string_view, std::string_view, std::uint64_t,
                                           GitReaderContext&) override {
    return fail("no Git");
  }
  Status reclaim_legacy_builds(Engine&) override { return {}; }
  Status sweep_leases(Engine&) override { return {}; }
  Result<nlohmann::json> dispatch(Engine&, std::string_view, const nlohmann::json&) override {
    return fail("no dispatch");
  }
};

void report(const std::string& name, double seconds, double goal) {
  // A time equal to the goal counts as met. A missed goal is only printed and does not change the
  // exit status.
  std::printf("%-58s %12.3f s   goal <= %.0f s %s\n", name.c_str(), seconds, goal, seconds <= goal ? "met" : "MISSED");
  // Flushed at once so that a finished figure shows while the next, possibly long, step runs.
  std::fflush(stdout);
}

// Assembles the engine by hand instead of through Engine::open: an empty database in its own
// directory, plus the stub services. The directory must exist before the database file can be
// created in it.
std::shared_ptr<Engine> make_engine(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto db = kelb::Database::create(dir / "workspaces.kelb");
  if (!db) die("create: " + db.error().to_string());
  auto engine = std::make_shared<Engine>();
  engine->home = dir;
  engine->database = std::make_shared<kelb::Database>(std::move(*db));
  engine->services = std::make_shared<BenchServices>();
  return engine;
}

// Chains of 100 revisions, two new blobs each; the chains of every third workspace are dropped.
void fill_history(Engine& engine, int revisions, std::size_t blob_bytes) {
  auto txn = engine.database->begin_write();
  if (!txn) die("begin_write");
  {
    // The inner block ends the table handle's life before the transaction commits.
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) die("open_table");
    const std::string blob(blob_bytes, 'x');
    constexpr int chain = 100;
    for (int i = 0; i < revisions; ++i) {
      const int c = i / chain;
      // The first revision of a chain has no parent, so chains never join: revision 250 points to
      // 00000249, while 200 starts chain 2.
      Revision revision{.id = fmt::format("{:08}", i), .repo = "r",
                        .parent = i % chain == 0 ? std::nullopt : std::optional(fmt::format("{:08}", i - 1)),
                        .base = "c", .changes = {}, .message = "edit", .timestamp = 1};
      for (int b = 0; b < 2; ++b) {
        // Numbers the blobs consecutively, so no two revisions share one: revision 5 gets 10 and
        // 11, written as ...0a and ...0b. The key is a counter and not a hash of the content,
        // which is the same for every blob.
        std::string oid = fmt::format("{:064x}", 2 * static_cast<std::uint64_t>(i) + b);
        revision.changes[fmt::format("dir/file{}", b)] = Entry{"blob", oid, "100644", blob.size()};
        if (!table->insert("b/" + oid, blob)) die("insert blob");
      }
      std::string text;
      revision.write_json(text);
      if (!table->insert("v/" + revision.id, text)) die("insert revision");
      // Only a chain's last revision can become a workspace head; the rest of the chain hangs from
      // it by parent links. With 100,000 revisions, 667 of the 1,000 chains get a workspace, and
      // 333 chains (33,300 revisions and 66,600 blobs) have none.
      if (i % chain == chain - 1 && c % 3 != 2) {
        std::string ws;
        Workspace{.id = fmt::format("w{}", c), .repo = "r", .head = revision.id}.write_json(ws);
        if (!table->insert(fmt::format("w/w{}", c), ws)) die("insert workspace");
      }
    }
  }
  if (!txn->commit()) die("commit");
}

void bench_gc(const std::filesystem::path& dir, int reruns = 1) {
  auto engine = make_engine(dir / "gc");
  // Filled before the clock starts, so the figure covers the collection alone.
  fill_history(*engine, 100'000, 16);
  auto start = Clock::now();
  auto result = check(engine->gc(), "gc");
  report(fmt::format("gc, 100,000 revisions, 200,000 blobs, removed {}", result["removed_records"].get<std::uint64_t>()),
         seconds_since(start), 3);
  // Each rerun works on the store the previous collection left behind, with nothing added in
  // between.
  for (int i = 0; i < reruns; ++i) {
    start = Clock::now();
    result = check(engine->gc(), "gc rerun");
    report(fmt::format("gc rerun, removed {}", result["removed_records"].get<std::uint64_t>()), seconds_since(start),
           1);
  }
}

void bench_compact(const std::filesystem::path& dir) {
  auto engine = make_engine(dir / "compact");
  // About 512 MiB of file: 4,096 revisions with 2 blobs of 16 KiB each (a blob of that size takes
  // about four times its length in pages); three quarters unreachable
  // once every fourth chain alone keeps a workspace.
  {
    auto txn = engine->database->begin_write();
    if (!txn) die("begin_write");
    {
      auto table = txn->open_table(RECORDS_TABLE);
      if (!table) die("open_table");
      const std::string blob(16 * 1024, 'y');
      for (int i = 0; i < 4096; ++i) {
        // No parent links here: each revision stands alone, so a workspace keeps exactly one
        // revision and its two blobs.
        Revision revision{.id = fmt::format("{:08}", i), .repo = "r", .parent = std::nullopt, .base = "c",
                          .changes = {}, .message = "edit", .timestamp = 1};
        for (int b = 0; b < 2; ++b) {
          std::string oid = fmt::format("{:064x}", 2 * static_cast<std::uint64_t>(i) + b);
          revision.changes[fmt::format("f{}", b)] = Entry{"blob", oid, "100644", blob.size()};
          if (!table->insert("b/" + oid, blob)) die("insert blob");
        }
        std::string text;
        revision.write_json(text);
        if (!table->insert("v/" + revision.id, text)) die("insert revision");
        // Keeps 1,024 revisions with 2,048 blobs and leaves 3,072 revisions with 6,144 blobs
        // unreachable.
        if (i % 4 == 0) {
          std::string ws;
          Workspace{.id = fmt::format("w{}", i), .repo = "r", .head = revision.id}.write_json(ws);
          if (!table->insert(fmt::format("w/w{}", i), ws)) die("insert workspace");
        }
      }
    }
    if (!txn->commit()) die("commit");
  }
  // Must name the same file that make_engine created.
  const auto path = dir / "compact" / "workspaces.kelb";
  const std::uint64_t before = std::filesystem::file_size(path);
  const auto total_start = Clock::now();
  auto start = Clock::now();
  // Has to run before the compaction, which can only give back the space of records already
  // deleted.
  check(engine->gc(), "gc");
  const double gc_seconds = seconds_since(start);
  start = Clock::now();
  auto compacted = engine->database->compact();
  if (!compacted) die("compact: " + compacted.error().to_string());
  const double compact_seconds = seconds_since(start);
  start = Clock::now();
  auto intact = engine->database->check_integrity();
  // Two outcomes are fatal: the check could not run, or it ran and found the file damaged.
  if (!intact || !*intact) die("check_integrity");
  const double check_seconds = seconds_since(start);
  // Read from its own start point and before any printing, so it spans all three steps.
  const double total = seconds_since(total_start);
  const std::uint64_t after = std::filesystem::file_size(path);
  std::printf("database_compact of %.0f MiB -> %.0f MiB: gc %.3f s, compaction %.3f s, check %.3f s\n",
              before / 1048576.0, after / 1048576.0, gc_seconds, compact_seconds, check_seconds);
  report("database_compact, 512 MiB, 3/4 garbage (gc + compaction + check)", total, 8);
}

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  // mkdtemp replaces the six X characters in place, so the string must be writable and is read as
  // the directory's name only afterwards. It creates just that last component; the base directory
  // must already exist.
  std::string pattern = (base / "maintenance-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) trelm::die("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  // An unknown word matches none of the tests below, so nothing is measured.
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "gc") trelm::bench_gc(dir);
  if (only == "gc-reruns") trelm::bench_gc(dir, 8);  // for profiles of the rerun
  if (only.empty() || only == "compact") trelm::bench_compact(dir);
  std::error_code ec;
  // The benchmarks have returned and released their engines by now. The error_code overload keeps
  // a failed removal from throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
