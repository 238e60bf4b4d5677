// Side-by-side figures of kelb and two other embedded stores on the same file system and the
// same data: durable single-record commits, a bulk load, random point reads with one and eight
// threads, a range scan, the file size after the load, and compaction after deleting most of
// the data. Prints each store's figures and kelb's ratio to each of the others.
//
// Usage: kelb_compare_bench [--records N] [--commits N] [--commit-records K] [--reads N] [--scan N] [--batch N]
//                           [--dir PATH] [--stores kelb,lmdb,sqlite] [--keep] [--load-growth F]
//                           [--rounds R] [--warm-up N] [--cache-mib M] [--load-rounds R]
//                           [--value-len N] [--values MIN-MAX] [--read-rounds R]
//                           [--scans N] [--scan-len N] [--ascending] [--no-kept-leaf]
//                           [--no-keep-rewritten]
//
// The durable commits come first and are measured under the same conditions for every store:
// all stores are open at once, each makes the same N untimed commits first (--warm-up, default
// 32: a table exists and the file has its working shape; SQLite's log grows until its first
// checkpoint, after about a thousand one-page commits, and is overwritten from then on), and then the timed commits are split into R rounds in
// which the stores take turns, the first store of a round changing from round to round. A sync
// costs what the disk happens to be doing at that moment, so a ratio taken from alternating
// rounds is far steadier than one from two separate stretches; the table shows each store's
// median round, and with R > 1 a per-round table and the median of the per-round ratios follow.
// --commit-records K makes each timed commit insert K random keys instead of one (the warm-up
// commits keep one each), so the row measures durable batch commits: every key of a commit lands
// in another leaf of a table that holds the keys of the commits before it.
//
// --value-len N sets the length of every value (default 200); --values MIN-MAX gives each key a
// length of its own in that range, from the key's hash.
//
// --cache-mib M sets kelb's cache budget (default 1024): a load scaled down by some factor with
// the budget scaled down by the same factor outgrows the cache as the full-size load does.
//
// --load-growth F measures only how the bulk load scales: each store loads N random records
// into a fresh file, then F times N into another, and the time ratio is printed (F = 10 with
// the default 1M records is the 10M-against-1M figure). Keys are made batch by batch, outside
// the timed calls, so ten million of them never sit in memory at once.
//
// --load-rounds R measures only the bulk load, as the commits are measured: R rounds in which
// the stores take turns loading N random records into a fresh file, the first store changing
// from round to round; the table shows each round, each store's median and the median of the
// per-round ratios. A load's rate swings by a third from one run to the next on a shared disk,
// so one run of each store says little about their ratio.
//
// --ascending makes the keys of the bulk load (--load-rounds and --load-growth) ascend, each a
// count written as 40 digits, in place of random keys: a load of sorted data, whose inserts land
// in the leaf the one before changed. --no-kept-leaf turns off kelb's inserts into that leaf
// without a descent, to measure what they save. --no-keep-rewritten turns off kelb's keeping of
// the pages a large flush of a rewrite wrote, to measure what that keeping costs and saves.
//
// --read-rounds R measures only the reads: each store loads N records (batches of --batch,
// untimed), then R rounds follow, each with one pass of every read workload per store: point
// reads with one and with eight threads (--reads lookups each), --scans range scans of
// --scan-len keys (default 1,000 of 1,000) from random starting keys, and a scan of the whole
// table. Within a round each workload runs on every store before the next one starts, the first
// store changing from round to round, so a slow stretch of a shared machine falls on both sides;
// the tables show each round, each store's median and the median of the per-round ratios.
#include <fmt/format.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelb/compaction.hpp"
#include "kelb/db.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "store_compare.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shortest and longest value (--value-len N: both N; --values MIN-MAX).
store_compare::ValueLengths value_lengths;

struct Options {
  size_t records = 1'000'000;
  size_t commits = 2'000;
  size_t commit_records = 1;  // keys each timed commit inserts
  size_t reads = 1'000'000;
  size_t scan = 100'000;
  size_t batch = 10'000;
  fs::path dir;
  std::vector<std::string> stores{"kelb", "lmdb", "sqlite"};
  bool keep = false;
  size_t load_growth = 0;  // 0: the full comparison
  size_t rounds = 1;
  size_t warm_up = 32;  // untimed commits each store makes before the timed ones
  size_t load_rounds = 0;  // 0: the full comparison
  size_t read_rounds = 0;  // 0: the full comparison
  size_t scans = 1'000;    // range scans per pass of --read-rounds
  size_t scan_len = 1'000; // keys per range scan of --read-rounds
  bool ascending = false;  // the bulk load's keys ascend
};

[[noreturn]] void die(const std::string& what) { store_compare::die("kelb_compare_bench", what); }

