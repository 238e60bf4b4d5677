// Compaction after deleting most of the data, kelb beside LMDB's compacting copy, on the data of
// kelb_compare_bench (random 40-hex keys, 200-byte values derived from the key, loaded in
// batches, then three of every four loaded records deleted in batches). --values MIN-MAX gives
// every key a value length of its own in that range instead (500-4000 with --batch 1000 is the
// shape of Git objects keyed by id), and --keep-every N keeps one record in N instead of one in
// four.
//
// After the load, before thinning, each store's file is set against the payload (key and value
// bytes); for kelb also against its allocated pages, with its leaves and records per leaf
// (SQLite, with --stores naming it, is loaded only for this figure). After compaction kelb's
// file is set against its allocated pages again: what is left between them is what a further
// compaction could still estimate as reclaimable.
//
// Each store is prepared once: loaded, thinned and (kelb) closed. Each run then times, one after
// the other, kelb's `compact` on a fresh copy of the prepared file and LMDB's compacting copy of
// its prepared environment, so both see the same machine load. After each kelb run the file is
// reopened and its records counted and checked. Prints every run, the medians and their ratio,
// and the spread of the per-run ratios (lowest, quartiles, highest) over the counted runs.
// The first runs (--warmups, 1 by default) are shown but not counted: they also pay for the
// process's first touch of its memory, which a long-running process has long paid.
//
// kelb's compaction is durable when it returns; LMDB's copy is not (it only writes), so each LMDB
// run also times a sync of the finished copy ("+sync"), a second ratio for a durable result.
// kelb's file is opened through a backend that counts what the compaction asks of the file
// system: syncs, writes, writeback hints, length changes and reads (one system call each, apart
// from vectored writes of more pieces than one call takes), with the time spent in the syncs and
// in cutting the file, so that a run shows how much of it the file system takes.
//
// Usage: kelb_compaction_bench [--records N] [--batch N] [--runs N] [--warmups N] [--dir PATH]
//                              [--stores kelb,lmdb,sqlite] [--reuse] [--keep]
//                              [--values MIN-MAX] [--keep-every N]
//   --reuse  takes the prepared stores already in --dir instead of loading them again (for
//            profiling the compaction alone); --keep leaves --dir in place.
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/db.hpp"
#include "kelb/forwarding_backend.hpp"
#include "store_compare.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t VALUE_LEN = 200;
constexpr std::string_view TABLE = "bench";

struct Options {
  size_t records = 1'000'000;
  size_t batch = 10'000;
  size_t runs = 3;
  size_t warmups = 1;
  fs::path dir;
  bool kelb = true;
  bool lmdb = true;
  bool sqlite = false;
  bool reuse = false;
  bool keep = false;
  size_t keep_every = 4;
};

// The value lengths: VALUE_LEN for every key unless --values names a range.
store_compare::ValueLengths g_value_lengths{VALUE_LEN, VALUE_LEN};

