/*
 * Reads and writes the records table: single loads and stores, prefix walks, and on top of them
 * the engine's cached loads of repositories and workspaces. Reads of single records go through
 * RecordReader, which holds a read transaction with its open table; writes go through
 * write_records, which commits only after the work given to it succeeds. Database errors become
 * failed results, while an absent key is an empty optional or "not found" depending on the call.
 * Both caches are checked against the current read, repositories by their bytes and workspaces by
 * transaction id, so a changed record needs no explicit invalidation.
 */
#include "engine/record_store.hpp"

#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm {

namespace {

// Writers fill a buffer of this size without growing it for most records.
constexpr std::size_t INITIAL_RECORD_BUFFER = 256;

// The copy lets a record outlive the table entry and the transaction it was read from.
std::string copy_bytes(kelb::Bytes bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The record bytes under `key` or "not found: {key}".
Result<std::string> require_record_bytes(kelb::Database& database, std::string_view key) {
  // The reader is a temporary, so its transaction ends with this statement; the answer is already
  // a copy.
  return TRELM_TRY(RecordReader::begin(database)).required_bytes(key);
}

// No copy is made: the view holds only as long as the entry behind `bytes`.
std::string_view bytes_text(kelb::Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Walks `range` while its keys begin with `prefix`, handing each key and value to `visit`
// (which answers a Status).
template <class Visit>
Status visit_prefix(kelb::TableRange& range, std::string_view prefix, Visit&& visit) {
  // Three outcomes per step: a database error fails the walk, an empty entry is the end of the
  // range, and a key outside the prefix also ends it. The key and value are views into the entry
  // held by `next`, so a visitor that keeps them must copy them. A failure from the visitor stops
  // the walk and is passed on.
  for (;;) {
    auto next = range.next();
    if (!next) return fail(database_error(next.error()));
    if (!*next) return {};
    const std::string_view key = bytes_text((*next)->key.value());
    if (!key.starts_with(prefix)) return {};
    TRELM_TRY_VOID(visit(key, (*next)->value.value()));
  }
}

// The text given to `reader` is a local string that goes when this returns, so the value it
// answers must own its data.
template <class T, class Reader>
Result<T> load_with(kelb::Database& database, std::string_view key, Reader reader) {
  std::string bytes = TRELM_TRY(require_record_bytes(database, key));
  return reader(bytes);
}

}  // namespace

// The first key after all keys with this prefix, as an exclusive bound, found by raising the last
// byte by one: "w/" gives "w0", since "/" is 0x2F and "0" is 0x30. A trailing 0xFF cannot be
// raised, so it is dropped and the byte before it is raised instead. An empty prefix, or one of
// 0xFF bytes alone, has no such key and leaves the range open.
kelb::OwnedBound prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return kelb::OwnedBound::unbounded();
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return kelb::OwnedBound::excluded(kelb::as_bytes(end));
}

// Included, so a key equal to the prefix itself is part of the range.
kelb::OwnedBound prefix_start(std::string_view prefix) { return kelb::OwnedBound::included(kelb::as_bytes(prefix)); }

Result<RecordReader> RecordReader::begin(kelb::Database& database) {
  auto txn = database.begin_read();
  if (!txn) return fail(database_error(txn.error()));
  return over(std::move(*txn));
}

// Takes over a transaction the caller already has, so several loads can share one view of the
// store. The table is opened before the transaction moves into the reader.
Result<RecordReader> RecordReader::over(kelb::ReadTransaction transaction) {
  auto table = transaction.open_table(RECORDS_TABLE);
  if (!table) return fail(database_error(table.error()));
  return RecordReader(std::move(transaction), std::move(*table));
}

// An absent key is a success holding an empty optional; failure means the database could not be
// read.
Result<std::optional<std::string>> RecordReader::bytes(std::string_view key) const {
  auto found = table_->get(key);
  if (!found) return fail(database_error(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(copy_bytes((*found)->value()));
}

// Gives the transaction back for further reads of the same state. The table handle is dropped
// first, and the reader is spent afterwards: `bytes` would go through an empty handle.
kelb::ReadTransaction RecordReader::release() && {
  table_.reset();
  return std::move(transaction_);
}

Result<std::string> RecordReader::required_bytes(std::string_view key) const {
  std::optional<std::string> value = TRELM_TRY(bytes(key));
  if (!value) return fail("not found: {}", key);
  return std::move(*value);
}

Result<std::optional<std::string>> load_record_bytes(kelb::Database& database, std::string_view key) {
  return TRELM_TRY(RecordReader::begin(database)).bytes(key);
}

// Each call is a write transaction of its own. Records that must change together belong in one
// `write_records` call.
Status store_record_bytes(kelb::Database& database, std::string_view key, std::string_view value) {
  return write_records(database, [&](RecordWriter& records) { return records.put(key, value); });
}

// Removing a key that is not there succeeds, because only a database error is looked at.
Status remove_record(kelb::Database& database, std::string_view key) {
  return write_records(database, [&](RecordWriter& records) { return records.remove(key); });
}

// Reads through the same open table that `put` and `remove` work on, inside the write transaction.
Result<std::optional<std::string>> RecordWriter::get(std::string_view key) {
  auto found = table_.get(key);
  if (!found) return fail(database_error(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(copy_bytes((*found)->value()));
}

// An existing value is replaced without complaint; what the insert hands back is checked for an
// error only.
Status RecordWriter::put(std::string_view key, std::string_view value) {
  auto previous = table_.insert(key, value);
  if (!previous) return fail(database_error(previous.error()));
  return {};
}

Status RecordWriter::remove(std::string_view key) {
  auto previous = table_.remove(key);
  if (!previous) return fail(database_error(previous.error()));
  return {};
}

// The visitor gets views, not copies, and can end the walk early by answering a failure.
Status RecordWriter::for_each(std::string_view prefix, const Visitor& visit) {
  auto range = table_.range(prefix_start(prefix), prefix_end(prefix));
  if (!range) return fail(database_error(range.error()));
  return visit_prefix(*range, prefix, [&](std::string_view key, kelb::Bytes value) {
    return visit(key, bytes_text(value));
  });
}

// Runs `work` in one write transaction, so its changes take effect together or not at all. A
// failure from `work` returns before the commit is reached, leaving the transaction uncommitted.
Status write_records(kelb::Database& database, const std::function<Status(RecordWriter&)>& work) {
  auto transaction = database.begin_write();
  if (!transaction) return fail(database_error(transaction.error()));
  {
    auto table = transaction->open_table(RECORDS_TABLE);
    if (!table) return fail(database_error(table.error()));
    RecordWriter records(*table);
    TRELM_TRY_VOID(work(records));
  }  // the table handle goes before the commit
  auto committed = transaction->commit();
  if (!committed) return fail(database_error(committed.error()));
  return {};
}

// All scans share one read transaction, so sizes counted across tables belong to the same state. A
// table that cannot be opened fails the call, though the visitors of earlier scans have run by
// then.
Status scan_tables(kelb::Database& database, std::span<const TableScan> scans) {
  auto transaction = database.begin_read();
  if (!transaction) return fail(database_error(transaction.error()));
  for (const TableScan& scan : scans) {
    auto table = transaction->open_table(scan.table);
    if (!table) return fail(database_error(table.error()));
    // Starting at the empty key with an empty prefix covers the whole table, since each key begins
    // with "".
    kelb::TableRange range = table->range_from("");
    TRELM_TRY_VOID(visit_prefix(range, "", [&](std::string_view key, kelb::Bytes value) -> Status {
      // Only the value's size is passed on; the value is not copied or parsed.
      scan.visit(key, value.size());
      return {};
    }));
  }
  return {};
}

template <>
Result<Lease> load_record<Lease>(kelb::Database& database, std::string_view key) {
  return load_with<Lease>(database, key, [](std::string_view text) { return Lease::from_json_text(text); });
}

template <>
Result<Project> load_record<Project>(kelb::Database& database, std::string_view key) {
  return load_with<Project>(database, key, [](std::string_view text) { return Project::from_json_text(text); });
}

template <>
Result<nlohmann::json> load_record<nlohmann::json>(kelb::Database& database, std::string_view key) {
  return load_with<nlohmann::json>(database, key, [](std::string_view text) { return json::read_json_value(text); });
}

// The record is a JSON string, so quotes and escapes are undone: stored bytes "abc" with their
// quotes load as the three letters.
template <>
Result<std::string> load_record<std::string>(kelb::Database& database, std::string_view key) {
  return load_with<std::string>(database, key, [](std::string_view text) { return json::read_json_string(text); });
}

// The record writes itself into the buffer, which still grows when the text passes the reserved
// size.
template <>
Status store_record<Task>(kelb::Database& database, std::string_view key, const Task& record) {
  std::string buffer;
  buffer.reserve(INITIAL_RECORD_BUFFER);
  record.write_json(buffer);
  return store_record_bytes(database, key, buffer);
}

template <>
Status store_record<Project>(kelb::Database& database, std::string_view key, const Project& record) {
  std::string buffer;
  buffer.reserve(INITIAL_RECORD_BUFFER);
  record.write_json(buffer);
  return store_record_bytes(database, key, buffer);
}

template <>
Status store_record<nlohmann::json>(kelb::Database& database, std::string_view key, const nlohmann::json& record) {
  return store_record_bytes(database, key, json::write_json_value(record));
}

template <>
Status store_record<std::string>(kelb::Database& database, std::string_view key, const std::string& record) {
  return store_record_bytes(database, key, json::write_json_string(record));
}

// Copies every match into memory in the order of the walk, all from one read transaction, so the
// list stays usable after that read ends. No match gives an empty list, not a failure.
Result<RecordList> list_records(kelb::Database& database, std::string_view prefix) {
  auto txn = database.begin_read();
  if (!txn) return fail(database_error(txn.error()));
  auto table = txn->open_table(RECORDS_TABLE);
  if (!table) return fail(database_error(table.error()));
  RecordList records;
  kelb::TableRange range = table->range(prefix_start(prefix), prefix_end(prefix));
  TRELM_TRY_VOID(visit_prefix(range, prefix, [&](std::string_view key, kelb::Bytes value) -> Status {
    records.emplace_back(std::string(key), copy_bytes(value));
    return {};
  }));
  return records;
}

// Presence alone decides: the stored bytes are not parsed, so even an unreadable record keeps its
// id taken.
Status ensure_repository_id_free(kelb::Database& database, std::string_view id) {
  std::optional<std::string> existing = TRELM_TRY(load_record_bytes(database, record_key("r", id)));
  if (existing) return fail("repository id already registered");
  return {};
}

// Joins the parts with "/", as "r" and "abc" to "r/abc". Nothing is checked here; an id that
// passed `validate_identifier` holds no "/", so it cannot reach into another key's shape.
std::string record_key(std::string_view prefix, std::string_view id) {
  std::string key;
  key.reserve(prefix.size() + 1 + id.size());
  key.append(prefix);
  key.push_back('/');
  key.append(id);
  return key;
}

// A kept record counts only while its bytes equal those just read; an unknown id and a stale
// record both answer null, and the caller parses anew.
std::shared_ptr<const Repository> RepositoryCache::get(const std::string& id, std::string_view bytes) const {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(id);
  if (it == kept_.end() || it->second.bytes != bytes) return nullptr;
  return it->second.repository;
}

// A new id arriving at a full cache empties it whole, while replacing a kept id does not. Records
// already handed out stay alive through their shared pointers.
void RepositoryCache::insert(const std::string& id, std::string bytes, std::shared_ptr<const Repository> repository) {
  std::lock_guard lock(mutex_);
  if (kept_.size() >= MAX_ENTRIES && !kept_.contains(id)) kept_.clear();
  kept_.insert_or_assign(id, Kept{std::move(bytes), std::move(repository)});
}

// Checked before the read begins, so a bad id costs no transaction.
Result<std::shared_ptr<const Repository>> Engine::load_shared_repository(std::string_view id) const {
  TRELM_TRY_VOID(validate_identifier(id));
  return load_shared_repository(id, TRELM_TRY(RecordReader::begin(*database)));
}

Result<std::shared_ptr<const Repository>> Engine::load_shared_repository(std::string_view id,
                                                                         const RecordReader& records) const {
  TRELM_TRY_VOID(validate_identifier(id));
  const std::string key = record_key("r", id);
  std::string bytes = TRELM_TRY(records.required_bytes(key));
  // The same bytes read as the same record, so the text is read only when it changed. Reading
  // is deterministic and the kept record is never changed, so sharing it is safe.
  const std::string name(id);
  if (std::shared_ptr<const Repository> kept = repository_cache.get(name, bytes)) return kept;
  auto parsed = std::make_shared<const Repository>(TRELM_TRY(Repository::from_json_text(bytes)));
  // Reached only after parsing succeeded, so a malformed record is never kept. `bytes` is moved
  // here, after its last use.
  repository_cache.insert(name, std::move(bytes), parsed);
  return parsed;
}

Result<Repository> Engine::load_repository(std::string_view id) const {
  // Copied out, so no caller's changes reach another's record.
  return *TRELM_TRY(load_shared_repository(id));
}

// Revisions are not cached: each call reads and parses the record again.
Result<Revision> Engine::load_revision(std::string_view id) const {
  TRELM_TRY_VOID(validate_identifier(id));
  return load_with<Revision>(*database, record_key("v", id),
                             [](std::string_view text) { return Revision::from_json_text(text); });
}

Result<Workspace> Engine::load_workspace(std::string_view name) const {
  TRELM_TRY_VOID(validate_identifier(name));
  return load_workspace(name, TRELM_TRY(RecordReader::begin(*database)));
}

Result<Workspace> Engine::load_workspace(std::string_view name, const RecordReader& records) const {
  TRELM_TRY_VOID(validate_identifier(name));
  return Workspace::from_json_text(TRELM_TRY(records.required_bytes(record_key("w", name))));
}

// For callers needing only the records: the transaction goes into a local and ends with this call.
Result<std::shared_ptr<const WorkspaceRecords>> Engine::load_workspace_records(std::string_view name) const {
  std::optional<kelb::ReadTransaction> opened;
  return load_workspace_records(name, opened);
}

// Answers a workspace with its repository, both from one state, and leaves in `opened` the read
// transaction of that state. If a load fails, `opened` stays empty.
Result<std::shared_ptr<const WorkspaceRecords>> Engine::load_workspace_records(
    std::string_view name, std::optional<kelb::ReadTransaction>& opened) const {
  // A read left from an earlier call is of an older state than the records answered now.
  opened.reset();
  TRELM_TRY_VOID(validate_identifier(name));
  auto txn = database->begin_read();
  if (!txn) return fail(database_error(txn.error()));
  const kelb::TransactionId state = txn->transaction_id();
  const std::string key(name);
  // The kept pair is used only when its transaction id equals that of the read just begun;
  // otherwise both records are loaded again and replace it.
  if (std::shared_ptr<const WorkspaceRecords> kept = workspace_records.get(key); kept && kept->state == state) {
    opened.emplace(std::move(*txn));
    return kept;
  }
  // Both records from the one read whose commit names the pair.
  RecordReader records = TRELM_TRY(RecordReader::over(std::move(*txn)));
  // The workspace comes first because its `repo` names the repository to load; until then the
  // pointer is null.
  WorkspaceRecords loaded{state, TRELM_TRY(load_workspace(name, records)), nullptr};
  loaded.repository = TRELM_TRY(load_shared_repository(loaded.workspace.repo, records));
  // The caller reads the workspace's files in this read too: a newer one may no longer have them.
  opened.emplace(std::move(records).release());
  auto shared = std::make_shared<const WorkspaceRecords>(std::move(loaded));
  workspace_records.insert(key, shared);
  return shared;
}

}  // namespace trelm
