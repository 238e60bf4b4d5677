// The model the whole-database tests compare against: each table a std::map, the generator of
// their random keys (short, medium, and longer than a small page) and values (empty to several
// pages), and the checks that read a table or a whole read transaction back against the model.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/table.hpp"

namespace kelb::testing {

using TableModel = std::map<std::string, std::string>;
// A table is present in the map once a committed transaction opened it (opening creates it).
using DbModel = std::map<std::string, TableModel>;

// One transaction's steps on a table: a value inserts it under its key, none removes the key.
using KeySteps = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Applies `steps` to the table `name` of `txn`, failing the test at the first step refused.
inline void apply_steps(WriteTransaction& txn, const std::string& name, const KeySteps& steps) {
  auto table = txn.open_table(name);
  ASSERT_TRUE(table.has_value()) << table.error().to_string();
  for (const auto& [key, value] : steps) {
    if (value) {
      auto put = table->insert(key, *value);
      ASSERT_TRUE(put.has_value()) << put.error().to_string();
    } else {
      auto removed = table->remove(key);
      ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    }
  }
}

inline const std::vector<std::string> TABLE_NAMES = {"alpha", "beta", "gamma", "delta"};

inline std::string to_string(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Commits generation `g` of table `name` in one write transaction: `write` changes the table,
// then "gen" is set to g.
template <class Write>
void commit_generation(Database& db, std::string_view name, uint64_t g, Write&& write) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto table = txn->open_table(name);
    ASSERT_TRUE(table.has_value());
    write(*table);
    ASSERT_TRUE(table->insert("gen", std::to_string(g)).has_value());
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
}

// Commits generation 1 of table `name` (`write(table, 1)`), so that every error of opening it is
// a fault once readers start; then runs `count` reader threads, the t-th calling `read(seed + t)`
// (which returns once `done` is set), while this thread commits generations 2 to `last`. The
// readers are stopped and joined however the writer's loop ends, a failed assertion included (a
// thread destroyed while it runs would end the whole test program).
template <class Write, class Read>
void commit_generations_beside_readers(Database& db, std::string_view name, uint64_t last, Write&& write,
                                       std::atomic<bool>& done, size_t count, uint64_t seed, Read&& read) {
  commit_generation(db, name, 1, [&](auto& table) { write(table, uint64_t{1}); });
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::thread> readers;
  struct JoinReaders {
    std::atomic<bool>& done;
    std::vector<std::thread>& readers;
    ~JoinReaders() {
      done.store(true);
      for (auto& t : readers) t.join();
    }
  } join_readers{done, readers};
  for (size_t t = 0; t < count; ++t) readers.emplace_back([&read, s = seed + t] { read(s); });
  for (uint64_t g = 2; g <= last; ++g) {
    commit_generation(db, name, g, [&](auto& table) { write(table, g); });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Generation

class Gen {
 public:
  Gen(uint64_t seed, uint64_t key_space) : rng_(seed), key_space_(key_space) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  // Key number n always spells the same key; its length is one of short, medium or long (some
  // longer than a small page), chosen by the number.
  std::string key(uint64_t n) const {
    char head[24];
    std::snprintf(head, sizeof head, "k%06llu", static_cast<unsigned long long>(n));
    std::mt19937_64 r(n * 0x9E3779B97F4A7C15ull + 7);
    uint64_t cls = r() % 20;
    size_t extra = cls < 12 ? r() % 6 : cls < 18 ? 20 + r() % 180 : 400 + r() % 1400;
    std::string k = head;
    for (size_t i = 0; i < extra; ++i) k.push_back(static_cast<char>('a' + (n + i) % 26));
    return k;
  }
  std::string random_key() { return key(below(key_space_)); }
  // A probe that is usually not a stored key: a stored key with a byte appended or cut.
  std::string probe_key() {
    std::string k = random_key();
    if (chance(50)) {
      k.push_back(static_cast<char>('0' + below(75)));
    } else if (k.size() > 1) {
      k.resize(1 + below(k.size() - 1));
    }
    return k;
  }
  std::string value() {
    uint64_t cls = below(100);
    size_t length = cls < 15 ? 0 : cls < 65 ? 1 + below(60) : cls < 90 ? 60 + below(900) : 1500 + below(9000);
    std::string v(length, '\0');
    uint64_t salt = rng_();
    for (size_t i = 0; i < length; ++i) v[i] = static_cast<char>((salt >> (i % 7 * 8)) + i * 31);
    return v;
  }

 private:
  std::mt19937_64 rng_;
  uint64_t key_space_;
};

// ---------------------------------------------------------------------------------------------
// Reading back

// Every entry of a range, or a failure naming the error.
template <class Range>
::testing::AssertionResult drain(Range& range, std::vector<std::pair<std::string, std::string>>& out) {
  for (;;) {
    auto next = range.next();
    if (!next) return ::testing::AssertionFailure() << "range step failed: " << next.error().to_string();
    if (!next->has_value()) return ::testing::AssertionSuccess();
    out.emplace_back(to_string((*next)->key.value()), to_string((*next)->value.value()));
  }
}

// The whole of table `name` as `read` sees it (empty when the table is missing).
inline ::testing::AssertionResult read_table(const ReadTransaction& read, const char* name, TableModel& out) {
  out.clear();
  auto table = read.open_table(name);
  if (!table) {
    if (table.error().is<TableError::TableDoesNotExist>()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "open: " << table.error().to_string();
  }
  TableRange range = table->range(OwnedBound::unbounded(), OwnedBound::unbounded());
  std::vector<std::pair<std::string, std::string>> got;
  if (auto r = drain(range, got); !r) return r;
  out = TableModel(got.begin(), got.end());
  return ::testing::AssertionSuccess();
}

inline std::vector<std::pair<std::string, std::string>> model_between(const TableModel& model,
                                                                      const OwnedBound& start,
                                                                      const OwnedBound& end) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = model.begin();
  if (start.kind() == OwnedBound::Kind::Included) it = model.lower_bound(to_string(start.key()));
  if (start.kind() == OwnedBound::Kind::Excluded) it = model.upper_bound(to_string(start.key()));
  for (; it != model.end(); ++it) {
    if (end.kind() == OwnedBound::Kind::Included && it->first > to_string(end.key())) break;
    if (end.kind() == OwnedBound::Kind::Excluded && it->first >= to_string(end.key())) break;
    out.emplace_back(it->first, it->second);
  }
  return out;
}

inline std::string describe(const std::vector<std::pair<std::string, std::string>>& got,
                            const std::vector<std::pair<std::string, std::string>>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string s = "got " + std::to_string(got.size()) + " entries, want " + std::to_string(want.size()) +
                  "; first difference at " + std::to_string(i);
  if (i < got.size())
    s += ", got key '" + got[i].first.substr(0, 24) + "' (" + std::to_string(got[i].second.size()) + " bytes)";
  if (i < want.size())
    s += ", want key '" + want[i].first.substr(0, 24) + "' (" + std::to_string(want[i].second.size()) + " bytes)";
  return s;
}

inline OwnedBound random_bound(Gen& gen, std::string& holder) {
  uint64_t kind = gen.below(3);
  if (kind == 2) return OwnedBound::unbounded();
  holder = gen.chance(50) ? gen.random_key() : gen.probe_key();
  return kind == 0 ? OwnedBound::included(as_bytes(holder)) : OwnedBound::excluded(as_bytes(holder));
}

// Full content, len and a few bounded ranges and gets of a table against its model.
template <class T>
::testing::AssertionResult check_table(const T& table, const TableModel& model, Gen& gen, int bounded_ranges) {
  if (table.len() != model.size()) {
    return ::testing::AssertionFailure() << table.name() << ": len " << table.len() << ", model " << model.size();
  }
  auto all_range = [&](OwnedBound s, OwnedBound e) {
    if constexpr (std::is_same_v<T, Table>) {
      return table.range(std::move(s), std::move(e));
    } else {
      return Result<TableRange>(table.range(std::move(s), std::move(e)));
    }
  };
  {
    auto range = all_range(OwnedBound::unbounded(), OwnedBound::unbounded());
    if (!range) return ::testing::AssertionFailure() << "range: " << range.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    auto r = drain(*range, got);
    if (!r) return r;
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    if (got != want) return ::testing::AssertionFailure() << table.name() << " full scan: " << describe(got, want);
  }
  for (int i = 0; i < bounded_ranges; ++i) {
    std::string a, b;
    OwnedBound start = random_bound(gen, a);
    OwnedBound end = random_bound(gen, b);
    auto want = model_between(model, start, end);
    auto range = all_range(start, end);
    if (!range) return ::testing::AssertionFailure() << "range: " << range.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    auto r = drain(*range, got);
    if (!r) return r;
    if (got != want) {
      return ::testing::AssertionFailure()
             << table.name() << " range (" << int(start.kind()) << " '" << a.substr(0, 16) << "', " << int(end.kind())
             << " '" << b.substr(0, 16) << "'): " << describe(got, want);
    }
  }
  for (int i = 0; i < 4; ++i) {
    std::string k = gen.chance(50) ? gen.random_key() : gen.probe_key();
    auto got = table.get(k);
    if (!got) return ::testing::AssertionFailure() << "get: " << got.error().to_string();
    auto it = model.find(k);
    if (got->has_value() != (it != model.end()) || (got->has_value() && to_string((*got)->value()) != it->second)) {
      return ::testing::AssertionFailure() << table.name() << " get '" << k.substr(0, 24) << "' disagrees";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every table a read transaction sees against the model; tables missing from the model must not
// exist.
inline ::testing::AssertionResult check_read(const ReadTransaction& read, const DbModel& model, Gen& gen) {
  for (const auto& name : TABLE_NAMES) {
    auto table = read.open_table(name);
    auto it = model.find(name);
    if (it == model.end()) {
      if (table) return ::testing::AssertionFailure() << name << " exists but the model has no such table";
      if (!table.error().is<TableError::TableDoesNotExist>()) {
        return ::testing::AssertionFailure() << name << ": " << table.error().to_string();
      }
      continue;
    }
    if (!table) return ::testing::AssertionFailure() << "open " << name << ": " << table.error().to_string();
    auto r = check_table(*table, it->second, gen, 2);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kelb::testing