[[noreturn]] void die(const std::string& what) { store_compare::die("kelb_compaction_bench", what); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The keys of kelb_compare_bench: same generator, same seed, same order.
std::vector<std::string> make_keys(size_t n) {
  std::mt19937_64 rng(store_compare::KEY_SEED);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(store_compare::hex_key(rng));
  return keys;
}

using store_compare::key_hash;
using store_compare::mix;

std::string value_for(std::string_view key) { return store_compare::value_for(key, g_value_lengths); }

// Whether thinning keeps the i-th loaded key.
bool kept(size_t i, size_t keep_every) { return i % keep_every == 0; }
size_t kept_count(size_t records, size_t keep_every) { return (records + keep_every - 1) / keep_every; }

// Key and value bytes of every loaded record.
uint64_t payload_bytes(const std::vector<std::string>& keys) {
  uint64_t sum = 0;
  for (const auto& k : keys) sum += k.size() + value_for(k).size();
  return sum;
}

// kelb's own view of its file: allocated pages, leaves and records.
struct KelbShape {
  uint64_t file = 0;
  uint64_t allocated = 0;
  uint64_t leaves = 0;
  uint64_t records = 0;
};

// ---- kelb ----

// What the compaction asked of the file, counted by CountingBackend.
struct FileCalls {
  uint64_t syncs = 0;
  uint64_t writes = 0;
  uint64_t written = 0;  // bytes
  uint64_t hints = 0;    // writeback hints (asynchronous, one system call each on the writer thread)
  uint64_t cuts = 0;     // length changes that shrank the file
  uint64_t grows = 0;    // length changes that grew it
  uint64_t reads = 0;
  double sync_seconds = 0;
  double cut_seconds = 0;
  bool operator==(const FileCalls& o) const {
    return syncs == o.syncs && writes == o.writes && hints == o.hints && cuts == o.cuts && grows == o.grows &&
           reads == o.reads;
  }
};

// Passes every call on to the file, counting the ones that reach the file system. The inner
// backend's own vectored write and writeback hints are kept, so the engine behaves as on a plain
// file. Counts are kept while `counting` is set.
class CountingBackend final : public kelb::ForwardingBackend {
 public:
  explicit CountingBackend(std::unique_ptr<kelb::StorageBackend> inner) : ForwardingBackend(std::move(inner)) {}

  void start_counting() {
    std::lock_guard lock(mutex_);
    calls_ = FileCalls{};
    counting_ = true;
  }
  FileCalls stop_counting() {
    std::lock_guard lock(mutex_);
    counting_ = false;
    return calls_;
  }

  std::string debug_string() const override { return "CountingBackend"; }
  kelb::IoStatus read(uint64_t offset, std::span<uint8_t> out) const override {
    note([](FileCalls& c) { ++c.reads; });
    return inner().read(offset, out);
  }
  kelb::IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    note([&](FileCalls& c) { ++c.writes, c.written += data.size(); });
    return inner().write(offset, data);
  }
  kelb::IoStatus write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const override {
    uint64_t bytes = 0;
    for (auto piece : pieces) bytes += piece.size();
    note([&](FileCalls& c) { ++c.writes, c.written += bytes; });
    return inner().write_vectored(offset, pieces);
  }
  void start_writeback(uint64_t offset, uint64_t length) const override {
    note([](FileCalls& c) { ++c.hints; });
    inner().start_writeback(offset, length);
  }
  kelb::IoStatus sync_data() const override {
    const auto t0 = Clock::now();
    auto r = inner().sync_data();
    const double took = seconds_since(t0);
    note([&](FileCalls& c) { ++c.syncs, c.sync_seconds += took; });
    return r;
  }
  kelb::IoStatus set_len(uint64_t length) const override {
    auto current = inner().len();
    const auto t0 = Clock::now();
    auto r = inner().set_len(length);
    const double took = seconds_since(t0);
    if (current) {
      note([&](FileCalls& c) {
        if (length < *current) ++c.cuts, c.cut_seconds += took;
        else if (length > *current) ++c.grows;
      });
    }
    return r;
  }

 private:
  template <class F>
  void note(F&& f) const {
    std::lock_guard lock(mutex_);
    if (counting_) f(calls_);
  }

  mutable std::mutex mutex_;
  mutable FileCalls calls_;
  bool counting_ = false;
};

[[noreturn]] void kelb_fail(const std::string& what, const std::string& error) {
  die(fmt::format("kelb {}: {}", what, error));
}

void kelb_batch(kelb::Database& db, std::span<const std::string> keys, bool insert) {
  auto txn = db.begin_write();
  if (!txn) kelb_fail("begin_write", txn.error().to_string());
  {
    auto table = txn->open_table(TABLE);
    if (!table) kelb_fail("open_table", table.error().to_string());
    for (const auto& k : keys) {
      if (insert) {
        std::string v = value_for(k);
        if (auto r = table->insert(k, std::string_view(v)); !r) kelb_fail("insert", r.error().to_string());
      } else if (auto r = table->remove(k); !r) {
        kelb_fail("remove", r.error().to_string());
      }
    }
  }
  if (auto c = txn->commit(); !c) kelb_fail("commit", c.error().to_string());
}

KelbShape kelb_shape(kelb::Database& db, const fs::path& file) {
  KelbShape shape;
  auto txn = db.begin_write();
  if (!txn) kelb_fail("begin_write", txn.error().to_string());
  auto stats = txn->stats();
  if (!stats) kelb_fail("stats", stats.error().to_string());
  {
    auto table = txn->open_table(TABLE);
    if (!table) kelb_fail("open_table", table.error().to_string());
    shape.records = table->len();
  }
  if (auto a = txn->abort(); !a) kelb_fail("abort", a.error().to_string());
  shape.file = fs::file_size(file);
  shape.allocated = stats->allocated_page_count * stats->page_size;
  shape.leaves = stats->leaf_page_count;
  return shape;
}

