// What the benchmarks that run kelb beside LMDB and SQLite share: the key generator, and the key hash
// and mixer their values come from (so both make the same keys and values), a median and quantiles, the count option
// and the failure that ends a run, and the LMDB environment every run opens the same way.
#pragma once

#include <lmdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace store_compare {

// Ends the run of `program` with exit status 2 after "{program}: {what}" on standard error.
[[noreturn]] inline void die(std::string_view program, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), what.c_str());
  std::exit(2);
}

// The length of every generated key, in hex digits.
inline constexpr size_t KEY_LEN = 40;
// The seed of the key generator: the same seed makes the same keys in the same order.
inline constexpr uint64_t KEY_SEED = 0x6b656c62;

// The next random key of KEY_LEN hex digits, four bits a digit, sixteen digits from each draw.
inline std::string hex_key(std::mt19937_64& rng) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string k(KEY_LEN, '0');
  for (size_t at = 0; at < KEY_LEN; at += 16) {
    uint64_t r = rng();
    for (size_t j = at; j < std::min(KEY_LEN, at + 16); ++j) {
      k[j] = HEX[r & 15];
      r >>= 4;
    }
  }
  return k;
}

// FNV-1a of the key's bytes.
inline uint64_t key_hash(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : key) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}

inline uint64_t mix(uint64_t h) {
  h ^= h >> 29;
  return h * 0xbf58476d1ce4e5b9ull;
}

// The median (the mean of the middle two for an even count); 0 for no values.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The q-quantile (0 the lowest, 1 the highest) with linear interpolation between neighbours; 0 for
// no values.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = std::clamp(q, 0.0, 1.0) * double(v.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - double(low));
}

// A whole number above zero, or the run of `program` ends naming the text given.
inline size_t parse_count(std::string_view program, const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v == 0) die(program, fmt::format("not a positive count: {}", s));
  return static_cast<size_t>(v);
}

// The shortest and longest value of a run; every key's value length lies between them.
struct ValueLengths {
  size_t min = 200;
  size_t max = 200;
};

// "MIN-MAX" as value lengths, or the run of `program` ends naming what is wrong.
inline ValueLengths parse_value_range(std::string_view program, std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) die(program, "--values takes MIN-MAX");
  ValueLengths lengths{parse_count(program, std::string(text.substr(0, dash)).c_str()),
                       parse_count(program, std::string(text.substr(dash + 1)).c_str())};
  if (lengths.max < lengths.min) die(program, "--values: MAX below MIN");
  return lengths;
}

// The value of `key`: its length and bytes derived from the key, so that every store gets the
// same bytes and a read can be checked without a second table. Its first byte is
// `mix(key_hash(key)) >> 56`.
inline size_t value_length(std::string_view key, ValueLengths lengths) {
  return lengths.min + size_t(mix(key_hash(key) ^ 0x5bd1e995) % (lengths.max - lengths.min + 1));
}
inline std::string value_for(std::string_view key, ValueLengths lengths) {
  uint64_t h = key_hash(key);
  std::string v(value_length(key, lengths), '\0');
  for (char& c : v) {
    h = mix(h);
    c = static_cast<char>(h >> 56);
  }
  return v;
}

// Opens (creating the folder) a default, fully synced LMDB environment in `dir` with a 64 GiB map
// and MDB_NOTLS, so that each reader thread owns its read transaction outright, and its unnamed
// database. `max_readers` 0 keeps LMDB's default. Each step's result goes to `check(rc, step)`,
// which must not return for a failure.
template <class Check>
void open_lmdb(const std::filesystem::path& dir, unsigned max_readers, MDB_env*& env, MDB_dbi& dbi, Check&& check) {
  std::filesystem::create_directories(dir);
  check(mdb_env_create(&env), "env_create");
  check(mdb_env_set_mapsize(env, size_t{64} << 30), "set_mapsize");
  if (max_readers != 0) check(mdb_env_set_maxreaders(env, max_readers), "set_maxreaders");
  check(mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0644), "env_open");
  MDB_txn* txn = nullptr;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "txn_begin");
  check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
  check(mdb_txn_commit(txn), "commit");
}

}  // namespace store_compare
