// Figures of the workspace store over a real database file: record stores against raw durable
// commits, a large base manifest and its tree (cold, and warm through a short chain), a long
// revision chain, diff_trees of large trees, and blob throughput both ways.
//
// Usage: store_bench [directory]   (default: the system's temporary directory)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "engine/trees.hpp"
#include "kelb/db.hpp"

namespace trelm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Because it never returns, callers may use a result straight after testing it. std::exit ends the
// program from the spot, so the steps at the end of main are not reached.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with `what` in front of the error text. The value is moved
// out, so large trees and strings are not copied; for void there is nothing to dereference, hence
// the compile-time branch.
template <class T>
T check(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Only the Git tree conversion is needed: it hands out prepared trees.
class BenchServices : public EngineServices {
 public:
  // Trees by full commit id. bench_trees must fill in its commit before it asks for the manifest,
  // since an id not found here is answered with an error.
  std::map<std::string, VirtualTree> commits;

  Status create_git_tables(kelb::Database&) override { return {}; }
  Status cleanup_pending_transfers(Engine&) override { return {}; }
  Result<std::unique_ptr<GitSource>> open_git_source(const std::string&) override { return fail("no Git"); }
  Status import_repository(Engine&, GitSource&, Repository&) override { return fail("no Git"); }
  Result<VirtualTree> commit_to_virtual_tree(Engine&, const Repository&, std::string_view commit) override {
    // The map is keyed by std::string, so the view is turned into one for the lookup. The tree
    // found is copied out and the prepared one stays for further calls.
    auto it = commits.find(std::string(commit));
    if (it == commits.end()) return fail("no such commit");
    return it->second;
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

// One printed line, kept so that main can give a verdict over the whole run; `met` is the only
// part that enters it.
struct Row {
  std::string name;
  std::string figure;
  std::string goal;
  bool met;
};
std::vector<Row> rows;

// Prints first and moves the strings into `rows` afterwards, because the moves leave them
// unspecified. The flush shows each figure as soon as it is known, also when output goes to a
// pipe. Figures without a goal pass an empty one and true, so they cannot spoil the verdict.
void report(std::string name, std::string figure, std::string goal, bool met) {
  std::printf("%-58s %16s   goal %-14s %s\n", name.c_str(), figure.c_str(), goal.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
  rows.push_back({std::move(name), std::move(figure), std::move(goal), met});
}

// Takes seconds: 0.0123 becomes "12.30 ms".
std::string ms(double s) { return fmt::format("{:.2f} ms", s * 1000); }

// The entry depends on `n` alone, so every run builds the same tree. Multiplying by an odd
// constant keeps the ids distinct: n = 1 gives 9e3779b1 padded with zeros to 40 digits. Sizes run
// from 100 to 5099, and every ninth file is executable.
Entry file_entry(std::uint64_t n) {
  return Entry{"git", fmt::format("{:040x}", n * 2654435761u), n % 9 == 0 ? "100755" : "100644", 100 + n % 5000};
}

// Paths shaped like a source tree: a few levels of directories, many files per directory.
std::string file_path(std::size_t i) {
  // The index itself is part of the name, so no two indexes share a path. For i = 400 the result
  // is src/module003/part01/file00400.cpp.
  return fmt::format("src/module{:03}/part{:02}/file{:05}.cpp", i % 397, (i / 397) % 23, i);
}

VirtualTree large_tree(std::size_t n) {
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) entries.emplace_back(file_path(i), file_entry(i));
  // Index order is not path order: file 1 lies in module001 but file 397 is back in module000.
  // from_sorted needs the entries ordered by path.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return VirtualTree::from_sorted(std::move(entries));
}

// Starts from an empty database at `file`, replacing one left there. The services are shared, so a
// caller that keeps its own pointer can still add commits after the engine exists.
std::shared_ptr<Engine> make_engine(const std::filesystem::path& file, std::shared_ptr<BenchServices> services) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  auto db = kelb::Database::create(file);
  if (!db) die("create: " + db.error().to_string());
  auto engine = std::make_shared<Engine>();
  engine->database = std::make_shared<kelb::Database>(std::move(*db));
  engine->services = std::move(services);
  engine->home = file.parent_path();
  check(store_record_bytes(*engine->database, "schema", "2"), "schema");
  return engine;
}

// Writes the whole chain in one transaction, so preparing even the longest chain costs a single
// commit. This is set-up and is not timed.
void put_revisions(kelb::Database& db, const std::vector<Revision>& revisions) {
  auto txn = db.begin_write();
  if (!txn) die("begin_write");
  {
    // The table handle lives in this inner block so that it is gone before the transaction
    // commits.
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) die("open_table");
    std::string text;
    for (const auto& rev : revisions) {
      text.clear();
      rev.write_json(text);
      if (!table->insert(record_key("v", rev.id), text)) die("insert");
    }
  }
  if (!txn->commit()) die("commit");
}

// store_record against the same durable commit written by hand, in alternating rounds.
void bench_store_record(const std::filesystem::path& dir) {
  auto engine = make_engine(dir / "records.kelb", std::make_shared<BenchServices>());
  kelb::Database& db = *engine->database;
  const nlohmann::json record = {{"revision", "v-0123456789"}, {"repo", "repository"}, {"n", 1}};
  // Serialized once, outside the timing, so the raw side pays only for the transaction, while
  // store_record is handed the JSON value.
  const std::string bytes = record.dump();
  constexpr int PER_ROUND = 100;
  double raw = 0;
  double stored = 0;
  // Taking turns spreads slow changes, such as disk load or a growing file, over both sums instead
  // of favouring one side.
  for (int round = 0; round < 6; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < PER_ROUND; ++i) {
      auto txn = db.begin_write();
      if (!txn) die("begin_write");
      {
        auto table = txn->open_table(RECORDS_TABLE);
        // Each round writes the same 100 keys again. The prefixes of the two sides have equal
        // length, so key size does not tilt the comparison.
        if (!table || !table->insert(fmt::format("export/raw/{}", i), bytes)) die("insert");
      }
      if (!txn->commit()) die("commit");
    }
    raw += seconds_since(start);
    start = Clock::now();
    for (int i = 0; i < PER_ROUND; ++i) {
      check(store_record(db, fmt::format("export/rec/{}", i), record), "store_record");
    }
    stored += seconds_since(start);
  }
  const int total = 6 * PER_ROUND;
  // Both sums cover the same number of commits, so the inverted ratio of times is the ratio of
  // throughputs: 1.9 s raw against 2.0 s stored gives 0.95x.
  const double ratio = raw / stored;
  report("store_record (durable commits/s)", fmt::format("{:.0f}/s", total / stored), "", true);
  report("raw durable kelb commits (commits/s)", fmt::format("{:.0f}/s", total / raw), "", true);
  report("store_record throughput / raw commit throughput", fmt::format("{:.2f}x", ratio), ">= 0.9x", ratio >= 0.9);
}