KelbShape kelb_prepare(const std::vector<std::string>& keys, const Options& o, const fs::path& file) {
  fs::remove(file);
  auto db = kelb::Database::create(file);
  if (!db) kelb_fail("create", db.error().to_string());
  for (size_t i = 0; i < keys.size(); i += o.batch) {
    kelb_batch(*db, std::span<const std::string>(keys.data() + i, std::min(o.batch, keys.size() - i)), true);
  }
  const KelbShape loaded = kelb_shape(*db, file);
  std::vector<std::string> doomed;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!kept(i, o.keep_every)) doomed.push_back(keys[i]);
  for (size_t i = 0; i < doomed.size(); i += o.batch) {
    kelb_batch(*db, std::span<const std::string>(doomed.data() + i, std::min(o.batch, doomed.size() - i)), false);
  }
  return loaded;
}

// Every record of the table, checked against its value; dies on any difference.
void kelb_check(const fs::path& file, size_t expected) {
  auto db = kelb::DatabaseBuilder().open(file);
  if (!db) kelb_fail("reopen", db.error().to_string());
  auto txn = db->begin_read();
  if (!txn) kelb_fail("begin_read", txn.error().to_string());
  auto table = txn->open_table(TABLE);
  if (!table) kelb_fail("open_table", table.error().to_string());
  auto range = table->range_from("");
  size_t n = 0;
  for (;;) {
    auto next = range.next();
    if (!next) kelb_fail("range", next.error().to_string());
    if (!*next) break;
    auto key = (*next)->key.value();
    auto value = (*next)->value.value();
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    std::string want = value_for(k);
    if (value.size() != want.size() || std::memcmp(value.data(), want.data(), want.size()) != 0)
      die(fmt::format("kelb: wrong value after compaction for {}", k));
    ++n;
  }
  if (n != expected) die(fmt::format("kelb: {} records after compaction, {} expected", n, expected));
}

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the whole process (every thread)
  uint64_t faults = 0;     // minor page faults (memory touched for the first time)
  uint64_t size = 0;
  double sync_seconds = 0;  // LMDB: the sync of the finished copy, after `seconds`
  FileCalls calls;          // kelb: what the compaction asked of the file
};

// Wall time, processor time and page faults of one call.
template <class F>
void measure(Run& run, F&& f) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  f();
  run.seconds = seconds_since(t0);
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  run.cpu_seconds = cpu(after) - cpu(before);
  run.faults = uint64_t(after.ru_minflt - before.ru_minflt);
}

Run kelb_run(const fs::path& prepared, const fs::path& work, size_t expected, uint64_t* allocated) {
  fs::remove(work);
  fs::copy_file(prepared, work);
  Run run;
  {
    auto file = kelb::FileBackend::open(work, kelb::FileBackend::Options{});
    if (!file) kelb_fail("open", file.error().to_string());
    auto counting = std::make_unique<CountingBackend>(std::move(*file));
    CountingBackend* counter = counting.get();
    auto db = kelb::DatabaseBuilder().open_backend(std::move(counting), false);
    if (!db) kelb_fail("open", db.error().to_string());
    std::expected<bool, kelb::CompactionError> moved = false;
    counter->start_counting();
    measure(run, [&] { moved = kelb::compact(*db); });
    run.calls = counter->stop_counting();
    if (!moved) kelb_fail("compact", moved.error().to_string());
    run.size = fs::file_size(work);
    *allocated = kelb_shape(*db, work).allocated;
  }
  kelb_check(work, expected);
  return run;
}

