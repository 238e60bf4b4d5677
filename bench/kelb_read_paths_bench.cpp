// Figures of kelb's read paths alone, for profiling: loads N records of the comparison
// benchmark's shape (40-byte random keys, 200-byte values) once, then times whole-table range
// scans and random point reads from one or more threads. Each phase runs in its own function so that a
// profiler can be pointed at it (callgrind --toggle-collect=*load_phase*, *scan_phase* or *get_phase*).
//
// Usage: kelb_read_paths_bench [--records N] [--scans N] [--gets N] [--threads N] [--dir PATH]
//                              [--reuse]
// (--threads: the point reads are shared out among that many threads, one read transaction each;
// --reuse: with --dir, a file loaded by an earlier run with the same --records is opened instead
// of loaded again, and one untimed scan fills the cache, so that a profile holds only the reads)
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelb/db.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view TABLE = "bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kelb_read_paths_bench: %s\n", what.c_str());
  std::exit(2);
}

std::string random_key(std::mt19937_64& rng) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string k(40, '0');
  for (char& c : k) c = HEX[rng() & 15];
  return k;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

__attribute__((noinline)) void load_phase(kelb::Database& db, const std::vector<std::string>& keys) {
  std::string value(200, 'v');
  for (size_t i = 0; i < keys.size(); i += 10'000) {
    auto txn = db.begin_write();
    if (!txn) die(txn.error().to_string());
    {
      auto table = txn->open_table(TABLE);
      if (!table) die(table.error().to_string());
      for (size_t j = i; j < std::min(keys.size(), i + 10'000); ++j) {
        value[0] = keys[j][0];
        if (auto r = table->insert(keys[j], std::string_view(value)); !r) die(r.error().to_string());
      }
    }
    if (auto c = txn->commit(); !c) die(c.error().to_string());
  }
}

__attribute__((noinline)) size_t scan_phase(kelb::Database& db, size_t scans) {
  size_t total = 0;
  for (size_t s = 0; s < scans; ++s) {
    auto txn = db.begin_read();
    if (!txn) die(txn.error().to_string());
    auto table = txn->open_table(TABLE);
    if (!table) die(table.error().to_string());
    auto range = table->range_from("");
    for (;;) {
      auto next = range.next();
      if (!next) die(next.error().to_string());
      if (!*next) break;
      if ((*next)->value.value()[0] != static_cast<uint8_t>((*next)->key.value()[0])) die("wrong value");
      ++total;
    }
  }
  return total;
}

__attribute__((noinline)) size_t get_phase(kelb::Database& db, const std::vector<std::string>& keys,
                                           std::span<const uint32_t> order) {
  auto txn = db.begin_read();
  if (!txn) die(txn.error().to_string());
  auto table = txn->open_table(TABLE);
  if (!table) die(table.error().to_string());
  size_t found = 0;
  for (uint32_t i : order) {
    auto got = table->get(keys[i]);
    if (!got) die(got.error().to_string());
    if (*got && (*got)->value()[0] == static_cast<uint8_t>(keys[i][0])) ++found;
  }
  return found;
}

size_t parse_count(const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v == 0) die(fmt::format("not a positive count: {}", s));
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  size_t records = 200'000, scans = 5, gets = 500'000, threads = 1;
  fs::path dir;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", a));
      return argv[++i];
    };
    if (a == "--records") records = parse_count(next());
    else if (a == "--scans") scans = parse_count(next());
    else if (a == "--gets") gets = parse_count(next());
    else if (a == "--threads") threads = parse_count(next());
    else if (a == "--dir") dir = next();
    else if (a == "--reuse") reuse = true;
    else die(fmt::format("unknown option {}", a));
  }
  bool own = dir.empty();
  if (reuse && own) die("--reuse needs --dir");
  if (own) dir = fs::temp_directory_path() / fmt::format("kelb-read-paths-{}", ::getpid());
  fs::create_directories(dir);

  std::mt19937_64 rng(0x72656164);
  std::vector<std::string> keys(records);
  for (auto& k : keys) k = random_key(rng);
  std::vector<uint32_t> order(gets);
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(records - 1));
  for (auto& o : order) o = pick(rng);

  {
    const bool loaded = reuse && fs::exists(dir / "bench.kelb");
    if (!loaded) fs::remove(dir / "bench.kelb");
    auto db = kelb::Database::create(dir / "bench.kelb");
    if (!db) die(db.error().to_string());
    auto t0 = Clock::now();
    double load_s = 0;
    if (loaded) {
      if (size_t warm = scan_phase(*db, 1); warm != records)
        die(fmt::format("the reused file holds {} records, not {}", warm, records));
    } else {
      load_phase(*db, keys);
      load_s = seconds_since(t0);
    }
    t0 = Clock::now();
    size_t scanned = scan_phase(*db, scans);
    double scan_s = seconds_since(t0);
    if (scanned != scans * records) die(fmt::format("scanned {} of {}", scanned, scans * records));
    t0 = Clock::now();
    std::vector<size_t> found_by(threads, 0);
    std::vector<std::thread> pool;
    const size_t per = gets / threads;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        size_t n = t + 1 == threads ? gets - t * per : per;
        found_by[t] = get_phase(*db, keys, std::span<const uint32_t>(order).subspan(t * per, n));
      });
    for (auto& th : pool) th.join();
    double get_s = seconds_since(t0);
    size_t found = 0;
    for (size_t f : found_by) found += f;
    if (found != gets) die(fmt::format("found {} of {}", found, gets));
    std::printf("records %zu: load %.0f/s, scan %.3g keys/s, get %.3g/s (%zu threads)\n", records, loaded ? 0.0 : records / load_s,
                scanned / scan_s, gets / get_s, threads);
  }
  if (own) fs::remove_all(dir);
  return 0;
}
