// Hooks for the tests of programs built on kelb, which must reach a database file the way damage
// would: where the bytes lie whose damage the engine detects, and helpers that write or read a
// whole table in one transaction (they report through GoogleTest assertions). A failing storage
// backend for tests is in fault_backend.hpp. Nothing here is meant for production code.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelb/db.hpp"
#include "kelb/table.hpp"

namespace kelb::testing {

// The file offsets of the checksums of the header's two commit slots: a changed byte there makes
// that slot fail its check.
std::array<uint64_t, 2> commit_slot_checksum_offsets();

// The file offset of the root page of `table` in the latest commit of an open database; none when
// the table does not exist or holds no entries.
std::optional<uint64_t> table_root_page_offset(const Database& database, std::string_view table);
// The same root page's file offset and the length of its run of pages.
std::optional<std::pair<uint64_t, uint64_t>> table_root_page_range(const Database& database, std::string_view table);

// Commits one write transaction that stores every pair in `table`.
inline void commit_records(Database& db, const std::string& table, const std::map<std::string, std::string>& records) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    for (const auto& [k, v] : records) {
      auto r = t->insert(k, v);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  }
  auto c = txn->commit();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
}

// Every record of a table in the latest commit; none when the table does not exist.
inline std::optional<std::map<std::string, std::string>> read_table(Database& db, const std::string& table) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return std::nullopt;
  auto t = txn->open_table(table);
  if (!t) {
    EXPECT_TRUE(t.error().is<TableError::TableDoesNotExist>()) << t.error().to_string();
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  auto range = t->range(OwnedBound::unbounded(), OwnedBound::unbounded());
  for (;;) {
    auto next = range.next();
    EXPECT_TRUE(next.has_value()) << next.error().to_string();
    if (!next || !*next) break;
    auto k = (*next)->key.value();
    auto v = (*next)->value.value();
    out.emplace(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
  }
  return out;
}

}  // namespace kelb::testing
