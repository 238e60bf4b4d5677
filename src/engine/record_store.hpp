// The record store: every record of the workspace engine lives in the table "records_v1", text
// keys whose prefix says what the value is ("r/", "w/", "v/", "b/", "m/", "t/", "task/", ...).
// Each operation here is one transaction of its own: loads and listings see the last commit made
// before they began, and every store is one durable commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelb/db.hpp"
#include "records/lease.hpp"
#include "records/project.hpp"
#include "util/error.hpp"

namespace trelm {

inline constexpr std::string_view RECORDS_TABLE = "records_v1";

// A database error as one message of the program's error chains (its display text, no context).
template <class E>
Error database_error(const E& error) {
  return Error(error.to_string());
}

// The record under `key` read with the reader of T: `Lease`, `Project`, `nlohmann::json` (any
// JSON value) or `std::string` (a record holding one JSON string). An absent key fails with
// "not found: {key}"; a value that does not read as T fails with the reader's error.
template <class T>
Result<T> load_record(kelb::Database& database, std::string_view key);
template <>
Result<Lease> load_record<Lease>(kelb::Database& database, std::string_view key);
template <>
Result<Project> load_record<Project>(kelb::Database& database, std::string_view key);
template <>
Result<nlohmann::json> load_record<nlohmann::json>(kelb::Database& database, std::string_view key);
template <>
Result<std::string> load_record<std::string>(kelb::Database& database, std::string_view key);

// Writes `record` as compact JSON under `key` in one durable commit, replacing any value there.
// T: `Task`, `Project`, `nlohmann::json` (object members in ascending byte order) or
// `std::string` (stored as one JSON string).
template <class T>
Status store_record(kelb::Database& database, std::string_view key, const T& record);
template <>
Status store_record<Task>(kelb::Database& database, std::string_view key, const Task& record);
template <>
Status store_record<Project>(kelb::Database& database, std::string_view key, const Project& record);
template <>
Status store_record<nlohmann::json>(kelb::Database& database, std::string_view key, const nlohmann::json& record);
template <>
Status store_record<std::string>(kelb::Database& database, std::string_view key, const std::string& record);

// The raw value under `key` (a copy), or nothing when the key is absent; one read transaction.
Result<std::optional<std::string>> load_record_bytes(kelb::Database& database, std::string_view key);
// One read transaction over the records table, for a caller that loads a few records together:
// they are of one state, at the cost of one transaction instead of one each.
class RecordReader {
 public:
  static Result<RecordReader> begin(kelb::Database& database);
  // The same over a read the caller has begun.
  static Result<RecordReader> over(kelb::ReadTransaction transaction);
  // The raw value under `key` (a copy), or nothing when the key is absent.
  Result<std::optional<std::string>> bytes(std::string_view key) const;
  // The same, failing with "not found: {key}" when the key is absent.
  Result<std::string> required_bytes(std::string_view key) const;
  // Ends the reader and hands its read on, for a caller that reads more of the same state.
  kelb::ReadTransaction release() &&;

 private:
  RecordReader(kelb::ReadTransaction transaction, kelb::ReadOnlyTable table)
      : transaction_(std::move(transaction)), table_(std::move(table)) {}
  kelb::ReadTransaction transaction_;
  std::optional<kelb::ReadOnlyTable> table_;  // declared last: it goes before its transaction
};

// Writes raw value bytes under `key` in one durable commit, replacing any value there.
Status store_record_bytes(kelb::Database& database, std::string_view key, std::string_view value);

// The bounds of the keys that begin with `prefix`: from the prefix itself, included, to the
// prefix with its last byte below 0xFF raised by one and what follows dropped, excluded (none
// for an empty prefix or one of 0xFF bytes only). A walk bounded so stops at the last such key
// without reading the leaf after it, which may be the many pages of one large record.
kelb::OwnedBound prefix_start(std::string_view prefix);
kelb::OwnedBound prefix_end(std::string_view prefix);

// Every (key, value) whose key begins with `prefix`, in ascending key order, copied out of one
// read transaction.
using RecordList = std::vector<std::pair<std::string, std::string>>;
Result<RecordList> list_records(kelb::Database& database, std::string_view prefix);

// Removes the record under `key` (nothing when it is absent) in one durable commit.
Status remove_record(kelb::Database& database, std::string_view key);

// The records table inside one write transaction (see `write_records`): reads see the
// transaction's own changes. Values are copied out; nothing refers into the database after a
// call returns.
class RecordWriter {
 public:
  explicit RecordWriter(kelb::Table& table) : table_(table) {}

  // The value under `key`, or nothing when the key is absent.
  Result<std::optional<std::string>> get(std::string_view key);
  // Stores `value` under `key`, replacing any value there.
  Status put(std::string_view key, std::string_view value);
  // Removes the record under `key`; nothing happens when it is absent.
  Status remove(std::string_view key);
  // Calls `visit(key, value)` for every record whose key begins with `prefix`, in ascending key
  // order; the first error of `visit` stops the walk and is answered. `visit` must not change
  // the records.
  using Visitor = std::function<Status(std::string_view key, std::string_view value)>;
  Status for_each(std::string_view prefix, const Visitor& visit);

 private:
  kelb::Table& table_;
};

// Runs `work` in one write transaction over the records table and commits durably when it
// succeeds; on any failure nothing of it is stored.
Status write_records(kelb::Database& database, const std::function<Status(RecordWriter&)>& work);

// The entries of several tables read in one read transaction, so that together they describe
// one commit: for each (table, visitor) in order, `visitor(key, value_bytes)` for every entry in
// ascending key order. A table that does not exist is an error.
using EntrySizeVisitor = std::function<void(std::string_view key, std::uint64_t value_bytes)>;
struct TableScan {
  std::string_view table;
  EntrySizeVisitor visit;
};
Status scan_tables(kelb::Database& database, std::span<const TableScan> scans);

// Fails with "repository id already registered" when "r/{id}" exists. The id is not checked
// against the identifier rule, and the test is a transaction of its own.
Status ensure_repository_id_free(kelb::Database& database, std::string_view id);

// `prefix` + "/" + `id`; used with "r", "w" and "v".
std::string record_key(std::string_view prefix, std::string_view id);

}  // namespace trelm