// ---- LMDB ----

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) die(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

class Lmdb {
 public:
  explicit Lmdb(const fs::path& dir) : dir_(dir) {
    store_compare::open_lmdb(dir_, 0, env_, dbi_, lmdb_check);
  }
  ~Lmdb() { mdb_env_close(env_); }
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;

  void batch(std::span<const std::string> keys, bool insert) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (const auto& k : keys) {
      MDB_val mk{k.size(), const_cast<char*>(k.data())};
      int rc;
      if (insert) {
        std::string v = value_for(k);
        MDB_val mv{v.size(), v.data()};
        rc = mdb_put(txn, dbi_, &mk, &mv, 0);
      } else {
        rc = mdb_del(txn, dbi_, &mk, nullptr);
        if (rc == MDB_NOTFOUND) rc = MDB_SUCCESS;
      }
      if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        lmdb_check(rc, insert ? "put" : "del");
      }
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
  }

  // The compacting copy writes a fresh file of the live pages only.
  Run compact() {
    fs::path out = dir_.string() + "-copy";
    fs::remove_all(out);
    fs::create_directories(out);
    Run run;
    int rc = MDB_SUCCESS;
    measure(run, [&] { rc = mdb_env_copy2(env_, out.c_str(), MDB_CP_COMPACT); });
    lmdb_check(rc, "env_copy2");
    const auto t0 = Clock::now();
    const int fd = ::open((out / "data.mdb").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) die("lmdb: sync of the copy failed");
    ::close(fd);
    run.sync_seconds = seconds_since(t0);
    run.size = fs::file_size(out / "data.mdb");
    fs::remove_all(out);
    return run;
  }

 private:
  fs::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

uint64_t lmdb_prepare(Lmdb& env, const fs::path& dir, const std::vector<std::string>& keys, const Options& o) {
  for (size_t i = 0; i < keys.size(); i += o.batch) {
    env.batch(std::span<const std::string>(keys.data() + i, std::min(o.batch, keys.size() - i)), true);
  }
  const uint64_t loaded = fs::file_size(dir / "data.mdb");
  std::vector<std::string> doomed;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!kept(i, o.keep_every)) doomed.push_back(keys[i]);
  for (size_t i = 0; i < doomed.size(); i += o.batch) {
    env.batch(std::span<const std::string>(doomed.data() + i, std::min(o.batch, doomed.size() - i)), false);
  }
  return loaded;
}

// ---- SQLite (file size after the load only) ----

void sq_check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) die(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db)));
}

// A rowid table with its key index, loaded in the same batches; the file after a checkpoint.
uint64_t sqlite_load(const fs::path& dir, const std::vector<std::string>& keys, const Options& o) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "bench.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sq_check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr), "pragma");
  sq_check(db, sqlite3_exec(db, "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB NOT NULL)", nullptr, nullptr, nullptr),
           "create");
  sqlite3_stmt* put = nullptr;
  sq_check(db, sqlite3_prepare_v2(db, "INSERT INTO kv (k, v) VALUES (?1, ?2)", -1, &put, nullptr), "prepare");
  for (size_t i = 0; i < keys.size(); i += o.batch) {
    sq_check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
    for (size_t j = i; j < std::min(keys.size(), i + o.batch); ++j) {
      std::string v = value_for(keys[j]);
      sqlite3_bind_text(put, 1, keys[j].data(), int(keys[j].size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
      sq_check(db, sqlite3_step(put), "insert");
      sqlite3_reset(put);
    }
    sq_check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }
  sqlite3_finalize(put);
  sq_check(db, sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), "checkpoint");
  sqlite3_close(db);
  const uint64_t size = fs::file_size(file);
  fs::remove_all(dir);
  return size;
}

// ---- driver ----

size_t parse_count(const char* s) { return store_compare::parse_count("kelb_compaction_bench", s); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    if (a == "--records") o.records = parse_count(next());
    else if (a == "--batch") o.batch = parse_count(next());
    else if (a == "--runs") o.runs = parse_count(next());
    else if (a == "--warmups") o.warmups = std::strtoull(next(), nullptr, 10);
    else if (a == "--dir") o.dir = next();
    else if (a == "--reuse") o.reuse = true;
    else if (a == "--keep-every") o.keep_every = parse_count(next());
    else if (a == "--values") g_value_lengths = store_compare::parse_value_range("kelb_compaction_bench", next());
    else if (a == "--keep") o.keep = true;
    else if (a == "--stores") {
      std::string_view list = next();
      o.kelb = list.find("kelb") != std::string_view::npos;
      o.lmdb = list.find("lmdb") != std::string_view::npos;
      o.sqlite = list.find("sqlite") != std::string_view::npos;
      if (!o.kelb && !o.lmdb) die("--stores names neither kelb nor lmdb");
    } else if (a == "--help" || a == "-h") {
      std::puts("kelb_compaction_bench [--records N] [--batch N] [--runs N] [--warmups N] [--dir PATH]\n"
                "                      [--stores kelb,lmdb,sqlite] [--reuse] [--keep] [--values MIN-MAX]\n"
                "                      [--keep-every N]");
      std::exit(0);
    } else {
      die(fmt::format("unknown option {}", a));
    }
  }
  return o;
}

