// One write transaction over the records table, as the operations use it: the work runs with the
// table open, and the transaction commits only when the work succeeded; on any failure it is
// rolled back, so nothing of it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/record_store.hpp"
#include "kelb/db.hpp"
#include "util/error.hpp"

namespace trelm {

// The value under `key` in an open write table (a copy), or nothing.
inline Result<std::optional<std::string>> table_get(kelb::Table& table, std::string_view key) {
  auto found = table.get(key);
  if (!found) return fail(database_error(found.error()));
  if (!*found) return std::optional<std::string>();
  kelb::Bytes bytes = (*found)->value();
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

inline Status table_put(kelb::Table& table, std::string_view key, std::string_view value) {
  auto previous = table.insert(key, value);
  if (!previous) return fail(database_error(previous.error()));
  return {};
}

inline Status table_remove(kelb::Table& table, std::string_view key) {
  auto previous = table.remove(key);
  if (!previous) return fail(database_error(previous.error()));
  return {};
}

// Runs `work(table)` in one write transaction on `records_v1` and commits when it succeeds.
template <class Work>
Status write_records(kelb::Database& database, Work&& work) {
  auto transaction = database.begin_write();
  if (!transaction) return fail(database_error(transaction.error()));
  {
    auto table = transaction->open_table(RECORDS_TABLE);
    if (!table) return fail(database_error(table.error()));
    TRELM_TRY_VOID(std::forward<Work>(work)(*table));
  }  // the table handle goes before the commit
  auto committed = transaction->commit();
  if (!committed) return fail(database_error(committed.error()));
  return {};
}

}  // namespace trelm