// The workload's data: distinct random 40-hex keys and 200-byte values, the same for every
// store. Values are derived from the key so a read can be checked without a second table.
struct Dataset {
  std::vector<std::string> keys;          // load order (random)
  std::vector<std::string> sorted_keys;   // for the scan's start and its expected count
  std::vector<std::string> commit_keys;   // the timed durable commits' keys, disjoint from keys
  std::vector<std::string> warm_up_keys;  // untimed commits before them, disjoint from both
  std::vector<uint32_t> read_order;       // indices into keys for the point reads

  static Dataset make(const Options& o) {
    Dataset d;
    std::mt19937_64 rng(store_compare::KEY_SEED);
    d.keys.reserve(o.records);
    for (size_t i = 0; i < o.records; ++i) d.keys.push_back(store_compare::hex_key(rng));
    // 160 random bits make a repeat practically impossible, but the check is cheap.
    d.sorted_keys = d.keys;
    std::sort(d.sorted_keys.begin(), d.sorted_keys.end());
    if (std::adjacent_find(d.sorted_keys.begin(), d.sorted_keys.end()) != d.sorted_keys.end())
      die("duplicate key generated");
    for (size_t i = 0; i < o.commits * o.commit_records; ++i) {
      // A prefix no loaded key has keeps the two sets apart.
      std::string k = store_compare::hex_key(rng);
      k[0] = 'z';
      d.commit_keys.push_back(std::move(k));
    }
    for (size_t i = 0; i < o.warm_up; ++i) {
      std::string k = store_compare::hex_key(rng);
      k[0] = 'y';
      d.warm_up_keys.push_back(std::move(k));
    }
    d.read_order.resize(o.reads);
    std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(o.records - 1));
    for (auto& r : d.read_order) r = pick(rng);
    return d;
  }
};

}  // namespace

namespace kelb_compare {

// One store under test. Every call is a complete transaction of its own.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string name() const = 0;
  // Inserts each key with its value in one durable transaction.
  virtual void put_batch(std::span<const std::string> keys) = 0;
  virtual void delete_batch(std::span<const std::string> keys) = 0;
  // Looks up keys[i] for each i of order in one read transaction; counts the hits that carry
  // the expected value. Called from several threads at once.
  virtual size_t get_many(std::span<const std::string> keys, std::span<const uint32_t> order) = 0;
  // Reads up to count records in key order from the first key at or after from.
  virtual size_t scan(std::string_view from, size_t count) = 0;
  virtual uint64_t file_size() = 0;
  // Compacts the store and answers its size afterwards.
  virtual uint64_t compact() = 0;
};

namespace {
using store_compare::key_hash;
using store_compare::mix;
}  // namespace

size_t value_length(std::string_view key) { return store_compare::value_length(key, value_lengths); }
std::string value_for(std::string_view key) { return store_compare::value_for(key, value_lengths); }

// The first byte of value_for(key), cheap enough to check on every read.
char value_tag(std::string_view key) { return static_cast<char>(mix(key_hash(key)) >> 56); }

uint64_t path_size(const fs::path& p) {
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return fs::file_size(p, ec);
  uint64_t total = 0;
  if (fs::is_directory(p, ec))
    for (auto& e : fs::recursive_directory_iterator(p, ec))
      if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

}  // namespace kelb_compare

namespace {

using kelb_compare::Store;
using kelb_compare::value_for;
using kelb_compare::value_length;
using kelb_compare::value_tag;

// ---------------------------------------------------------------------------------------------
// LMDB: default (fully synced) environment, one unnamed database.

void lmdb_check(int rc, const char* what) {
  if (rc != MDB_SUCCESS) throw std::runtime_error(fmt::format("lmdb {}: {}", what, mdb_strerror(rc)));
}

class LmdbStore final : public Store {
 public:
  explicit LmdbStore(fs::path dir) : dir_(std::move(dir)) {
    store_compare::open_lmdb(dir_, 126, env_, dbi_, lmdb_check);
  }
  ~LmdbStore() override {
    if (env_) mdb_env_close(env_);
  }
  std::string name() const override { return "lmdb"; }

  void put_batch(std::span<const std::string> keys) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (auto& k : keys) {
      std::string v = value_for(k);
      MDB_val mk{k.size(), const_cast<char*>(k.data())};
      MDB_val mv{v.size(), v.data()};
      int rc = mdb_put(txn, dbi_, &mk, &mv, 0);
      if (rc != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        lmdb_check(rc, "put");
      }
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
  }