using store_compare::median;

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  const bool own_dir = o.dir.empty();
  if (own_dir) o.dir = fs::temp_directory_path() / fmt::format("kelb-compaction-{}", ::getpid());
  fs::create_directories(o.dir);
  const fs::path kelb_dir = o.dir / "kelb";
  const fs::path prepared = kelb_dir / "prepared.kelb";
  const fs::path work = kelb_dir / "work.kelb";
  fs::create_directories(kelb_dir);
  const fs::path lmdb_dir = o.dir / "lmdb";

  std::vector<std::string> keys;
  auto need_keys = [&] {
    if (keys.empty()) keys = make_keys(o.records);
  };
  std::optional<KelbShape> kelb_loaded;
  uint64_t lmdb_loaded = 0, sqlite_loaded = 0;
  if (o.kelb && !(o.reuse && fs::exists(prepared))) {
    need_keys();
    std::fprintf(stderr, "[kelb] loading %zu records and thinning...\n", o.records);
    kelb_loaded = kelb_prepare(keys, o, prepared);
  }
  std::optional<Lmdb> lmdb;
  if (o.lmdb) {
    const bool ready = o.reuse && fs::exists(lmdb_dir / "data.mdb");
    lmdb.emplace(lmdb_dir);
    if (!ready) {
      need_keys();
      std::fprintf(stderr, "[lmdb] loading %zu records and thinning...\n", o.records);
      lmdb_loaded = lmdb_prepare(*lmdb, lmdb_dir, keys, o);
    }
  }
  if (o.sqlite) {
    need_keys();
    std::fprintf(stderr, "[sqlite] loading %zu records...\n", o.records);
    sqlite_loaded = sqlite_load(o.dir / "sqlite", keys, o);
  }
  const uint64_t prepared_size = o.kelb ? fs::file_size(prepared) : 0;
  const size_t expected = kept_count(o.records, o.keep_every);

  std::printf("records %zu (kept %zu), values %zu-%zu bytes, batch %zu, runs %zu, dir %s\n", o.records, expected,
              g_value_lengths.min, g_value_lengths.max, o.batch, o.runs, o.dir.c_str());
  if (!keys.empty()) {
    const double payload = double(payload_bytes(keys));
    std::printf("after the load: payload %.1f MiB\n", mib(uint64_t(payload)));
    if (kelb_loaded) {
      std::printf("  kelb   file %8.1f MiB  file/payload %.2f  allocated %.1f MiB  file/allocated %.2f  leaves %llu  "
                  "records/leaf %.2f\n",
                  mib(kelb_loaded->file), double(kelb_loaded->file) / payload, mib(kelb_loaded->allocated),
                  double(kelb_loaded->file) / double(std::max<uint64_t>(kelb_loaded->allocated, 1)),
                  static_cast<unsigned long long>(kelb_loaded->leaves),
                  double(kelb_loaded->records) / double(std::max<uint64_t>(kelb_loaded->leaves, 1)));
    }
    if (lmdb_loaded) {
      std::printf("  lmdb   file %8.1f MiB  file/payload %.2f\n", mib(lmdb_loaded), double(lmdb_loaded) / payload);
    }
    if (sqlite_loaded) {
      std::printf("  sqlite file %8.1f MiB  file/payload %.2f\n", mib(sqlite_loaded), double(sqlite_loaded) / payload);
    }
  }
  if (o.kelb) std::printf("kelb file before compaction: %.1f MiB\n", mib(prepared_size));
  std::printf("%-4s | %8s %8s %7s %8s %8s %6s | %8s %8s %7s %8s %6s | %6s %8s\n", "run", "kelb s", "cpu s", "faults",
              "sync s", "cut s", "MiB", "lmdb s", "cpu s", "faults", "+sync s", "MiB", "k/l", "k/l+sync");
  std::vector<double> kelb_s, kelb_cpu, kelb_sync, kelb_cut, lmdb_s, lmdb_cpu, lmdb_synced, ratios, synced_ratios;
  uint64_t kelb_size = 0, lmdb_size = 0, kelb_allocated = 0;
  std::optional<FileCalls> calls;
  bool calls_varied = false;
  auto ratio = [](double k, double l) { return l > 0 ? fmt::format("{:.2f}", k / l) : std::string("-"); };
  for (size_t r = 0; r < o.warmups + o.runs; ++r) {
    const bool counted = r >= o.warmups;
    Run k, l;
    if (o.kelb) {
      k = kelb_run(prepared, work, expected, &kelb_allocated);
      if (counted) {
        kelb_s.push_back(k.seconds);
        kelb_cpu.push_back(k.cpu_seconds);
        kelb_sync.push_back(k.calls.sync_seconds);
        kelb_cut.push_back(k.calls.cut_seconds);
        if (calls && !(*calls == k.calls)) calls_varied = true;
        calls = k.calls;
      }
      kelb_size = k.size;
    }
    if (o.lmdb) {
      l = lmdb->compact();
      if (counted) {
        lmdb_s.push_back(l.seconds);
        lmdb_cpu.push_back(l.cpu_seconds);
        lmdb_synced.push_back(l.seconds + l.sync_seconds);
      }
      lmdb_size = l.size;
    }
    if (counted && o.kelb && o.lmdb) {
      ratios.push_back(k.seconds / l.seconds);
      synced_ratios.push_back(k.seconds / (l.seconds + l.sync_seconds));
    }
    const std::string label = counted ? fmt::format("{}", r + 1 - o.warmups) : fmt::format("w{}", r + 1);
    std::printf("%-4s | %8.3f %8.3f %7llu %8.3f %8.3f %6.1f | %8.3f %8.3f %7llu %8.3f %6.1f | %6s %8s\n",
                label.c_str(), k.seconds, k.cpu_seconds, static_cast<unsigned long long>(k.faults),
                k.calls.sync_seconds, k.calls.cut_seconds, mib(k.size), l.seconds, l.cpu_seconds,
                static_cast<unsigned long long>(l.faults), l.seconds + l.sync_seconds, mib(l.size),
                ratio(k.seconds, l.seconds).c_str(), ratio(k.seconds, l.seconds + l.sync_seconds).c_str());
  }
  auto med = [](const std::vector<double>& v) { return v.empty() ? std::string("-") : fmt::format("{:.2f}", median(v)); };
  std::printf("%-4s | %8.3f %8.3f %7s %8.3f %8.3f %6.1f | %8.3f %8.3f %7s %8.3f %6.1f | %6s %8s\n", "med",
              median(kelb_s), median(kelb_cpu), "", median(kelb_sync), median(kelb_cut), mib(kelb_size),
              median(lmdb_s), median(lmdb_cpu), "", median(lmdb_synced), mib(lmdb_size), med(ratios).c_str(),
              med(synced_ratios).c_str());
  auto spread = [](const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    std::printf("%s over %zu runs: median %.2f, lowest %.2f, quartiles %.2f-%.2f, highest %.2f\n", what, v.size(),
                median(v), store_compare::quantile(v, 0), store_compare::quantile(v, 0.25),
                store_compare::quantile(v, 0.75), store_compare::quantile(v, 1));
  };
  spread("kelb/lmdb", ratios);
  spread("kelb/lmdb+sync", synced_ratios);
  if (o.kelb) {
    std::printf("kelb after compaction: file %.1f MiB, allocated %.1f MiB, file minus allocated %.1f%% of the file\n",
                mib(kelb_size), mib(kelb_allocated),
                kelb_size ? 100.0 * double(kelb_size - std::min(kelb_size, kelb_allocated)) / double(kelb_size) : 0.0);
  }
  if (calls) {
    std::printf("kelb compaction asked the file system for: %llu syncs, %llu length cuts, %llu growths, %llu writes "
                "(%.1f MiB), %llu writeback hints, %llu reads%s\n",
                static_cast<unsigned long long>(calls->syncs), static_cast<unsigned long long>(calls->cuts),
                static_cast<unsigned long long>(calls->grows), static_cast<unsigned long long>(calls->writes),
                mib(calls->written), static_cast<unsigned long long>(calls->hints),
                static_cast<unsigned long long>(calls->reads), calls_varied ? " (last run; the counts varied)" : "");
  }
  std::printf("(k/l: kelb over LMDB, the median of the per-run ratios; +sync: LMDB's copy and a sync of it; cpu: user "
              "and system seconds of every thread; sync, cut: kelb's time in syncs and in cutting the file; faults: minor page faults)\n");
  fs::remove(work);
  lmdb.reset();
  if (own_dir && !o.keep) fs::remove_all(o.dir);
  return 0;
}
