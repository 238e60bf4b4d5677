/*
 * Opens a database, hands out its transactions and closes it again, all over two objects that a
 * handle shares with its transactions: the page manager and the transaction tracker. Opening loads
 * the recorded allocator state, sets up an empty one or repairs the database, then builds the
 * tracker and reads the stored savepoints back under a write transaction. Writes take the
 * tracker's slot first and the writer lock second, while reads register the commit they look at.
 * Closing goes through release, which either leaves the work to the tracker or runs drop at once;
 * drop tries a last empty commit that records the allocator state, so that the next open can load
 * it instead of repairing.
 */
#include "kelb/db.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "kelb/repair.hpp"
#include "kelb/savepoint.hpp"
#include "kelb/storage_backend.hpp"
#include "kelb/system_tables.hpp"
#include "kelb/transaction_tracker.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"
#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_iters.hpp"

namespace kelb {

namespace {

constexpr uint8_t CLEAN_HINT = static_cast<uint8_t>(ReadHint::Clean);

// A table error met while reading the engine's own table: a storage error passes through, any
// other becomes corruption under `context`.
StorageError storage_from_table_error(const TableError& error, std::string_view context) {
  if (auto storage = error.get_if<TableError::Storage>()) return storage->error;
  return StorageError::corrupted(std::string(context) + ": " + error.to_string());
}

// The system table `name` of the latest commit, checked against its schema, or none.
Result<std::optional<StoredTableDefinition>> latest_system_table(const std::shared_ptr<PageManager>& page_manager,
                                                                 const std::shared_ptr<PageSource>& pages,
                                                                 std::string_view name, std::string_view context) {
  KELB_TRY(auto definition, lookup_table_definition(pages, page_manager->latest_system_root(), name));
  // A table that does not exist yet is no error: the empty optional goes back to the caller, which
  // treats it like an empty table.
  if (!definition) return definition;
  auto schema = system_table_schema(name);
  // Precondition: `name` is one of the engine's own tables. An unknown name is a mistake in the
  // calling code, not damage in the file, hence an assertion and not a corruption error.
  KELB_ASSERT(schema.has_value());
  auto checked = check_table_for_open(*definition, TableType::Normal, system_table_types(*schema), name);
  if (!checked) return std::unexpected(storage_from_table_error(checked.error(), context));
  return definition;
}

// Brings a stored 64-bit column width down to the 32 bits TreeWidths takes. No width stays no
// width, and 4294967295 still passes, while 4294967296 is reported as corruption, since a plain
// cast would silently turn it into 0.
Result<std::optional<uint32_t>> narrow(std::optional<uint64_t> width) {
  if (!width) return std::optional<uint32_t>{};
  if (*width > UINT32_MAX) return std::unexpected(StorageError::corrupted("System table width out of range"));
  return std::optional<uint32_t>{uint32_t(*width)};
}

// Opens the table's tree from its stored root and widths. The key order comes from the caller, who
// must pass the one the table was written with, because it is not taken from the definition.
Result<Btree> system_table_view(const std::shared_ptr<PageSource>& pages, const StoredTableDefinition& definition,
                                KeyOrder order) {
  KELB_TRY(auto key, narrow(definition.fixed_key_width));
  KELB_TRY(auto value, narrow(definition.fixed_value_width));
  return Btree::open(definition.table_root, TreeFormat{TreeWidths{key, value}, order}, CLEAN_HINT, pages);
}

// Loads the allocator state the latest commit recorded; false when it recorded none. Only a
// two-phase commit can have recorded a usable state.
Result<bool> load_recorded_allocator_state(const std::shared_ptr<PageManager>& page_manager) {
  if (!page_manager->two_phase_commit()) return false;
  return load_saved_allocator_state(*page_manager, committed_page_source(page_manager),
                                    page_manager->latest_system_root(), CLEAN_HINT);
}

// Holds only for errors that carry a storage error, which is what begin_write returns: both its
// early check and its `fail` helper wrap a StorageError. Another kind of transaction error would
// trip the assertion.
StorageError storage_from_transaction_error(TransactionError error) {
  auto storage = error.get_if<TransactionError::Storage>();
  KELB_ASSERT(storage != nullptr);
  return storage->error;
}

StorageError storage_from_commit_error(const CommitError& error) {
  auto storage = error.get_if<CommitError::Storage>();
  KELB_ASSERT(storage != nullptr);
  return storage->error;
}

}  // namespace

// Stops a repair at its first report. Opening reports progress 0.0 before repair_database runs, so
// the open ends with RepairAborted before the repair begins.
void abort_repair_callback(RepairSession& session) { session.aborted = true; }

// Progress is a fraction from 0 to 1: 0.375 becomes 37.5, is rounded half away from zero and
// prints as 38%.
void print_repair_progress_callback(RepairSession& session) {
  std::fprintf(stderr, "Database recovery: %.0f%%\n", std::round(session.progress * 100.0));
  std::fflush(stderr);
}

// ---- open ----

DatabaseResult<Database> Database::create(const std::filesystem::path& path) {
  auto backend = FileBackend::open(path, FileBackend::Options{.create = true});
  if (!backend) return std::unexpected(DatabaseError(StorageError::io(backend.error())));
  return open_with_backend(std::move(*backend), true, DEFAULT_PAGE_SIZE, std::nullopt, DEFAULT_CACHE_SIZE, 0,
                           RepairCallback{});
}

DatabaseResult<Database> Database::open_with_backend(std::unique_ptr<StorageBackend> backend, bool allow_create,
                                                     uint64_t page_size, std::optional<uint64_t> region_size,
                                                     uint64_t cache_size, uint8_t lock_mode, RepairCallback callback) {
  PageManager::OpenOptions options;
  options.create_if_empty = allow_create;
  options.page_size = page_size;
  options.region_size = region_size;
  options.cache_size = cache_size;
  options.read_only = false;
  options.lock_mode = lock_mode;
  KELB_TRY(std::shared_ptr<PageManager> page_manager, PageManager::open(std::move(backend), options));

  KELB_TRY(bool loaded, load_recorded_allocator_state(page_manager));
  if (!loaded) {
    // A database without any commit has no pages to walk, so an empty allocator state is already
    // right and no repair is needed.
    if (page_manager->has_no_commits()) {
      page_manager->init_empty_allocator_state();
    } else {
      if (repair_report(callback, 0.0)) return std::unexpected(DatabaseError::RepairAborted{});
      KELB_TRY(auto roots, repair_database(page_manager, callback));
      KELB_TRY(TransactionId latest, page_manager->latest_transaction_id());
      // The repaired roots become a commit of their own under the next id: after a latest commit 7
      // they are stored as 8. The file keeps its length here.
      KELB_TRY_VOID(page_manager->commit(roots.data_root, roots.system_root, latest + 1, true, ShrinkPolicy::Never));
    }
  }
  KELB_TRY_VOID(page_manager->mark_recovery_required());

  // Read again because a repair has just added a commit. In the example above this gives 8, and
  // the tracker is started with 9.
  KELB_TRY(TransactionId latest, page_manager->latest_transaction_id());
  // The callback finishes a close that release had to put off. It captures nothing and is given
  // the tracker as an argument, so the tracker does not keep itself or the page manager alive
  // through it. A view whose page manager is gone leaves nothing to close.
  auto tracker = TransactionTracker::create(
      latest + 1, [](const std::shared_ptr<TransactionTracker>& tracker, std::shared_ptr<TrackedPageManager> view) {
        auto page_manager = view ? view->page_manager() : nullptr;
        if (page_manager) Database::drop(tracker, page_manager);
      });
  // From here on the handle owns the database: if loading the savepoints fails, the early return
  // destroys it and so takes the normal closing path.
  Database database(std::move(page_manager), std::move(tracker));
  auto savepoints = database.load_persistent_savepoints(nullptr);
  if (!savepoints) return std::unexpected(DatabaseError(savepoints.error()));
  return database;
}

// ---- release and close ----

Database::Database(std::shared_ptr<PageManager> page_manager, std::shared_ptr<TransactionTracker> tracker)
    : page_manager_(std::move(page_manager)), tracker_(std::move(tracker)) {}

// Moving a shared_ptr leaves the source empty, so release returns at once for the moved-from
// handle and the database is not closed twice.
Database::Database(Database&& other) noexcept = default;

// The database this handle held before is released first, as its destructor would do. Without the
// self check, assigning a handle to itself would close it.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    release();
    page_manager_ = std::move(other.page_manager_);
    tracker_ = std::move(other.tracker_);
  }
  return *this;
}