void bench_trees(const std::filesystem::path& dir) {
  auto services = std::make_shared<BenchServices>();
  auto engine = make_engine(dir / "trees.kelb", services);
  Repository repository;
  repository.id = "repo";
  repository.stored = true;
  const std::string commit(40, 'c');
  constexpr std::size_t FILES = 100000;
  services->commits[commit] = large_tree(FILES);

  // The database is new, so this one call has to build the manifest from the prepared tree; a
  // repeat would not measure the same work, hence no best-of loop.
  auto start = Clock::now();
  check(engine->ensure_base_manifest(repository, commit), "ensure_base_manifest");
  const double manifest = seconds_since(start);
  report("ensure_base_manifest, 100,000 entries", ms(manifest), "<= 2000 ms", manifest <= 2.0);

  // A chain of 100 revisions over the base, each changing a few paths.
  std::vector<Revision> chain;
  for (int i = 0; i < 100; ++i) {
    Revision rev;
    rev.id = fmt::format("w{}", i);
    rev.repo = "repo";
    if (i > 0) rev.parent = fmt::format("w{}", i - 1);
    rev.base = commit;
    // The step of 997 scatters the edits over the modules: revision 3 changes file 2991. The
    // largest product, 99 * 997 = 98703, stays below FILES.
    rev.changes[file_path(static_cast<std::size_t>(i) * 997 % FILES)] =
        Entry{"blob", std::string(64, 'a' + i % 6), "100644", static_cast<std::uint64_t>(i)};
    rev.changes[fmt::format("new/file{}", i)] = Entry{"blob", std::string(64, 'b'), "100644", 1};
    // An empty optional marks a removed path. Revision 10, for example, removes file 315.
    if (i % 10 == 0) rev.changes[file_path(static_cast<std::size_t>(i) * 31 + 5)] = std::nullopt;
    chain.push_back(std::move(rev));
  }
  put_revisions(*engine->database, chain);
  // The head w0 has just one revision over the base, so the cold figure is nearly all base
  // loading; w99 below has the full hundred to apply.
  const Workspace first{.id = "ws", .repo = "repo", .head = "w0"};
  const Workspace head{.id = "ws", .repo = "repo", .head = "w99"};

  double cold = 1e9;
  for (int i = 0; i < 5; ++i) {
    // Without this, every pass after the first would find the base in memory and the best of five
    // would be a warm figure.
    engine->base_cache.clear();
    start = Clock::now();
    auto tree = check(engine->workspace_tree(first), "workspace_tree");
    cold = std::min(cold, seconds_since(start));
    // Revision w0 replaces file 0, adds new/file0 and removes file 5, which leaves 100,000 entries
    // again.
    if (tree.tree.size() < FILES) die("short tree");
  }
  report("workspace_tree cold (100,000-entry base, best of 5)", ms(cold), "<= 250 ms", cold <= 0.25);

  // The cache is deliberately not cleared here: the last cold pass left the base in it, so this
  // loop must come after that one.
  double warm = 1e9;
  for (int i = 0; i < 20; ++i) {
    start = Clock::now();
    auto tree = check(engine->workspace_tree(head), "workspace_tree");
    warm = std::min(warm, seconds_since(start));
  }
  report("workspace_tree warm, 100 revisions (best of 20)", ms(warm), "<= 3 ms", warm <= 0.003);
}