  void delete_batch(std::span<const std::string> keys) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (auto& k : keys) {
      MDB_val mk{k.size(), const_cast<char*>(k.data())};
      int rc = mdb_del(txn, dbi_, &mk, nullptr);
      if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        lmdb_check(rc, "del");
      }
    }
    lmdb_check(mdb_txn_commit(txn), "commit");
  }

  size_t get_many(std::span<const std::string> keys, std::span<const uint32_t> order) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    size_t found = 0;
    for (uint32_t i : order) {
      const std::string& k = keys[i];
      MDB_val mk{k.size(), const_cast<char*>(k.data())};
      MDB_val mv;
      if (mdb_get(txn, dbi_, &mk, &mv) == MDB_SUCCESS && mv.mv_size == value_length(k) &&
          static_cast<const char*>(mv.mv_data)[0] == value_tag(k))
        ++found;
    }
    mdb_txn_abort(txn);
    return found;
  }

  size_t scan(std::string_view from, size_t count) override {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* cur = nullptr;
    lmdb_check(mdb_cursor_open(txn, dbi_, &cur), "cursor_open");
    MDB_val mk{from.size(), const_cast<char*>(from.data())};
    MDB_val mv;
    size_t n = 0;
    uint64_t sum = 0;
    int rc = mdb_cursor_get(cur, &mk, &mv, MDB_SET_RANGE);
    while (rc == MDB_SUCCESS && n < count) {
      sum += static_cast<const uint8_t*>(mv.mv_data)[mv.mv_size - 1] + mk.mv_size;
      ++n;
      rc = mdb_cursor_get(cur, &mk, &mv, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    if (sum == 0 && n > 0) std::fprintf(stderr, "lmdb: empty scan sum\n");
    return n;
  }

  uint64_t file_size() override { return kelb_compare::path_size(dir_ / "data.mdb"); }

  // The compacting copy writes a fresh file of the live pages only.
  uint64_t compact() override {
    fs::path out = dir_.string() + "-copy";
    fs::remove_all(out);
    fs::create_directories(out);
    lmdb_check(mdb_env_copy2(env_, out.c_str(), MDB_CP_COMPACT), "env_copy2");
    uint64_t size = kelb_compare::path_size(out / "data.mdb");
    fs::remove_all(out);
    return size;
  }

 private:
  fs::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---------------------------------------------------------------------------------------------
// SQLite: write-ahead log, synchronous=FULL, a WITHOUT ROWID table keyed by text.

void sq_check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(fmt::format("sqlite {}: {}", what, sqlite3_errmsg(db)));
}

struct SqStmt {
  sqlite3_stmt* s = nullptr;
  SqStmt(sqlite3* db, const char* sql) { sq_check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr), sql); }
  ~SqStmt() { sqlite3_finalize(s); }
  SqStmt(const SqStmt&) = delete;
  SqStmt& operator=(const SqStmt&) = delete;
};