Database::~Database() { release(); }

// Takes the handle by value, so the caller gives it up. The parameter's destructor then finds
// empty pointers and does nothing more.
void Database::release_handle(Database database) { database.release(); }

// Both pointers are moved out before anything else, which makes a second call harmless. When
// defer_close answers true, the tracker has taken over the close and its callback calls drop
// later; otherwise drop runs here.
void Database::release() {
  if (!page_manager_ || !tracker_) return;
  auto page_manager = std::move(page_manager_);
  auto tracker = std::move(tracker_);
  if (!tracker->defer_close(page_manager_for_tracker(page_manager))) drop(tracker, page_manager);
}

// Closes the page manager in every case, but commits once more only when that can work. Errors are
// ignored because this also runs from the destructor, which has nobody to report them to.
void Database::drop(const std::shared_ptr<TransactionTracker>& tracker,
                    const std::shared_ptr<PageManager>& page_manager) {
  std::shared_ptr<WriterLockGuard> kept_guard;
  // True while an exception is destroying the handle. The last commit is then left out and the
  // storage is just closed.
  const bool unwinding = std::uncaught_exceptions() > 0;
  const bool storage_usable = !page_manager->storage_failed() && !page_manager->storage_closed();
  const bool needs_repair = page_manager->rollback_incomplete();
  // After an incomplete rollback a commit is worth making only if the secondary slot holds the
  // latest commit; otherwise there is nothing to make durable and the close follows directly.
  if (!unwinding && storage_usable && (!needs_repair || page_manager->secondary_slot_is_latest())) {
    auto guard = page_manager->acquire_writer_lock();
    if (guard) {
      // A handle just for the last commit: it must not close again when it goes away.
      Database closing(page_manager, tracker);
      if (needs_repair) {
        // Only the non-durable commit waiting in the secondary slot is made durable; the
        // allocator state is not recorded, so the next open repairs.
        (void)closing.commit_empty_transaction(*guard, false);
      } else if (closing.commit_empty_transaction(*guard, true)) {
        // Kept only after a successful recording commit. Passing the guard on to close holds the
        // writer lock without a gap, so no other writer can change the file after the state was
        // recorded. In the other cases close gets an empty guard.
        kept_guard = *guard;
      }
      // With its pointers empty, the destructor of `closing` returns from release at once instead
      // of entering drop again.
      closing.page_manager_.reset();
      closing.tracker_.reset();
    }
  }
  (void)page_manager->close(std::move(kept_guard));
}

