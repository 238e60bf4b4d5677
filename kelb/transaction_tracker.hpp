// The one place where a database's live transactions are known: the single write slot that
// writers take turns at, transaction ids, read references per committed transaction (so a commit
// knows which freed pages no reader can still see), the savepoint registry, non-durable commits
// waiting to become durable and a close asked for while a writer was running.
// Every operation holds the tracker's mutex for its whole duration and never waits under it,
// except the writers' wait for the slot, which gives the mutex up while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/poisonable_mutex.hpp"
#include "kelb/types.hpp"

namespace kelb {

class PageManager;
class TransactionTracker;

// "TransactionId(7)"
std::string transaction_id_debug(TransactionId id);

class WriteSlotState {
 public:
  enum class Kind : uint8_t { Free, Initializing, Live, Finalizing };

  static WriteSlotState free() { return WriteSlotState(Kind::Free, 0); }
  static WriteSlotState initializing() { return WriteSlotState(Kind::Initializing, 0); }
  static WriteSlotState live(TransactionId id) { return WriteSlotState(Kind::Live, id); }
  static WriteSlotState finalizing() { return WriteSlotState(Kind::Finalizing, 0); }

  Kind kind() const { return kind_; }
  // The live write transaction's id; only meaningful for Live.
  TransactionId id() const { return id_; }
  // "Free", "Initializing", "Live(TransactionId(7))", "Finalizing"
  std::string debug_string() const;
  bool operator==(const WriteSlotState&) const = default;

 private:
  WriteSlotState(Kind kind, TransactionId id) : kind_(kind), id_(id) {}
  Kind kind_;
  TransactionId id_;
};

// The latest commit as a reader sees it: its id and the roots of its two catalogues.
struct CommitRoots {
  TransactionId transaction_id = 0;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  bool operator==(const CommitRoots&) const = default;
};

// What the tracker needs of the page manager. The database binds the real page manager through
// `page_manager_for_tracker`; tests bind a fake.
class TrackedPageManager {
 public:
  // A held state lock of the page manager; releasing the object releases the lock.
  class HeaderLock {
   public:
    virtual ~HeaderLock() = default;
  };

  virtual ~TrackedPageManager() = default;
  virtual Result<std::unique_ptr<HeaderLock>> lock_header(bool exclusive) = 0;
  // The latest commit; called while the caller holds the header lock.
  virtual Result<CommitRoots> latest_commit_header() = 0;
  // Marks a transaction as in use by a reader of this process (nothing in lock mode 0).
  virtual Status lock_transaction_byte(TransactionId id) = 0;
  virtual void release_transaction_byte(TransactionId id) = 0;
  // The page manager behind this view, when it is a real one (the database's close needs it).
  virtual std::shared_ptr<PageManager> page_manager() const { return nullptr; }
};

// The tracker's view of a real page manager; keeps it alive while the view lives.
std::shared_ptr<TrackedPageManager> page_manager_for_tracker(std::shared_ptr<PageManager> page_manager);

// Runs a close of the database that was deferred while a write transaction was running. Bound by
// the database layer to its drop; always called outside the tracker's mutex, on the thread that
// ended the write transaction.
using DeferredCloseRunner =
    std::function<void(const std::shared_ptr<TransactionTracker>&, std::shared_ptr<TrackedPageManager>)>;

// A copy of the tracker's state, for checks and diagnostics.
struct TrackerSnapshot {
  struct SavepointRegistration {
    uint64_t number = 0;
    TransactionId transaction_id = 0;
    bool operator==(const SavepointRegistration&) const = default;
  };
  WriteSlotState write_slot = WriteSlotState::free();
  SavepointId next_savepoint_id = 0;
  uint64_t savepoint_counter = 0;
  std::map<TransactionId, uint64_t> read_references;
  std::map<TransactionId, uint64_t> persistent_savepoint_references;
  TransactionId last_transaction_id = 0;
  std::map<SavepointId, SavepointRegistration> valid_savepoints;
  std::set<SavepointId> persistent_savepoints;
  std::map<TransactionId, TransactionId> pending_non_durable_commits;
  std::set<TransactionId> pending_free_commits;
  bool has_deferred_close = false;
};

class TransactionTracker : public std::enable_shared_from_this<TransactionTracker> {
 public:
  // `last_transaction_id` is the latest committed id plus one.
  static std::shared_ptr<TransactionTracker> create(TransactionId last_transaction_id,
                                                    DeferredCloseRunner close_runner = nullptr);

  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // ---- write slot and ids ----
  // Waits (without a time limit) until the slot is Free, then takes it (Initializing).
  void start_write();
  // Initializing -> Live with max(last issued id, latest committed) + 1; gives that id.
  TransactionId register_write(TransactionId latest_committed);
  // Live -> Finalizing.
  void finalize_write();
  bool is_write_active();
  // The live writer takes exactly the next id (the commit's own non-durable release needs one).
  void advance_transaction_id(TransactionId next, TransactionId live);
  // Only while no write transaction is set up; never lowers the id.
  void raise_last_transaction_id(TransactionId id);
  // While the slot is taken: keeps `page_manager` as the close to run when the slot is freed
  // (replacing an earlier one) and answers true. Answers false when the slot is Free.
  bool defer_close(std::shared_ptr<TrackedPageManager> page_manager);

  // ---- reads ----
  // One more read reference for the latest commit; gives that commit. A poisoned tracker is
  // reported as LockPoisoned here rather than stopping the process.
  Result<CommitRoots> register_read(TrackedPageManager& page_manager, Location where = Location::current());
  void deregister_read(TrackedPageManager& page_manager, TransactionId id);
  void remove_read_reference(TrackedPageManager& page_manager, TransactionId id);
  std::optional<TransactionId> oldest_live_read();
  std::optional<TransactionId> oldest_live_non_durable_read();
  bool has_live_reads();