sqlite3* sq_open(const fs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("sqlite open: " + msg);
  }
  // Reader threads open their connections at the same moment; setting the journal mode takes a
  // lock for an instant, so a connection waits for it rather than failing with "locked".
  sqlite3_busy_timeout(db, 10'000);
  sq_check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr),
           "pragma");
  return db;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(fs::path dir) : dir_(std::move(dir)), file_(dir_ / "bench.sqlite") {
    fs::create_directories(dir_);
    db_ = sq_open(file_);
    sq_check(db_,
             sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID",
                          nullptr, nullptr, nullptr),
             "create");
  }
  ~SqliteStore() override { sqlite3_close(db_); }
  std::string name() const override { return "sqlite"; }

  void put_batch(std::span<const std::string> keys) override {
    exec("BEGIN");
    SqStmt st(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)");
    for (auto& k : keys) {
      std::string v = value_for(k);
      sqlite3_bind_text(st.s, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st.s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sq_check(db_, sqlite3_step(st.s), "insert");
      sqlite3_reset(st.s);
    }
    exec("COMMIT");
  }

  void delete_batch(std::span<const std::string> keys) override {
    exec("BEGIN");
    SqStmt st(db_, "DELETE FROM kv WHERE k = ?1");
    for (auto& k : keys) {
      sqlite3_bind_text(st.s, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sq_check(db_, sqlite3_step(st.s), "delete");
      sqlite3_reset(st.s);
    }
    exec("COMMIT");
  }

  // Each call opens its own connection, as a reader thread of a real program would.
  size_t get_many(std::span<const std::string> keys, std::span<const uint32_t> order) override {
    sqlite3* db = sq_open(file_);
    size_t found = 0;
    {
      SqStmt st(db, "SELECT v FROM kv WHERE k = ?1");
      sq_check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin");
      for (uint32_t i : order) {
        const std::string& k = keys[i];
        sqlite3_bind_text(st.s, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
        if (sqlite3_step(st.s) == SQLITE_ROW && sqlite3_column_bytes(st.s, 0) == static_cast<int>(value_length(k)) &&
            static_cast<const char*>(sqlite3_column_blob(st.s, 0))[0] == value_tag(k))
          ++found;
        sqlite3_reset(st.s);
      }
      sq_check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
    }
    sqlite3_close(db);
    return found;
  }

  size_t scan(std::string_view from, size_t count) override {
    SqStmt st(db_, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k LIMIT ?2");
    sqlite3_bind_text(st.s, 1, from.data(), static_cast<int>(from.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st.s, 2, static_cast<sqlite3_int64>(count));
    size_t n = 0;
    uint64_t sum = 0;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      sum += static_cast<const uint8_t*>(sqlite3_column_blob(st.s, 1))[sqlite3_column_bytes(st.s, 1) - 1] +
             static_cast<uint64_t>(sqlite3_column_bytes(st.s, 0));
      ++n;
    }
    if (sum == 0 && n > 0) std::fprintf(stderr, "sqlite: empty scan sum\n");
    return n;
  }

  // The log is folded into the main file first, so the size is the store's whole footprint.
  uint64_t file_size() override {
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return kelb_compare::path_size(file_) + kelb_compare::path_size(file_.string() + "-wal");
  }

  uint64_t compact() override {
    exec("VACUUM");
    return file_size();
  }

 private:
  void exec(const char* sql) { sq_check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

  fs::path dir_;
  fs::path file_;
  sqlite3* db_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// kelb: one program table, durable commits, read transactions per reader.

[[noreturn]] void kelb_fail(const std::string& what, const std::string& error) {
  throw std::runtime_error(fmt::format("kelb {}: {}", what, error));
}

// kelb's cache budget (--cache-mib).
uint64_t kelb_cache_bytes = kelb::Database::DEFAULT_CACHE_SIZE;

class KelbStore final : public Store {
 public:
  explicit KelbStore(fs::path dir) : dir_(std::move(dir)), file_(dir_ / "bench.kelb") {
    fs::create_directories(dir_);
    auto backend = kelb::FileBackend::open(file_, kelb::FileBackend::Options{.create = true});
    if (!backend) kelb_fail("create", backend.error().to_string());
    auto db = kelb::Database::open_with_backend(std::move(*backend), true, kelb::Database::DEFAULT_PAGE_SIZE,
                                                std::nullopt, kelb_cache_bytes, 0, kelb::RepairCallback{});
    if (!db) kelb_fail("create", db.error().to_string());
    db_.emplace(std::move(*db));
  }
  std::string name() const override { return "kelb"; }

  void put_batch(std::span<const std::string> keys) override {
    auto txn = db_->begin_write();
    if (!txn) kelb_fail("begin_write", txn.error().to_string());
    {
      auto table = txn->open_table(TABLE);
      if (!table) kelb_fail("open_table", table.error().to_string());
      for (auto& k : keys) {
        std::string v = value_for(k);
        auto r = table->insert(k, std::string_view(v));
        if (!r) kelb_fail("insert", r.error().to_string());
      }
    }
    auto c = txn->commit();
    if (!c) kelb_fail("commit", c.error().to_string());
  }

  void delete_batch(std::span<const std::string> keys) override {
    auto txn = db_->begin_write();
    if (!txn) kelb_fail("begin_write", txn.error().to_string());
    {
      auto table = txn->open_table(TABLE);
      if (!table) kelb_fail("open_table", table.error().to_string());
      for (auto& k : keys) {
        auto r = table->remove(k);
        if (!r) kelb_fail("remove", r.error().to_string());
      }
    }
    auto c = txn->commit();
    if (!c) kelb_fail("commit", c.error().to_string());
  }

  size_t get_many(std::span<const std::string> keys, std::span<const uint32_t> order) override {
    auto txn = db_->begin_read();
    if (!txn) kelb_fail("begin_read", txn.error().to_string());
    auto table = txn->open_table(TABLE);
    if (!table) kelb_fail("open_table", table.error().to_string());
    size_t found = 0;
    for (uint32_t i : order) {
      const std::string& k = keys[i];
      auto got = table->get(k);
      if (!got) kelb_fail("get", got.error().to_string());
      if (*got) {
        auto v = (*got)->value();
        if (v.size() == value_length(k) && static_cast<char>(v[0]) == value_tag(k)) ++found;
      }
    }
    return found;
  }

  size_t scan(std::string_view from, size_t count) override {
    auto txn = db_->begin_read();
    if (!txn) kelb_fail("begin_read", txn.error().to_string());
    auto table = txn->open_table(TABLE);
    if (!table) kelb_fail("open_table", table.error().to_string());
    auto range = table->range_from(from);
    size_t n = 0;
    uint64_t sum = 0;
    while (n < count) {
      auto next = range.next();
      if (!next) kelb_fail("range", next.error().to_string());
      if (!*next) break;
      sum += (*next)->value.value().back() + (*next)->key.value().size();
      ++n;
    }
    if (sum == 0 && n > 0) std::fprintf(stderr, "kelb: empty scan sum\n");
    return n;
  }

  uint64_t file_size() override { return kelb_compare::path_size(file_); }

  uint64_t compact() override {
    auto moved = kelb::compact(*db_);
    if (!moved) kelb_fail("compact", moved.error().to_string());
    return file_size();
  }

 private:
  static constexpr std::string_view TABLE = "bench";
  fs::path dir_;
  fs::path file_;
  std::optional<kelb::Database> db_;
};

// ---------------------------------------------------------------------------------------------
// The workload.

struct Figures {
  double commits_per_s = 0;
  double load_per_s = 0;
  double reads1_per_s = 0;
  double reads8_per_s = 0;
  double scan_per_s = 0;
  double load_size = 0;
  double compact_s = 0;
  double compact_size = 0;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double timed_reads(Store& s, const Dataset& d, size_t threads) {
  std::vector<std::thread> pool;
  std::vector<size_t> found(threads, 0);
  size_t per = d.read_order.size() / threads;
  auto t0 = Clock::now();
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::span<const uint32_t> slice(d.read_order.data() + t * per, per);
      found[t] = s.get_many(d.keys, slice);
    });
  for (auto& th : pool) th.join();
  double secs = seconds_since(t0);
  size_t total = 0;
  for (size_t f : found) total += f;
  if (total != per * threads) die(fmt::format("{}: {} of {} point reads found", s.name(), total, per * threads));
  return static_cast<double>(per * threads) / secs;
}

using store_compare::median;

// A rate of each store in each round (stores taking turns), in the order of `names`.
struct Rounds {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rates;  // rates[round][store]
};

// The durable commits of every store, in alternating rounds (see the head of this file), each of
// --commit-records keys. Every store makes exactly the same commits.
Rounds run_commits(const std::vector<std::pair<std::string, Store*>>& stores, const Dataset& d,
                         const Options& o) {
  Rounds result;
  for (auto& [name, store] : stores) {
    result.names.push_back(name);
    std::fprintf(stderr, "[%s] warm-up commits...\n", name.c_str());
    for (auto& k : d.warm_up_keys) store->put_batch(std::span<const std::string>(&k, 1));
  }
  const size_t per_commit = o.commit_records;
  const size_t commits = d.commit_keys.size() / per_commit;
  const size_t rounds = std::min(o.rounds, commits);
  std::fprintf(stderr, "durable commits of %zu record(s), %zu round(s)...\n", per_commit, rounds);
  for (size_t r = 0; r < rounds; ++r) {
    const size_t first = commits * r / rounds;
    const size_t end = commits * (r + 1) / rounds;
    std::vector<double> rates(stores.size(), 0);
    for (size_t turn = 0; turn < stores.size(); ++turn) {
      const size_t i = (r + turn) % stores.size();
      auto t0 = Clock::now();
      for (size_t c = first; c < end; ++c)
        stores[i].second->put_batch(std::span<const std::string>(&d.commit_keys[c * per_commit], per_commit));
      rates[i] = static_cast<double>(end - first) / seconds_since(t0);
    }
    result.rates.push_back(std::move(rates));
  }
  return result;
}

// The rounds one by one, each store's median and the median of kelb's per-round ratios to
// each other store. `what` names the rate ("durable single-record commits /s").
void print_rounds(const Rounds& cr, const char* what) {
  auto kelb = std::find(cr.names.begin(), cr.names.end(), "kelb");
  const size_t k = static_cast<size_t>(kelb - cr.names.begin());
  std::printf("%s by round (stores take turns; medians last)\n%-8s", what, "round");
  for (auto& name : cr.names) std::printf(" %14s", name.c_str());
  if (kelb != cr.names.end())
    for (size_t i = 0; i < cr.names.size(); ++i)
      if (i != k) std::printf(" %14s", ("kelb/" + cr.names[i]).c_str());
  std::printf("\n");
  std::vector<std::vector<double>> ratios(cr.names.size());
  for (size_t r = 0; r < cr.rates.size(); ++r) {
    std::printf("%-8zu", r + 1);
    for (double v : cr.rates[r]) std::printf(" %14.4g", v);
    if (kelb != cr.names.end())
      for (size_t i = 0; i < cr.names.size(); ++i)
        if (i != k) {
          ratios[i].push_back(cr.rates[r][k] / cr.rates[r][i]);
          std::printf(" %14.2f", ratios[i].back());
        }
    std::printf("\n");
  }
  std::printf("%-8s", "median");
  for (size_t i = 0; i < cr.names.size(); ++i) {
    std::vector<double> column;
    for (auto& row : cr.rates) column.push_back(row[i]);
    std::printf(" %14.4g", median(column));
  }
  if (kelb != cr.names.end())
    for (size_t i = 0; i < cr.names.size(); ++i)
      if (i != k) std::printf(" %14.2f", median(ratios[i]));
  std::printf("\n(the ratio column is the median of the per-round ratios)\n");
}

// Everything after the commits: bulk load, point reads, range scan, delete and compaction.
Figures run_store(Store& s, const Dataset& d, const Options& o) {
  Figures f;
  std::fprintf(stderr, "[%s] bulk load...\n", s.name().c_str());
  auto t0 = Clock::now();
  for (size_t i = 0; i < d.keys.size(); i += o.batch) {
    size_t n = std::min(o.batch, d.keys.size() - i);
    s.put_batch(std::span<const std::string>(d.keys.data() + i, n));
  }
  f.load_per_s = static_cast<double>(d.keys.size()) / seconds_since(t0);
  f.load_size = static_cast<double>(s.file_size());

  std::fprintf(stderr, "[%s] point reads...\n", s.name().c_str());
  f.reads1_per_s = timed_reads(s, d, 1);
  f.reads8_per_s = timed_reads(s, d, 8);

  std::fprintf(stderr, "[%s] range scan...\n", s.name().c_str());
  size_t want = std::min(o.scan, d.sorted_keys.size());
  const std::string& from = d.sorted_keys[(d.sorted_keys.size() - want) / 2];
  t0 = Clock::now();
  size_t got = s.scan(from, want);
  f.scan_per_s = static_cast<double>(got) / seconds_since(t0);
  if (got != want) die(fmt::format("{}: scan returned {} of {} keys", s.name(), got, want));

  // Delete three of every four loaded records, then compact.
  std::fprintf(stderr, "[%s] delete and compact...\n", s.name().c_str());
  std::vector<std::string> doomed;
  for (size_t i = 0; i < d.keys.size(); ++i)
    if (i % 4 != 0) doomed.push_back(d.keys[i]);
  for (size_t i = 0; i < doomed.size(); i += o.batch)
    s.delete_batch(std::span<const std::string>(doomed.data() + i, std::min(o.batch, doomed.size() - i)));
  t0 = Clock::now();
  f.compact_size = static_cast<double>(s.compact());
  f.compact_s = seconds_since(t0);
  return f;
}

std::unique_ptr<Store> make_store(const std::string& name, const fs::path& dir) {
  if (name == "lmdb") return std::make_unique<LmdbStore>(dir / "lmdb");
  if (name == "sqlite") return std::make_unique<SqliteStore>(dir / "sqlite");
  if (name == "kelb") return std::make_unique<KelbStore>(dir / "kelb");
  die("unknown store " + name);
}

// Loads `records` random records in batches into a fresh store; answers the seconds spent in
// the store's calls only (making the keys is not timed).
double timed_fresh_load(const std::string& name, const fs::path& dir, size_t records, const Options& o) {
  fs::remove_all(dir / name);
  auto store = make_store(name, dir);
  std::mt19937_64 rng(store_compare::KEY_SEED);
  std::vector<std::string> batch;
  double secs = 0;
  for (size_t done = 0; done < records;) {
    size_t n = std::min(o.batch, records - done);
    batch.clear();
    for (size_t i = 0; i < n; ++i)
      batch.push_back(o.ascending ? fmt::format("{:040}", done + i) : store_compare::hex_key(rng));
    auto t0 = Clock::now();
    store->put_batch(batch);
    secs += seconds_since(t0);
    done += n;
  }
  uint64_t size = store->file_size();
  store.reset();
  fs::remove_all(dir / name);
  std::fprintf(stderr, "[%s] %zu records loaded in %.2f s (%.3g records/s), file %.1f MiB\n", name.c_str(),
               records, secs, static_cast<double>(records) / secs, static_cast<double>(size) / (1 << 20));
  return secs;
}

void run_load_growth(const Options& o) {
  std::printf("load growth: %zu then %zu records, batch %zu, dir %s\n", o.records, o.records * o.load_growth,
              o.batch, o.dir.c_str());
  std::printf("%-8s %14s %14s %14s\n", "store", "small s", "large s", "time ratio");
  for (auto& name : o.stores) {
    double small = timed_fresh_load(name, o.dir, o.records, o);
    double large = timed_fresh_load(name, o.dir, o.records * o.load_growth, o);
    std::printf("%-8s %14.2f %14.2f %14.2f\n", name.c_str(), small, large, large / small);
    std::fflush(stdout);
  }
}

void run_load_rounds(const Options& o) {
  std::printf("bulk load: %zu records, batch %zu, %zu round(s), dir %s\n", o.records, o.batch, o.load_rounds,
              o.dir.c_str());
  Rounds rounds{o.stores, {}};
  const size_t n = o.stores.size();
  for (size_t r = 0; r < o.load_rounds; ++r) {
    std::vector<double> rates(n, 0);
    for (size_t turn = 0; turn < n; ++turn) {
      const size_t i = (r + turn) % n;
      rates[i] = static_cast<double>(o.records) / timed_fresh_load(o.stores[i], o.dir, o.records, o);
    }
    rounds.rates.push_back(std::move(rates));
  }
  print_rounds(rounds, "bulk load records /s");
}

// The read workloads of --read-rounds (see the head of this file).
void run_read_rounds(const Options& o, const Dataset& d) {
  std::printf("reads: %zu records, %zu point reads per pass, %zu scans of %zu keys, %zu round(s), dir %s\n",
              o.records, o.reads, o.scans, o.scan_len, o.read_rounds, o.dir.c_str());
  std::vector<std::unique_ptr<Store>> stores;
  for (auto& name : o.stores) {
    fs::remove_all(o.dir / name);
    stores.push_back(make_store(name, o.dir));
    std::fprintf(stderr, "[%s] loading...\n", name.c_str());
    for (size_t i = 0; i < d.keys.size(); i += o.batch)
      stores.back()->put_batch(std::span<const std::string>(d.keys.data() + i, std::min(o.batch, d.keys.size() - i)));
  }
  const size_t scan_len = std::min(o.scan_len, d.sorted_keys.size());
  std::vector<size_t> scan_starts(o.scans);
  std::mt19937_64 rng(store_compare::KEY_SEED + 1);
  std::uniform_int_distribution<size_t> pick(0, d.sorted_keys.size() - scan_len);
  for (auto& s : scan_starts) s = pick(rng);
  auto scans = [&](Store& s) {
    auto t0 = Clock::now();
    for (size_t start : scan_starts) {
      size_t got = s.scan(d.sorted_keys[start], scan_len);
      if (got != scan_len) die(fmt::format("{}: scan returned {} of {} keys", s.name(), got, scan_len));
    }
    return static_cast<double>(scan_starts.size() * scan_len) / seconds_since(t0);
  };
  auto full_scan = [&](Store& s) {
    auto t0 = Clock::now();
    size_t got = s.scan(d.sorted_keys.front(), d.sorted_keys.size() + 1);
    if (got != d.sorted_keys.size()) die(fmt::format("{}: full scan returned {} keys", s.name(), got));
    return static_cast<double>(got) / seconds_since(t0);
  };
  struct Workload {
    const char* what;
    std::function<double(Store&)> pass;
  };
  const std::string range_what = fmt::format("{}-key range scans, keys /s", scan_len);
  const Workload workloads[] = {
      {"point reads /s, 1 thread", [&](Store& s) { return timed_reads(s, d, 1); }},
      {"point reads /s, 8 threads", [&](Store& s) { return timed_reads(s, d, 8); }},
      {range_what.c_str(), scans},
      {"full scan keys /s", full_scan},
  };
  std::vector<Rounds> results;
  for (size_t w = 0; w < std::size(workloads); ++w) results.push_back(Rounds{o.stores, {}});
  const size_t n = stores.size();
  for (size_t r = 0; r < o.read_rounds; ++r) {
    std::fprintf(stderr, "read round %zu...\n", r + 1);
    for (size_t w = 0; w < std::size(workloads); ++w) {
      std::vector<double> rates(n, 0);
      for (size_t turn = 0; turn < n; ++turn) {
        const size_t i = (r + turn) % n;
        rates[i] = workloads[w].pass(*stores[i]);
      }
      results[w].rates.push_back(std::move(rates));
    }
  }
  for (size_t w = 0; w < std::size(workloads); ++w) print_rounds(results[w], workloads[w].what);
}

size_t parse_count(const char* s) { return store_compare::parse_count("kelb_compare_bench", s); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    if (a == "--records") o.records = parse_count(next());
    else if (a == "--commits") o.commits = parse_count(next());
    else if (a == "--commit-records") o.commit_records = parse_count(next());
    else if (a == "--reads") o.reads = parse_count(next());
    else if (a == "--scan") o.scan = parse_count(next());
    else if (a == "--batch") o.batch = parse_count(next());
    else if (a == "--dir") o.dir = next();
    else if (a == "--keep") o.keep = true;
    else if (a == "--load-growth") o.load_growth = parse_count(next());
    else if (a == "--load-rounds") o.load_rounds = parse_count(next());
    else if (a == "--read-rounds") o.read_rounds = parse_count(next());
    else if (a == "--scans") o.scans = parse_count(next());
    else if (a == "--scan-len") o.scan_len = parse_count(next());
    else if (a == "--ascending") o.ascending = true;
    else if (a == "--no-kept-leaf") kelb::set_kept_leaf_inserts(false);
    else if (a == "--no-keep-rewritten") kelb::CachedFile::set_keep_rewritten_pages_default(false);
    else if (a == "--cache-mib") kelb_cache_bytes = uint64_t{parse_count(next())} << 20;
    else if (a == "--rounds") o.rounds = parse_count(next());
    else if (a == "--warm-up") o.warm_up = std::strtoull(next(), nullptr, 10);
    else if (a == "--value-len") value_lengths.min = value_lengths.max = parse_count(next());
    else if (a == "--values") value_lengths = store_compare::parse_value_range("kelb_compare_bench", next());
    else if (a == "--stores") {
      o.stores.clear();
      std::string_view list = next();
      while (!list.empty()) {
        size_t c = list.find(',');
        o.stores.emplace_back(list.substr(0, c));
        list = c == std::string_view::npos ? std::string_view{} : list.substr(c + 1);
      }
    } else if (a == "--help" || a == "-h") {
      std::puts("kelb_compare_bench [--records N] [--commits N] [--commit-records K] [--reads N] [--scan N]\n"
                "                   [--batch N]\n"
                "                   [--dir PATH] [--stores kelb,lmdb,sqlite] [--keep] [--load-growth F]\n"
                "                   [--rounds R] [--warm-up N] [--cache-mib M] [--load-rounds R] [--value-len N]\n"
                "                   [--values MIN-MAX] [--read-rounds R] [--scans N] [--scan-len N]\n"
                "                   [--ascending] [--no-kept-leaf] [--no-keep-rewritten]");
      std::exit(0);
    } else {
      die(fmt::format("unknown option {}", a));
    }
  }
  if (o.reads < 8) die("--reads must be at least 8");
  if (o.commit_records == 0) die("--commit-records must be at least 1");
  return o;
}

std::string human_bytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  while (b >= 1024 && u < 3) {
    b /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", b, units[u]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  bool own_dir = o.dir.empty();
  if (own_dir) o.dir = fs::temp_directory_path() / fmt::format("kelb-compare-{}", ::getpid());
  fs::create_directories(o.dir);
  if (o.load_growth > 0 || o.load_rounds > 0) {
    try {
      if (o.load_rounds > 0) run_load_rounds(o);
      if (o.load_growth > 0) run_load_growth(o);
    } catch (const std::exception& e) {
      die(e.what());
    }
    if (own_dir && !o.keep) fs::remove_all(o.dir);
    return 0;
  }
  std::fprintf(stderr, "data in %s; building %zu records...\n", o.dir.c_str(), o.records);
  Dataset d = Dataset::make(o);
  if (o.read_rounds > 0) {
    try {
      run_read_rounds(o, d);
    } catch (const std::exception& e) {
      die(e.what());
    }
    if (own_dir && !o.keep) fs::remove_all(o.dir);
    return 0;
  }

  std::map<std::string, Figures> figs;
  Rounds commit_rounds;
  try {
    std::vector<std::unique_ptr<Store>> stores;
    std::vector<std::pair<std::string, Store*>> named;
    for (auto& name : o.stores) {
      fs::remove_all(o.dir / name);
      stores.push_back(make_store(name, o.dir));
      named.emplace_back(name, stores.back().get());
    }
    commit_rounds = run_commits(named, d, o);
    for (size_t i = 0; i < stores.size(); ++i) {
      Figures f = run_store(*stores[i], d, o);
      std::vector<double> column;
      for (auto& row : commit_rounds.rates) column.push_back(row[i]);
      f.commits_per_s = median(std::move(column));
      figs[o.stores[i]] = f;
      stores[i].reset();
    }
  } catch (const std::exception& e) {
    die(e.what());
  }

  struct Row {
    const char* label;
    double Figures::*field;
    bool higher_better;
    bool bytes;
  };
  const std::string commit_label = o.commit_records == 1
                                       ? std::string("durable single-record commits /s")
                                       : fmt::format("durable commits of {} records /s", o.commit_records);
  const Row rows[] = {
      {commit_label.c_str(), &Figures::commits_per_s, true, false},
      {"bulk load records /s", &Figures::load_per_s, true, false},
      {"point reads /s, 1 thread", &Figures::reads1_per_s, true, false},
      {"point reads /s, 8 threads", &Figures::reads8_per_s, true, false},
      {"range scan keys /s", &Figures::scan_per_s, true, false},
      {"file size after load", &Figures::load_size, false, true},
      {"compaction seconds", &Figures::compact_s, false, false},
      {"size after delete + compaction", &Figures::compact_size, false, true},
  };

  std::printf("records %zu, commits %zu of %zu record(s) in %zu round(s) after %zu untimed, reads %zu, scan %zu, batch %zu, dir %s\n",
              o.records, o.commits, o.commit_records, commit_rounds.rates.size(), o.warm_up, o.reads, o.scan, o.batch, o.dir.c_str());
  std::printf("%-34s", "");
  for (auto& name : o.stores) std::printf(" %14s", name.c_str());
  bool kelb = figs.count("kelb") > 0;
  std::vector<std::string> others;
  for (auto& name : o.stores)
    if (name != "kelb") others.push_back(name);
  if (kelb)
    for (auto& other : others) std::printf(" %14s", ("kelb/" + other).c_str());
  std::printf("\n");
  for (auto& r : rows) {
    std::printf("%-34s", r.label);
    for (auto& name : o.stores) {
      double v = figs[name].*r.field;
      std::printf(" %14s", r.bytes ? human_bytes(v).c_str() : fmt::format("{:.3g}", v).c_str());
    }
    if (kelb)
      for (auto& other : others) {
        double base = figs[other].*r.field;
        double k = figs["kelb"].*r.field;
        std::printf(" %14s", base > 0 ? fmt::format("{:.2f}", k / base).c_str() : "-");
      }
    std::printf("\n");
  }
  std::printf("(ratios are kelb's figure over the other's: above 1 is more for rates, larger for sizes and times)\n");
  if (o.rounds > 1) print_rounds(commit_rounds, commit_label.c_str());
  if (own_dir && !o.keep) fs::remove_all(o.dir);
  return 0;
}