// ---- transactions ----

TransactionResult<WriteTransaction> Database::begin_write() { return begin_write(nullptr, false); }

TransactionResult<WriteTransaction> Database::begin_write(std::shared_ptr<WriterLockGuard> writer_lock,
                                                          bool lowest_first) {
  // A failure here may return directly, as neither the slot nor the lock has been taken yet.
  KELB_TRY_VOID(page_manager_->check_storage());
  tracker_->start_write();
  // Every failure from here gives the slot (and the writer lock) back before answering.
  auto fail = [&](StorageError error) -> TransactionResult<WriteTransaction> {
    // The lock goes before the slot: ending the write may run a deferred close, and drop takes the
    // writer lock itself.
    writer_lock.reset();
    end_write_and_run_deferred_close(tracker_);
    return std::unexpected(TransactionError(std::move(error)));
  };
  if (!writer_lock) {
    auto taken = page_manager_->acquire_writer_lock();
    if (!taken) return fail(taken.error());
    writer_lock = std::move(*taken);
  }
  // Checked a second time because the storage may have failed between the first check and the
  // moment the slot and the lock were held.
  if (auto usable = page_manager_->check_storage(); !usable) return fail(usable.error());
  if (page_manager_->allocator_state_invalidated()) {
    return fail(StorageError::corrupted(
        "Allocator state was discarded by a failed integrity check or commit; reopen the database to repair it"));
  }
  auto latest = page_manager_->latest_transaction_id();
  if (!latest) return fail(latest.error());
  TransactionId id = tracker_->register_write(*latest);
  // The guard now owns the slot's id and the writer lock. Nothing after it can return through
  // `fail`, which would end the write a second time.
  auto guard = TransactionGuard::new_write(id, std::move(writer_lock), tracker_);
  return WriteTransaction(std::move(guard), tracker_, page_manager_, lowest_first);
}

TransactionResult<ReadTransaction> Database::begin_read() {
  auto tracker = tracker_;
  auto view = page_manager_for_tracker(page_manager_);
  // Registering and reading the roots is one step, so the transaction id and the data root belong
  // to the same commit. The guard is made before the steps that can still fail.
  KELB_TRY(CommitRoots commit, tracker->register_read(*view));
  auto guard = TransactionGuard::new_read(commit.transaction_id, view, tracker);
  // A commit whose sync runs in the background is installed before it is durable: a reader that
  // took it waits until it is, so that no reader sees a commit a crash could still take back.
  KELB_TRY_VOID(page_manager_->wait_for_durable());
  KELB_TRY(auto transaction, ReadTransaction::create(page_manager_, std::move(guard), commit.data_root));
  return transaction;
}

bool Database::sync_pending() const { return page_manager_->storage().storage().sync_pending(); }