void bench_long_chain(const std::filesystem::path& dir) {
  auto engine = make_engine(dir / "chain.kelb", std::make_shared<BenchServices>());
  std::vector<Revision> chain;
  chain.reserve(MAX_REVISION_CHAIN);
  for (std::size_t i = 0; i < MAX_REVISION_CHAIN; ++i) {
    Revision rev;
    rev.id = fmt::format("r{}", i);
    rev.repo = "repo";
    if (i > 0) rev.parent = fmt::format("r{}", i - 1);
    rev.base = "base";
    rev.message = "edit";
    rev.timestamp = 1700000000 + i;
    // Since 50 divides 1000, the file number fixes the directory: revisions 234 and 1234 both
    // write dir34/file234.txt. The chain therefore touches 1,000 paths however long it is, which
    // the size check below relies on.
    rev.changes[fmt::format("dir{}/file{}.txt", i % 50, i % 1000)] =
        Entry{"blob", std::string(64, 'a' + i % 6), "100644", i};
    chain.push_back(std::move(rev));
  }
  put_revisions(*engine->database, chain);
  const Workspace ws{.id = "ws", .repo = "repo", .head = fmt::format("r{}", MAX_REVISION_CHAIN - 1)};
  // An untimed first call, so that one-time loading does not count towards the figure.
  check(engine->workspace_tree(ws), "warm-up");
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    auto tree = check(engine->workspace_tree(ws), "workspace_tree");
    best = std::min(best, seconds_since(start));
    if (tree.tree.size() != 1000) die("chain tree size");
  }
  report("workspace_tree, 100,000-revision chain (best of 3)", ms(best), "<= 1500 ms", best <= 1.5);
}

void bench_diff() {
  VirtualTree from = large_tree(100000);
  // The fixed seed makes the same edits in every run.
  std::mt19937_64 rng(5);
  VirtualTree edited = from;
  for (int i = 0; i < 100; ++i) {
    // An index can be drawn twice, so the 100 edits may leave fewer than 100 differing paths.
    const std::size_t n = rng() % 100000;
    if (i % 3 == 0) {
      edited.remove(file_path(n));
    } else {
      edited.insert(file_path(n), Entry{"blob", std::string(64, 'e'), "100644", n});
    }
  }
  // The same content built on its own: no node or entry is shared with `from`.
  std::vector<std::pair<std::string, Entry>> copy;
  // Iteration yields paths in order, so the copy can go to from_sorted without another sort.
  for (const auto& [path, entry] : edited) copy.emplace_back(path, entry);
  const VirtualTree separate = VirtualTree::from_sorted(std::move(copy));

  // Pointers, because an initializer list would otherwise copy both trees.
  for (const auto& [label, to] : {std::pair<const char*, const VirtualTree*>{"edited copy", &edited},
                                  std::pair<const char*, const VirtualTree*>{"built apart", &separate}}) {
    double best = 1e9;
    std::size_t changes = 0;
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      // The list of changes is a temporary, so its destruction is part of the measured time too.
      changes = diff_trees(from, *to).size();
      best = std::min(best, seconds_since(start));
    }
    // Each edit touches one path, so more than 100 changes, or none, means the diff is wrong and
    // its time worthless.
    if (changes == 0 || changes > 100) die("diff size");
    report(fmt::format("diff_trees, 100,000 entries, {} paths differ ({})", changes, label), ms(best), "<= 10 ms",
           best <= 0.010);
  }
}

