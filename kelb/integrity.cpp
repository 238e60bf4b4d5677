#include "kelb/integrity.hpp"

#include <array>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/repair.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/system_tables.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

using detail::DatabaseInternals;

namespace {

const char* const ALLOCATOR_STATE_DISCARDED =
    "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it";

bool is_corrupted(const StorageError& error) { return error.is<StorageError::Corrupted>(); }

// Damage found while reading counts as "not verified"; other failures pass through.
Result<bool> corrupted_as_false(Result<bool> answer) {
  if (!answer && is_corrupted(answer.error())) return false;
  return answer;
}

// Loads the allocator state the latest commit recorded, if it recorded one.
Result<bool> load_recorded_allocator_state(const std::shared_ptr<PageManager>& page_manager) {
  if (!page_manager->two_phase_commit()) return false;
  return load_saved_allocator_state(*page_manager, committed_page_source(page_manager),
                                    page_manager->latest_system_root());
}

StorageError as_storage_error(DatabaseError error) { return storage_error_from_database_error(std::move(error)); }

// The latest commit's roots in the order both commit paths compare them.
std::array<std::optional<BtreeHeader>, 2> latest_roots(PageManager& page_manager) {
  return {page_manager.latest_data_root(), page_manager.latest_system_root()};
}

// The newest commit is a non-durable one: when everything about it verifies, it is made durable
// by an empty commit and the answer is given here; none when the general check must decide.
Result<std::optional<bool>> check_non_durable_latest(Database& database,
                                                     const std::shared_ptr<WriterLockGuard>& writer_lock) {
  const auto& page_manager = DatabaseInternals::page_manager(database);
  page_manager->storage().invalidate_all();
  KELB_TRY(bool length_ok, page_manager->file_length_matches_layout());
  if (!length_ok) return std::optional<bool>{};
  auto trees_ok = verify_latest_commit_trees(page_manager);
  if (!trees_ok) {
    if (!is_corrupted(trees_ok.error())) return std::unexpected(std::move(trees_ok).error());
    return std::optional<bool>{};
  }
  if (!*trees_ok) return std::optional<bool>{};

  const Fingerprint before = page_manager->allocator_state_hash();
  auto marked = repair_mark_reachable_pages(page_manager, RepairCallback{});
  if (!marked) {
    StorageError error = as_storage_error(std::move(marked).error());
    if (!is_corrupted(error)) return std::unexpected(std::move(error));
    return std::optional<bool>{};
  }
  const std::array<std::optional<BtreeHeader>, 2> rebuilt{marked->data_root, marked->system_root};
  if (!roots_equal(rebuilt, latest_roots(*page_manager))) return std::optional<bool>{};

  const Fingerprint after = page_manager->allocator_state_hash();
  KELB_TRY(bool primary_ok, verify_primary_commit_trees(page_manager));

  auto transaction = DatabaseInternals::begin_write(database, writer_lock, false);
  if (!transaction) return std::unexpected(storage_error_from_transaction_error(std::move(transaction).error()));
  transaction->settings().skip_post_commit_release = true;
  auto committed = transaction->commit();
  if (!committed) return std::unexpected(storage_error_from_commit_error(std::move(committed).error()));

  page_manager->set_rollback_incomplete(false);
  return std::optional<bool>{before == after && primary_ok};
}

}  // namespace

bool roots_equal(std::span<const std::optional<BtreeHeader>> a, std::span<const std::optional<BtreeHeader>> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    if (!a[i]) continue;
    if (a[i]->root != b[i]->root || a[i]->checksum != b[i]->checksum || a[i]->length != b[i]->length) return false;
  }
  return true;
}

Result<bool> verify_primary_commit_trees(const std::shared_ptr<PageManager>& page_manager) {
  auto primary_damaged = page_manager->read_header_from_disk();
  if (!primary_damaged) {
    if (is_corrupted(primary_damaged.error())) return false;
    return std::unexpected(std::move(primary_damaged).error());
  }
  if (*primary_damaged) return false;
  return corrupted_as_false(
      verify_commit_trees(page_manager, page_manager->primary_data_root(), page_manager->primary_system_root()));
}