// Makes a commit without user changes, for its side effects: new pages go to the lowest free
// places and the free tail of the file is cut as far as possible. `record` decides whether the
// allocator state is written too. An empty `writer_lock` makes begin_write take the lock.
Status Database::commit_empty_transaction(std::shared_ptr<WriterLockGuard> writer_lock, bool record) {
  auto transaction = begin_write(std::move(writer_lock), true);
  if (!transaction) return std::unexpected(storage_from_transaction_error(std::move(transaction.error())));
  auto& settings = transaction->settings();
  settings.record_allocator_state = record;
  settings.skip_post_commit_release = true;
  settings.shrink_policy = ShrinkPolicy::Maximum;
  auto committed = transaction->commit();
  if (!committed) return std::unexpected(storage_from_commit_error(committed.error()));
  return {};
}

// Must not be called after an incomplete rollback, since the recorded state would be loaded by the
// next open in place of a repair. For that case drop calls commit_empty_transaction itself with
// `record` false.
Status Database::record_allocator_state(std::shared_ptr<WriterLockGuard> writer_lock) {
  if (page_manager_->rollback_incomplete()) invariant_failed("recording an allocator state that needs repair");
  return commit_empty_transaction(std::move(writer_lock), true);
}

// Rebuilds the tracker's knowledge of stored savepoints. The write transaction changes nothing; it
// keeps other writers out while the two tables are read, so both come from the same commit.
Status Database::load_persistent_savepoints(std::shared_ptr<WriterLockGuard> writer_lock) {
  auto transaction = begin_write(std::move(writer_lock), false);
  if (!transaction) return std::unexpected(storage_from_transaction_error(std::move(transaction.error())));
  // Nothing has changed in the transaction yet: its system tables are those of the latest commit.
  auto pages = committed_page_source(page_manager_);
  KELB_TRY(auto next_id_table,
           latest_system_table(page_manager_, pages, NEXT_SAVEPOINT_ID_TABLE, "Internal error. System table is corrupted"));
  if (next_id_table && next_id_table->table_root) {
    KELB_TRY(auto view, system_table_view(pages, *next_id_table, KeyOrder::AllEqual));
    KELB_TRY(auto found, view.get(Bytes{}));
    if (found) {
      KELB_TRY(uint64_t next, found->value_u64());
      // The stored number is handed over before the savepoints are registered, so that new ids
      // continue after those given out in earlier runs.
      tracker_->raise_next_savepoint_id(next);
    }
  }
  KELB_TRY(auto savepoints_table, latest_system_table(page_manager_, pages, PERSISTENT_SAVEPOINTS_TABLE,
                                                      "Internal error. System table is corrupted"));
  // One reading rule for stored savepoints: the id inside each record counts, a later record
  // replaces an earlier one with the same id.
  KELB_TRY(auto stored, read_persistent_savepoints(savepoints_table ? savepoints_table->table_root : std::nullopt, pages));
  tracker_register_savepoint(*tracker_, stored);
  // Nothing was written, so aborting simply ends the write and leaves the latest commit as it was.
  return transaction->abort();
}

// ---- builder ----

DatabaseBuilder& DatabaseBuilder::set_repair_callback(RepairCallback callback) {
  repair_callback_ = std::move(callback);
  return *this;
}
DatabaseBuilder& DatabaseBuilder::set_repair_callback_abort() { return set_repair_callback(abort_repair_callback); }
DatabaseBuilder& DatabaseBuilder::set_repair_callback_progress() {
  return set_repair_callback(print_repair_progress_callback);
}
DatabaseBuilder& DatabaseBuilder::set_page_size(uint64_t bytes) {
  page_size_ = bytes;
  return *this;
}
DatabaseBuilder& DatabaseBuilder::set_cache_size(uint64_t bytes) {
  cache_size_ = bytes;
  return *this;
}
// Any value is accepted here; open checks it.
DatabaseBuilder& DatabaseBuilder::set_lock_mode(uint8_t mode) {
  lock_mode_ = mode;
  return *this;
}

// Opens existing databases only: the backend may not create a file, and the false passed on keeps
// an empty one from being set up as a new database.
DatabaseResult<Database> DatabaseBuilder::open(const std::filesystem::path& path) const {
  // Refused before the file is opened: a missing file is not looked for.
  KELB_TRY_VOID(check_lock_mode(lock_mode_));
  auto backend = FileBackend::open(path, FileBackend::Options{.create = false});
  if (!backend) return std::unexpected(DatabaseError(StorageError::io(backend.error())));
  return open_backend(std::move(*backend), false);
}

// Being const, it passes on a copy of the callback, so one builder can open several databases with
// the same settings. The region size is left unset.
DatabaseResult<Database> DatabaseBuilder::open_backend(std::unique_ptr<StorageBackend> backend,
                                                       bool allow_create) const {
  return Database::open_with_backend(std::move(backend), allow_create, page_size_, std::nullopt, cache_size_,
                                     lock_mode_, repair_callback_);
}

}  // namespace kelb