  // ---- non-durable commits ----
  Status register_non_durable_commit(TrackedPageManager& page_manager, TransactionId id,
                                     TransactionId durable_ancestor, bool pending_frees);
  void release_non_durable_commits(TrackedPageManager& page_manager);
  bool has_pending_frees(TransactionId id);
  std::optional<TransactionId> first_pending_free_commit();
  void clear_pending_free_commit(TransactionId id);
  void clear_pending_free_commits(const std::vector<TransactionId>& ids);

  // ---- savepoints ----
  void raise_next_savepoint_id(SavepointId id);
  void remove_savepoint(SavepointId id);
  void remove_persistent_savepoint(SavepointId id, TransactionId transaction_id);
  void invalidate_savepoints(const std::set<SavepointId>& ids);
  bool any_savepoint();
  bool any_persistent_savepoint();
  bool any_ephemeral_savepoint();
  std::optional<std::pair<SavepointId, TransactionId>> first_savepoint_outside(const std::set<SavepointId>& ids);

  TrackerSnapshot snapshot();

  // Free-function forms of the operations whose names the rest of the engine uses.
  friend std::shared_ptr<TrackedPageManager> tracker_end_write(TransactionTracker& tracker);
  friend Status tracker_add_read_reference(TransactionTracker& tracker, TrackedPageManager& page_manager,
                                           TransactionId id);
  friend void tracker_register_savepoint(TransactionTracker& tracker,
                                         const std::map<SavepointId, TransactionId>& stored);
  friend void end_write_and_run_deferred_close(const std::shared_ptr<TransactionTracker>& tracker);

 private:
  struct Registration {
    uint64_t number = 0;
    TransactionId transaction_id = 0;
  };
  struct State {
    WriteSlotState write_slot = WriteSlotState::free();
    SavepointId next_savepoint_id = 0;
    uint64_t savepoint_counter = 0;
    std::map<TransactionId, uint64_t> read_references;
    std::map<TransactionId, uint64_t> persistent_savepoint_references;
    TransactionId last_transaction_id = 0;
    std::map<SavepointId, Registration> valid_savepoints;
    std::set<SavepointId> persistent_savepoints;
    std::map<TransactionId, TransactionId> pending_non_durable_commits;
    std::set<TransactionId> pending_free_commits;
    std::shared_ptr<TrackedPageManager> deferred_close;
  };

  TransactionTracker(TransactionId last_transaction_id, DeferredCloseRunner close_runner);

  // The mutex, stopping the process when it is poisoned.
  PoisonableMutex::Guard lock();
  Status add_read_reference_locked(State& s, TrackedPageManager& page_manager, TransactionId id);
  void remove_read_reference_locked(State& s, TrackedPageManager& page_manager, TransactionId id);
  void remove_persistent_references_locked(State& s, TransactionId id);

  PoisonableMutex mutex_;
  std::condition_variable_any slot_freed_;
  uint64_t wake_counter_ = 0;  // guarded by mutex_
  State state_;
  const DeferredCloseRunner close_runner_;
};

// Frees the slot (Initializing or Finalizing -> Free), wakes one waiting writer and gives the
// deferred close, if one was asked for.
std::shared_ptr<TrackedPageManager> tracker_end_write(TransactionTracker& tracker);
// One more read reference; the first one that is not a persistent savepoint's marks the
// transaction as in use. On failure the count is as before.
Status tracker_add_read_reference(TransactionTracker& tracker, TrackedPageManager& page_manager, TransactionId id);
// Makes the persistent savepoints equal to the stored ones (savepoint id -> transaction id).
void tracker_register_savepoint(TransactionTracker& tracker, const std::map<SavepointId, TransactionId>& stored);
// `tracker_end_write`, then the deferred close (if any) outside the mutex. For a write slot that
// was taken but could not be turned into a transaction.
void end_write_and_run_deferred_close(const std::shared_ptr<TransactionTracker>& tracker);

// A transaction's registration with the tracker, shared by the transaction and everything made
// in it; the registration ends when the last reference is released.
class TransactionGuard {
 public:
  enum class Kind : uint8_t { Read, Write, Untracked };

  // A read of `id`; with a page manager the read counts and is deregistered on release.
  static std::shared_ptr<TransactionGuard> new_read(TransactionId id, std::shared_ptr<TrackedPageManager> page_manager,
                                                    std::shared_ptr<TransactionTracker> tracker);
  // The live write transaction `id`, holding the writer lock until it ends.
  static std::shared_ptr<TransactionGuard> new_write(TransactionId id, std::shared_ptr<void> writer_lock,
                                                     std::shared_ptr<TransactionTracker> tracker);
  static std::shared_ptr<TransactionGuard> untracked();

  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard();

  Kind kind() const { return kind_; }
  // Stops the process for an untracked guard.
  TransactionId id() const;

 private:
  TransactionGuard(Kind kind, TransactionId id, std::shared_ptr<TrackedPageManager> page_manager,
                   std::shared_ptr<void> writer_lock, std::shared_ptr<TransactionTracker> tracker)
      : kind_(kind),
        id_(id),
        page_manager_(std::move(page_manager)),
        writer_lock_(std::move(writer_lock)),
        tracker_(std::move(tracker)) {}

  Kind kind_;
  TransactionId id_;
  std::shared_ptr<TrackedPageManager> page_manager_;
  std::shared_ptr<void> writer_lock_;
  std::shared_ptr<TransactionTracker> tracker_;
};

}  // namespace kelb
