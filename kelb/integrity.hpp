// The integrity check of an open database that nobody else is using: it proves that the header
// agrees with the file, every tree page matches its checksum, every catalogue records its true
// number of tables, the allocator state in memory equals the one rebuilt from the reachable
// pages, and the newest commit is durable. What it finds wrong it repairs with a new durable
// commit; the answer says whether the database was already consistent.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "kelb/error.hpp"
#include "kelb/types.hpp"

namespace kelb {

class Database;
class PageManager;
class WriterLockGuard;

// True when, element by element, both roots are absent or both are present with the same page,
// checksum and length. Lists of different lengths are never equal.
bool roots_equal(std::span<const std::optional<BtreeHeader>> a, std::span<const std::optional<BtreeHeader>> b);

// False when the primary commit slot on disk fails its checksum or its trees do not verify;
// damage met while reading counts as false, any other storage error is returned.
Result<bool> verify_primary_commit_trees(const std::shared_ptr<PageManager>& page_manager);

// The check proper, under the writer lock the caller holds. True: consistent, nothing written.
// False: something was repaired and committed durably.
Result<bool> check_integrity_inner(Database& database, const std::shared_ptr<WriterLockGuard>& writer_lock);

// Refuses with TransactionInProgress unless `database` is the only holder of its state (no
// transaction, table, range or ephemeral savepoint). Any failure of the check itself discards the
// allocator state, so writes are refused until the database is reopened and repaired.
DatabaseResult<bool> check_integrity(Database& database);

// Whether the handle is the only holder of the database's shared state.
bool database_is_sole_holder(const Database& database);

}  // namespace kelb