bool database_is_sole_holder(const Database& database) {
  // Every transaction, table, range and value handle keeps the tracker (through its guard) and
  // the page manager alive, so a count above the handle's own reference means another holder.
  const auto& tracker = DatabaseInternals::tracker(database);
  const auto& page_manager = DatabaseInternals::page_manager(database);
  if (!tracker || !page_manager) return false;
  if (tracker.use_count() != 1 || page_manager.use_count() != 1) return false;
  return !tracker->has_live_reads() && !tracker->is_write_active();
}

Result<bool> check_integrity_inner(Database& database, const std::shared_ptr<WriterLockGuard>& writer_lock) {
  const auto& page_manager = DatabaseInternals::page_manager(database);
  // The check reads the header from the file, which holds a commit synced in the background
  // before it is durable: it looks only once it is.
  KELB_TRY_VOID(page_manager->wait_for_durable());
  const bool non_durable_latest = page_manager->secondary_slot_is_latest();
  if (non_durable_latest) {
    KELB_TRY(std::optional<bool> answer, check_non_durable_latest(database, writer_lock));
    if (answer) return *answer;
  }

  // The general check: rebuild everything from the file and compare.
  Fingerprint before = page_manager->allocator_state_hash();
  const auto& tracker = DatabaseInternals::tracker(database);
  KELB_ASSERT(!tracker->has_live_reads() && !tracker->is_write_active());
  KELB_TRY(PageManager::VerifyResult header, page_manager->verify_header_on_disk());
  bool compare_fingerprints = true;
  bool header_clean = header.clean;
  if (header.primary_transaction_changed) {
    // Another writer committed since this handle last looked: its recorded allocator state, if
    // any, is the one to compare against.
    KELB_TRY(bool loaded, load_recorded_allocator_state(page_manager));
    if (loaded) {
      before = page_manager->allocator_state_hash();
    } else {
      compare_fingerprints = false;
      if (page_manager->lock_mode() == 2) header_clean = false;
    }
  }
  const auto noted = latest_roots(*page_manager);

  auto repaired = repair_database(page_manager, RepairCallback{});
  if (!repaired) return std::unexpected(as_storage_error(std::move(repaired).error()));
  const std::array<std::optional<BtreeHeader>, 2> rebuilt{repaired->data_root, repaired->system_root};

  const bool consistent = roots_equal(rebuilt, noted) &&
                          (!compare_fingerprints || page_manager->allocator_state_hash() == before) &&
                          !non_durable_latest && header_clean;
  if (!consistent) {
    KELB_TRY(TransactionId latest, page_manager->latest_transaction_id());
    const TransactionId next = latest + 1;
    KELB_TRY_VOID(page_manager->commit(repaired->data_root, repaired->system_root, next, true, ShrinkPolicy::Never));
    tracker->raise_last_transaction_id(next);
  }

  page_manager->set_rollback_incomplete(false);
  // The database stays open, so the file must say so again.
  KELB_TRY_VOID(page_manager->mark_recovery_required());
  if (header.primary_transaction_changed) {
    KELB_TRY_VOID(DatabaseInternals::load_persistent_savepoints(database, writer_lock));
  }
  if (!consistent && page_manager->lock_mode() == 2) {
    KELB_TRY_VOID(DatabaseInternals::record_allocator_state(database, writer_lock));
  }
  return consistent;
}

DatabaseResult<bool> check_integrity(Database& database) {
  if (!database_is_sole_holder(database) || DatabaseInternals::tracker(database)->any_ephemeral_savepoint()) {
    return std::unexpected(DatabaseError::TransactionInProgress{});
  }
  const auto& page_manager = DatabaseInternals::page_manager(database);
  if (page_manager->storage_closed()) return std::unexpected(DatabaseError(StorageError::database_closed()));
  if (page_manager->storage_failed()) return std::unexpected(DatabaseError(StorageError::previous_io()));
  if (page_manager->allocator_state_invalidated()) {
    return std::unexpected(DatabaseError(StorageError::corrupted(ALLOCATOR_STATE_DISCARDED)));
  }
  auto writer_lock = page_manager->acquire_writer_lock();
  if (!writer_lock) return std::unexpected(DatabaseError(std::move(writer_lock).error()));
  auto answer = check_integrity_inner(database, *writer_lock);
  if (!answer) {
    page_manager->invalidate_allocator_state();
    return std::unexpected(DatabaseError(std::move(answer).error()));
  }
  return *answer;
}

DatabaseResult<bool> Database::check_integrity() { return kelb::check_integrity(*this); }

}  // namespace kelb
