// The tables a garbage collection reads and writes, read back whole, for the tests that compare a
// database before and after a collection.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/gc.hpp"
#include "engine/record_store.hpp"
#include "kelb/db.hpp"

namespace trelm::test_support {

inline std::string bytes_text(kelb::Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Every entry of the records table and both collector tables, as "table|key" -> value; a table
// not made yet adds nothing.
inline std::map<std::string, std::string> dump_gc_tables(kelb::Database& db) {
  std::map<std::string, std::string> out;
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  if (!txn) return out;
  for (std::string_view name : {RECORDS_TABLE, GC_GIT_MEMBERS_TABLE, GC_GIT_OBJECTS_TABLE}) {
    auto table = txn->open_table(name);
    if (!table) continue;
    auto range = table->range_from("");
    for (;;) {
      auto next = range.next();
      EXPECT_TRUE(next.has_value());
      if (!next || !*next) break;
      out.emplace(std::string(name) + "|" + bytes_text((*next)->key.value()), bytes_text((*next)->value.value()));
    }
  }
  return out;
}

}  // namespace trelm::test_support
