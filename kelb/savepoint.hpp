// The stored record of a persistent savepoint: the commit it keeps restorable and the root of
// that commit's data catalogue, 50 bytes. A record read from a damaged file decodes to a
// Corrupted error, never a crash.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <cstdint>
#include <optional>
#include <span>

#include "kelb/error.hpp"
#include "kelb/types.hpp"

namespace kelb {

struct SerializedSavepoint {
  static constexpr uint8_t VERSION = 3;
  static constexpr size_t SERIALIZED_SIZE = 50;

  uint8_t version = VERSION;
  SavepointId savepoint_id = 0;
  TransactionId transaction_id = 0;
  std::optional<BtreeHeader> root;

  // version, savepoint id (u64), transaction id (u64), root-present byte, then the root (32
  // bytes, zero when absent), all little-endian.
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  bool operator==(const SerializedSavepoint&) const = default;
};

// "Corrupted savepoint record" for a length other than 50 or a root-present byte above 1;
// "Unsupported savepoint version: N" for a version other than 3. Root bytes are ignored when the
// root is absent.
Result<SerializedSavepoint> savepoint_from_bytes(std::span<const uint8_t> bytes);

class PageSource;
class SystemCatalogue;
class TransactionTracker;

// The root of "persistent_savepoints" (a staged root replaces the stored one); none when the
// table does not exist or holds no tree. A stored definition that does not fit the table is
// Corrupted "Internal error. System table is corrupted: " and the table error's text.
Result<std::optional<BtreeHeader>> persistent_savepoints_root(SystemCatalogue& catalogue);
// The next savepoint id stored in "next_savepoint_id", or none when the table or its entry is
// absent. A value of another length than 8 is Corrupted.
Result<std::optional<SavepointId>> read_next_savepoint_id(SystemCatalogue& catalogue);
// Savepoint id to transaction id of every stored persistent savepoint, taken from the records
// (a later record with the same savepoint id replaces an earlier one).
Result<std::map<SavepointId, TransactionId>> read_persistent_savepoints(SystemCatalogue& catalogue);
// The same over the tree at `root` ("persistent_savepoints"), read through `pages`.
Result<std::map<SavepointId, TransactionId>> read_persistent_savepoints(std::optional<BtreeHeader> root,
                                                                        std::shared_ptr<PageSource> pages);
// What the database does at open: raises the tracker's next savepoint id to the stored one and
// registers the stored persistent savepoints with it.
Status load_persistent_savepoints(SystemCatalogue& catalogue, TransactionTracker& tracker);

// The savepoint changes a write transaction made, applied to the tracker after its commit.
struct SavepointChanges {
  std::mutex mutex;
  // Persistent savepoints the transaction deleted: (savepoint id, transaction id).
  std::vector<std::pair<SavepointId, TransactionId>> deleted;
  std::set<SavepointId> invalidated;
  std::map<SavepointId, SerializedSavepoint> created;
};

// Removes the deleted persistent savepoints from the tracker in list order, hands it the
// invalidated set, and empties all three (the created ones are not told to the tracker).
void savepoint_changes_after_commit(SavepointChanges& changes, TransactionTracker& tracker);

}  // namespace kelb