// `n` bytes of real source text: the program's own sources, repeated as needed.
std::string source_text(std::size_t n) {
  std::string all;
  for (const char* folder : {"src", "kelb"}) {
    const std::filesystem::path root = std::filesystem::path(TRELM_SOURCE_DIR) / folder;
    std::error_code ec;
    // The error code keeps an unreadable folder from throwing; the walk of that folder just ends.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".hpp") continue;
      std::ifstream in(it->path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (all.empty()) die("no source text under " TRELM_SOURCE_DIR);
  // Lines drawn at random: the text keeps the look of source code without repeating long runs
  // (which would compress far better than real files do).
  std::vector<std::string_view> lines;
  // Each view keeps its newline, and a last line without one runs to the end: "ab\ncd" gives
  // "ab\n" and "cd". The views point into `all`, which must not change from here on.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    lines.emplace_back(all.data() + at, end - at);
    at = end;
  }
  // Seeded with the size, so the same sources and size give the same text.
  std::mt19937_64 rng(n);
  std::string out;
  // The slack leaves room for the last line drawn, which usually runs past `n` and is cut off
  // below.
  out.reserve(n + 256);
  while (out.size() < n) out.append(lines[rng() % lines.size()]);
  out.resize(n);
  return out;
}

// Wall-clock and processor time of the best of `runs` calls of `work`.
struct Timing {
  // The two minima are kept apart and may come from different calls.
  double wall = 1e9;
  double cpu = 1e9;
};
Timing best_of(int runs, const std::function<void()>& work) {
  Timing t;
  for (int i = 0; i < runs; ++i) {
    // std::clock counts the processor time of the whole process, so work spread over several
    // threads can show more of it than wall time.
    const std::clock_t c0 = std::clock();
    const auto start = Clock::now();
    work();
    t.wall = std::min(t.wall, seconds_since(start));
    t.cpu = std::min(t.cpu, static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
  }
  return t;
}

void bench_blobs(const std::filesystem::path& dir) {
  auto engine = make_engine(dir / "blobs.kelb", std::make_shared<BenchServices>());
  engine->config.compression_level = 3;
  // Sizes below and above the allocator's 32 MiB limit for reusing freed memory: a fresh block
  // above it is faulted in page by page, which costs much on a virtual machine.
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20, std::size_t{48} << 20}) {
    const std::string content = source_text(size);
    const int runs = size <= (1u << 20) ? 20 : 3;
    BlobEntry blob;
    // The copy handed over is made outside the timed part.
    Timing make;
    // The call consumes its argument, so every pass needs a fresh copy. That is why best_of runs
    // once per pass and the minimum is gathered here.
    for (int i = 0; i < runs; ++i) {
      std::string copy = content;
      const Timing one = best_of(1, [&] { blob = check(engine->make_blob_entry(std::move(copy), "100644"), "make"); });
      make.wall = std::min(make.wall, one.wall);
      make.cpu = std::min(make.cpu, one.cpu);
    }
    // Sizes are in MiB but rates in decimal megabytes: 1 MiB in 5 ms is 1048576 / 0.005 / 1e6,
    // about 210 MB/s.
    const double make_wall = size / make.wall / 1e6;
    const double make_cpu = size / make.cpu / 1e6;
    report(fmt::format("make_blob_entry, {} MiB source text, level 3 (ratio {:.1f})", size >> 20,
                       static_cast<double>(size) / blob.compressed.size()),
           fmt::format("{:.0f} MB/s", make_wall), ">= 200 MB/s", make_wall >= 200);
    report("  the same by processor time", fmt::format("{:.0f} MB/s", make_cpu), ">= 200 MB/s", make_cpu >= 200);

    // The blob must be in the database before the timed reads, which look it up by its entry.
    check(store_record_bytes(*engine->database, blob_key(blob.entry.oid), blob.compressed), "store blob");
    GitReaderContext git;
    Timing read = best_of(runs + 2, [&] {
      std::string back = check(engine->read_entry_content("repo", blob.entry, git), "read_entry_content");
      if (back.size() != size) die("read size");
    });
    const double read_wall = size / read.wall / 1e6;
    const double read_cpu = size / read.cpu / 1e6;
    report(fmt::format("read_entry_content, {} MiB", size >> 20), fmt::format("{:.0f} MB/s", read_wall),
           ">= 600 MB/s", read_wall >= 600);
    report("  the same by processor time", fmt::format("{:.0f} MB/s", read_cpu), ">= 600 MB/s", read_cpu >= 600);
  }
}

}  // namespace
}  // namespace trelm

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  std::string pattern = (base / "store-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name only
  // after this call.
  if (::mkdtemp(pattern.data()) == nullptr) trelm::die("mkdtemp failed");
  const std::filesystem::path dir = pattern;
  trelm::bench_store_record(dir);
  trelm::bench_trees(dir);
  trelm::bench_long_chain(dir);
  trelm::bench_diff();
  trelm::bench_blobs(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  bool all = true;
  // Missed goals change the closing line but not the exit status, which stays 0; only a failed
  // step ends with 1.
  for (const auto& row : trelm::rows) all = all && row.met;
  std::printf("%s\n", all ? "all goals met" : "some goals missed");
  return 0;
}
