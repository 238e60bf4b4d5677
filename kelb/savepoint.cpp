/*
 * Encodes savepoint records to a fixed byte layout and back, reads them out of the system tables,
 * and carries savepoint state into the transaction tracker. At open, the catalogue gives table
 * roots, the trees under them give entries, and the decoded entries are registered with the
 * tracker. After a commit, the lists gathered in SavepointChanges update the same tracker. The
 * reading functions leave the tracker alone; only the load and the after-commit step change it.
 */
#include "kelb/savepoint.hpp"

#include <fmt/format.h>

#include "kelb/system_tables.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/tree_store/btree_iters.hpp"
#include "kelb/tree_store/system_trees.hpp"
#include "kelb/tree_store/page_store/stored_form.hpp"

namespace kelb {

namespace {
// Byte 0 holds the version, so the fields are packed without padding: 1 + 8 = 9, 9 + 8 = 17, 17 +
// 1 = 18, and the 32 root bytes end at 18 + 32 = 50, the serialized size. Moving one offset
// changes the stored format.
constexpr size_t SAVEPOINT_ID_AT = 1;
constexpr size_t TRANSACTION_ID_AT = 9;
constexpr size_t ROOT_PRESENT_AT = 17;
constexpr size_t ROOT_AT = 18;

// Shifts rather than copying memory, so the result is little-endian on any host: 0x0102 is stored
// as 02 01 followed by six zeros. The caller must provide eight writable bytes.
void put_u64_at(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// The array starts zeroed, which is what writes the absent-root form: without a root, byte 17 and
// the 32 bytes after it are never touched.
std::array<uint8_t, SerializedSavepoint::SERIALIZED_SIZE> SerializedSavepoint::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  out[0] = version;
  put_u64_at(out.data() + SAVEPOINT_ID_AT, savepoint_id);
  put_u64_at(out.data() + TRANSACTION_ID_AT, transaction_id);
  if (root) {
    out[ROOT_PRESENT_AT] = 1;
    auto r = root->to_bytes();
    std::copy(r.begin(), r.end(), out.begin() + ROOT_AT);
  }
  return out;
}

Result<SerializedSavepoint> savepoint_from_bytes(std::span<const uint8_t> bytes) {
  // Must come first, since the reads below use fixed positions up to the last byte without further
  // length checks.
  if (bytes.size() != SerializedSavepoint::SERIALIZED_SIZE) {
    return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  }
  // Tested before the root-present byte, so a 50-byte record with version 2 is reported as
  // unsupported even if byte 17 is also bad.
  if (bytes[0] != SerializedSavepoint::VERSION) {
    return std::unexpected(StorageError::corrupted(fmt::format("Unsupported savepoint version: {}", bytes[0])));
  }
  if (bytes[ROOT_PRESENT_AT] > 1) return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  SerializedSavepoint s;
  s.version = bytes[0];
  s.savepoint_id = load_u64(bytes, SAVEPOINT_ID_AT);
  s.transaction_id = load_u64(bytes, TRANSACTION_ID_AT);
  if (bytes[ROOT_PRESENT_AT] == 1) s.root = BtreeHeader::from_bytes(bytes.subspan(ROOT_AT));
  return s;
}

// ---- reading the savepoint tables ----

Result<std::optional<BtreeHeader>> persistent_savepoints_root(SystemCatalogue& catalogue) {
  KELB_TRY(std::optional<StoredTableDefinition> definition,
           system_table_definition(catalogue, PERSISTENT_SAVEPOINTS_TABLE));
  if (!definition) return std::optional<BtreeHeader>();
  return definition->table_root;
}

Result<std::optional<SavepointId>> read_next_savepoint_id(SystemCatalogue& catalogue) {
  KELB_TRY(std::optional<StoredTableDefinition> definition, system_table_definition(catalogue, NEXT_SAVEPOINT_ID_TABLE));
  // A table can be defined yet hold no tree; both cases count as no stored id, and the open below
  // always gets a root.
  if (!definition || !definition->table_root) return std::optional<SavepointId>();
  KELB_TRY(Btree tree, Btree::open(definition->table_root, next_savepoint_id_tree_format(), 0, catalogue.page_source(),
                                   catalogue.transaction_guard()));
  KELB_TRY(std::optional<AccessGuard> value, tree.get(Bytes{}));
  if (!value) return std::optional<SavepointId>();
  KELB_TRY(SavepointId id, savepoint_id_from_bytes(value->value()));
  return std::optional<SavepointId>(id);
}

Result<std::map<SavepointId, TransactionId>> read_persistent_savepoints(SystemCatalogue& catalogue) {
  KELB_TRY(std::optional<BtreeHeader> root, persistent_savepoints_root(catalogue));
  return read_persistent_savepoints(root, catalogue.page_source());
}

Result<std::map<SavepointId, TransactionId>> read_persistent_savepoints(std::optional<BtreeHeader> root,
                                                                        std::shared_ptr<PageSource> pages) {
  std::map<SavepointId, TransactionId> out;
  if (!root) return out;
  RangeIter entries = RangeIter::new_full(root->root, persistent_savepoints_tree_format(), std::move(pages), 0);
  while (true) {
    KELB_TRY(std::optional<PairGuard> entry, entries.next());
    if (!entry) break;
    // The id inside the record counts; the key is not read.
    KELB_TRY(SerializedSavepoint savepoint, savepoint_from_bytes(entry->value.value()));
    out[savepoint.savepoint_id] = savepoint.transaction_id;
  }
  return out;
}

// Stops at the first error. If reading the records fails, the next id may already be raised while
// no stored savepoint has been registered.
Status load_persistent_savepoints(SystemCatalogue& catalogue, TransactionTracker& tracker) {
  KELB_TRY(std::optional<SavepointId> next, read_next_savepoint_id(catalogue));
  if (next) tracker.raise_next_savepoint_id(*next);
  KELB_TRY(auto stored, read_persistent_savepoints(catalogue));
  tracker_register_savepoint(tracker, stored);
  return {};
}

// The lock is held throughout, so the lists are applied and emptied as one step for other holders
// of the mutex. Clearing them keeps a second call from removing the same savepoints again.
void savepoint_changes_after_commit(SavepointChanges& changes, TransactionTracker& tracker) {
  std::lock_guard lock(changes.mutex);
  for (const auto& [savepoint, transaction] : changes.deleted) tracker.remove_persistent_savepoint(savepoint, transaction);
  changes.deleted.clear();
  tracker.invalidate_savepoints(changes.invalidated);
  changes.invalidated.clear();
  changes.created.clear();
}

}  // namespace kelb
