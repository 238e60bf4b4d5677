/*
 * Guards one shared State with a single mutex: the write slot, transaction ids, read references
 * and savepoints. A writer goes through start_write, register_write, finalize_write and
 * end_write_and_run_deferred_close in that order; a set-up that fails goes straight from the first
 * to the last, and a write TransactionGuard runs the last two when it is destroyed. Readers,
 * non-durable commits and persistent savepoints all count in read_references, and a transaction's
 * byte stays locked while its count is above its persistent savepoint share. Where the page
 * manager's header lock is needed too, it is taken before the mutex. Helpers ending in _locked
 * expect their caller to hold the mutex.
 */
#include "kelb/transaction_tracker.hpp"

#include <fmt/format.h>

#include <limits>

#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

namespace {

constexpr std::string_view PERSISTENT_EXCEEDS_READS = "persistent savepoint references exceed the reads they are a subset of";

// The default argument is evaluated at the call, so a failure is reported at the caller's line and
// not at this one.
template <class T>
void assert_equal(const T& left, const T& right, std::source_location where = std::source_location::current()) {
  if (left == right) return;
  invariant_failed(fmt::format("equality check failed (left: {}, right: {})", left.debug_string(), right.debug_string()),
                   where);
}

// Gives a bare id the debug_string that assert_equal calls, so a mismatch prints as
// TransactionId(9) against TransactionId(8).
struct DebugId {
  TransactionId id;
  std::string debug_string() const { return transaction_id_debug(id); }
  bool operator==(const DebugId&) const = default;
};

// Lets the condition variable give the tracker's mutex up while a writer waits for the slot.
class RelockableGuard {
 public:
  explicit RelockableGuard(PoisonableMutex& m) : mutex_(m) { lock(); }
  void lock() { guard_.emplace(mutex_); }
  void unlock() { guard_.reset(); }

 private:
  PoisonableMutex& mutex_;
  // Empty while the condition variable waits. The optional lets unlock destroy the guard and lock
  // build a new one on the same mutex.
  std::optional<PoisonableMutex::Guard> guard_;
};

// Adapts the real page manager to the small interface the tracker uses, and shares its ownership
// so that it outlives each view of it.
class PageManagerView final : public TrackedPageManager {
 public:
  explicit PageManagerView(std::shared_ptr<PageManager> pm) : pm_(std::move(pm)) {}

  Result<std::unique_ptr<HeaderLock>> lock_header(bool exclusive) override {
    KELB_TRY(HeaderLockGuard guard, pm_->lock_header(exclusive));
    // Moves the guard to the heap, so the header lock lasts as long as the returned object and not
    // just until this call ends.
    return std::unique_ptr<HeaderLock>(std::make_unique<Held>(std::move(guard)));
  }
  Result<CommitRoots> latest_commit_header() override {
    KELB_TRY(LatestCommit latest, pm_->latest_commit_header());
    return CommitRoots{latest.transaction_id, latest.user_root, latest.system_root};
  }
  Status lock_transaction_byte(TransactionId id) override { return pm_->lock_transaction_byte(id); }
  void release_transaction_byte(TransactionId id) override { pm_->release_transaction_byte(id); }
  std::shared_ptr<PageManager> page_manager() const override { return pm_; }

 private:
  // Ties the guard to HeaderLock's virtual destructor: deleting it through the base pointer gives
  // the header lock up.
  struct Held final : HeaderLock {
    explicit Held(HeaderLockGuard g) : guard(std::move(g)) {}
    HeaderLockGuard guard;
  };
  std::shared_ptr<PageManager> pm_;
};

}  // namespace

std::string transaction_id_debug(TransactionId id) { return fmt::format("TransactionId({})", id); }

std::string WriteSlotState::debug_string() const {
  switch (kind_) {
    case Kind::Free: return "Free";
    case Kind::Initializing: return "Initializing";
    case Kind::Live: return fmt::format("Live({})", transaction_id_debug(id_));
    case Kind::Finalizing: return "Finalizing";
  }
  // Reached only if kind_ holds none of the enumerators; the switch has no default.
  return "?";
}

std::shared_ptr<TrackedPageManager> page_manager_for_tracker(std::shared_ptr<PageManager> page_manager) {
  return std::make_shared<PageManagerView>(std::move(page_manager));
}

TransactionTracker::TransactionTracker(TransactionId last_transaction_id, DeferredCloseRunner close_runner)
    : close_runner_(std::move(close_runner)) {
  state_.last_transaction_id = last_transaction_id;
}

std::shared_ptr<TransactionTracker> TransactionTracker::create(TransactionId last_transaction_id,
                                                               DeferredCloseRunner close_runner) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<TransactionTracker>(new TransactionTracker(last_transaction_id, std::move(close_runner)));
}

PoisonableMutex::Guard TransactionTracker::lock() {
  // The poison check comes after the mutex is taken, so a thread that waited here sees a poisoning
  // that happened during its wait.
  auto guard = mutex_.lock();
  if (mutex_.is_poisoned()) invariant_failed("transaction tracker lock poisoned");
  return guard;
}

// ---- write slot ----

void TransactionTracker::start_write() {
  RelockableGuard guard(mutex_);
  if (mutex_.is_poisoned()) invariant_failed("transaction tracker lock poisoned");
  // A wake-up doesn't promise the slot: another writer may enter and take it before this thread
  // has the mutex back, so the state is tested again after each wait.
  while (state_.write_slot.kind() != WriteSlotState::Kind::Free) {
    // Read under the mutex, so no release can slip in between this and the wait. With seen at 4,
    // the wait ends once tracker_end_write has made it 5; if the slot was taken again meanwhile,
    // the next round waits for 6. Spurious wake-ups leave the counter alone and are filtered out.
    const uint64_t seen = wake_counter_;
    slot_freed_.wait(guard, [&] { return wake_counter_ != seen; });
    if (mutex_.is_poisoned()) invariant_failed("transaction tracker lock poisoned");
  }
  state_.write_slot = WriteSlotState::initializing();
}

TransactionId TransactionTracker::register_write(TransactionId latest_committed) {
  auto guard = lock();
  assert_equal(state_.write_slot, WriteSlotState::initializing());
  // The larger of the two keeps ids rising whichever is ahead: last issued 7 and latest committed
  // 9 give 10, and so do 9 and 7. The largest possible id is refused because adding one would
  // overflow.
  const TransactionId base = std::max(state_.last_transaction_id, latest_committed);
  if (base == std::numeric_limits<TransactionId>::max()) invariant_failed("transaction ids exhausted");
  const TransactionId id = base + 1;
  state_.last_transaction_id = id;
  state_.write_slot = WriteSlotState::live(id);
  return id;
}

// The slot stays taken, so waiting writers keep waiting, but it no longer carries an id:
// advance_transaction_id fails from here on. Only tracker_end_write lets the next writer in.
void TransactionTracker::finalize_write() {
  auto guard = lock();
  if (state_.write_slot.kind() != WriteSlotState::Kind::Live) {
    invariant_failed(fmt::format("write slot must be Live to finalize a write transaction, found {}",
                                 state_.write_slot.debug_string()));
  }
  state_.write_slot = WriteSlotState::finalizing();
}

std::shared_ptr<TrackedPageManager> tracker_end_write(TransactionTracker& tracker) {
  auto guard = tracker.lock();
  auto& s = tracker.state_;
  const auto kind = s.write_slot.kind();
  // Initializing is accepted for a writer that never got an id. A Live slot is refused:
  // finalize_write has to come first.
  if (kind != WriteSlotState::Kind::Initializing && kind != WriteSlotState::Kind::Finalizing) {
    invariant_failed(fmt::format("write slot must be Initializing or Finalizing to end a write, found {}",
                                 s.write_slot.debug_string()));
  }
  s.write_slot = WriteSlotState::free();
  // Changed under the same mutex as the slot, so a waiter that sees the new count also sees the
  // release. Waking one writer is enough, since only one can take the slot and it will wake the
  // next when it ends.
  ++tracker.wake_counter_;
  tracker.slot_freed_.notify_one();
  // Moving out leaves the field null, so a deferred close is handed out once and the next writer
  // to end doesn't get it again.
  return std::move(s.deferred_close);
}

void end_write_and_run_deferred_close(const std::shared_ptr<TransactionTracker>& tracker) {
  std::shared_ptr<TrackedPageManager> close = tracker_end_write(*tracker);
  if (!close) return;
  // A tracker may be created without a runner as long as no close is ever deferred on it.
  if (!tracker->close_runner_) invariant_failed("a close was deferred but no close runner is bound");
  // The guard inside tracker_end_write is gone by now, so the runner can call the tracker's
  // locking methods.
  tracker->close_runner_(tracker, std::move(close));
}

bool TransactionTracker::is_write_active() {
  auto guard = lock();
  return state_.write_slot.kind() != WriteSlotState::Kind::Free;
}

void TransactionTracker::advance_transaction_id(TransactionId next, TransactionId live) {
  auto guard = lock();
  // The comparison covers the id as well as the kind, so only the writer that owns the slot
  // passes. The slot keeps its id while the last id moves on: with Live(7) and last id 7, next
  // must be 8, and a second call must give 9, still with live 7.
  assert_equal(state_.write_slot, WriteSlotState::live(live));
  if (state_.last_transaction_id == std::numeric_limits<TransactionId>::max()) {
    invariant_failed("transaction ids exhausted");
  }
  assert_equal(DebugId{next}, DebugId{state_.last_transaction_id + 1});
  state_.last_transaction_id = next;
}

void TransactionTracker::raise_last_transaction_id(TransactionId id) {
  auto guard = lock();
  assert_equal(state_.write_slot, WriteSlotState::free());
  state_.last_transaction_id = std::max(state_.last_transaction_id, id);
}

bool TransactionTracker::defer_close(std::shared_ptr<TrackedPageManager> page_manager) {
  // Declared before the guard because locals are destroyed in reverse order: if this was the last
  // reference to the old view, its destruction runs with the mutex free.
  std::shared_ptr<TrackedPageManager> replaced;  // released after the mutex
  auto guard = lock();
  // On false nothing is kept, and the close is left to the caller. Test and store share one lock
  // with tracker_end_write, so a close can't be stored just after the ending writer has looked for
  // one.
  if (state_.write_slot.kind() == WriteSlotState::Kind::Free) return false;
  replaced = std::move(state_.deferred_close);
  state_.deferred_close = std::move(page_manager);
  return true;
}

// ---- reads ----

Status TransactionTracker::add_read_reference_locked(State& s, TrackedPageManager& page_manager, TransactionId id) {
  // A missing entry starts at zero. Because this may create the entry, the failure path below has
  // to take it out again.
  uint64_t& count = s.read_references[id];
  count += 1;
  auto p_it = s.persistent_savepoint_references.find(id);
  const uint64_t persistent = p_it == s.persistent_savepoint_references.end() ? 0 : p_it->second;
  if (persistent > count) invariant_failed(PERSISTENT_EXCEEDS_READS);
  // True only when the references beyond the persistent savepoints' go from none to one. With 2
  // persistent references, a count going from 2 to 3 locks the byte; from 3 to 4 it is already
  // locked.
  if (count - persistent == 1) {
    Status locked = page_manager.lock_transaction_byte(id);
    if (!locked) {
      // An entry left at zero would make oldest_live_read report a transaction that nobody reads.
      if (--count == 0) s.read_references.erase(id);
      return locked;
    }
  }
  return {};
}

void TransactionTracker::remove_read_reference_locked(State& s, TrackedPageManager& page_manager, TransactionId id) {
  auto it = s.read_references.find(id);
  if (it == s.read_references.end()) {
    invariant_failed(fmt::format("no read reference to remove for {}", transaction_id_debug(id)));
  }
  // The count is copied out because erasing the entry invalidates the iterator.
  const uint64_t remaining = --it->second;
  if (remaining == 0) s.read_references.erase(it);
  auto p_it = s.persistent_savepoint_references.find(id);
  const uint64_t persistent = p_it == s.persistent_savepoint_references.end() ? 0 : p_it->second;
  if (persistent > remaining) invariant_failed(PERSISTENT_EXCEEDS_READS);
  // The counterpart of the locking test: once only persistent savepoint references are left, the
  // byte is released. This holds for 2 remaining of 2 persistent, and also for 0 and 0.
  if (remaining == persistent) page_manager.release_transaction_byte(id);
}

// Lowers both counts by one, so their difference, which decides whether the byte is locked, stays
// the same. That is why no page manager is needed here.
void TransactionTracker::remove_persistent_references_locked(State& s, TransactionId id) {
  auto reads = s.read_references.find(id);
  auto persistent = s.persistent_savepoint_references.find(id);
  if (reads == s.read_references.end() || persistent == s.persistent_savepoint_references.end()) {
    invariant_failed(fmt::format("no persistent savepoint reference to remove for {}", transaction_id_debug(id)));
  }
  if (--reads->second == 0) s.read_references.erase(reads);
  if (--persistent->second == 0) s.persistent_savepoint_references.erase(persistent);
}

Result<CommitRoots> TransactionTracker::register_read(TrackedPageManager& page_manager, Location where) {
  // Header lock first, then the mutex, as in register_non_durable_commit; the reverse order in one
  // of them could deadlock. Both stay held until the return, so no other tracker operation, such
  // as oldest_live_read, can run between finding the latest commit and counting its reader.
  KELB_TRY(std::unique_ptr<TrackedPageManager::HeaderLock> header, page_manager.lock_header(false));
  // Takes the mutex directly, since lock() would stop the process before the poisoning could be
  // returned as an error.
  auto guard = mutex_.lock();
  if (mutex_.is_poisoned()) return std::unexpected(StorageError::lock_poisoned(std::move(where)));
  KELB_TRY(CommitRoots latest, page_manager.latest_commit_header());
  KELB_TRY_VOID(add_read_reference_locked(state_, page_manager, latest.transaction_id));
  return latest;
}

Status tracker_add_read_reference(TransactionTracker& tracker, TrackedPageManager& page_manager, TransactionId id) {
  auto guard = tracker.lock();
  return tracker.add_read_reference_locked(tracker.state_, page_manager, id);
}

void TransactionTracker::deregister_read(TrackedPageManager& page_manager, TransactionId id) {
  remove_read_reference(page_manager, id);
}

void TransactionTracker::remove_read_reference(TrackedPageManager& page_manager, TransactionId id) {
  auto guard = lock();
  remove_read_reference_locked(state_, page_manager, id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read() {
  auto guard = lock();
  if (state_.read_references.empty()) return std::nullopt;
  // The map is ordered by id, so its first key is the oldest. References held by persistent
  // savepoints and for non-durable commits count here as well as readers.
  return state_.read_references.begin()->first;
}

std::optional<TransactionId> TransactionTracker::oldest_live_non_durable_read() {
  auto guard = lock();
  // Ids come in ascending order, so the first one that is also a pending non-durable commit is the
  // oldest.
  for (const auto& [id, count] : state_.read_references) {
    if (state_.pending_non_durable_commits.contains(id)) return id;
  }
  return std::nullopt;
}

// Leaves out the references that pending non-durable commits hold on their durable ancestors. If
// commits 8 and 9 both have ancestor 7, two references to 7 are theirs: a count of 2 gives false,
// a count of 3 gives true. Persistent savepoint references are not left out and count as live.
bool TransactionTracker::has_live_reads() {
  auto guard = lock();
  std::map<TransactionId, uint64_t> held_by_non_durable;
  for (const auto& [id, ancestor] : state_.pending_non_durable_commits) held_by_non_durable[ancestor] += 1;
  for (const auto& [id, count] : state_.read_references) {
    auto it = held_by_non_durable.find(id);
    if (count > (it == held_by_non_durable.end() ? 0 : it->second)) return true;
  }
  return false;
}

// ---- non-durable commits ----

Status TransactionTracker::register_non_durable_commit(TrackedPageManager& page_manager, TransactionId id,
                                                       TransactionId durable_ancestor, bool pending_frees) {
  KELB_TRY(std::unique_ptr<TrackedPageManager::HeaderLock> header, page_manager.lock_header(false));
  auto guard = lock();
  // Taken before the commit is recorded, so a failure here returns with nothing registered. The
  // reference keeps the durable ancestor among the live reads until release_non_durable_commits.
  KELB_TRY_VOID(add_read_reference_locked(state_, page_manager, durable_ancestor));
  if (!state_.pending_non_durable_commits.emplace(id, durable_ancestor).second) {
    invariant_failed(fmt::format("non-durable commit {} registered twice", transaction_id_debug(id)));
  }
  if (pending_frees) state_.pending_free_commits.insert(id);
  return {};
}

void TransactionTracker::release_non_durable_commits(TrackedPageManager& page_manager) {
  auto guard = lock();
  // Empties the map, then drops one reference for each commit, not for each ancestor: 8 and 9 on
  // ancestor 7 take two off its count. The pending_free_commits set is left as it is and has its
  // own clearing methods.
  auto pending = std::exchange(state_.pending_non_durable_commits, {});
  for (const auto& [id, ancestor] : pending) remove_read_reference_locked(state_, page_manager, ancestor);
}

bool TransactionTracker::has_pending_frees(TransactionId id) {
  auto guard = lock();
  return state_.pending_free_commits.contains(id);
}

std::optional<TransactionId> TransactionTracker::first_pending_free_commit() {
  auto guard = lock();
  if (state_.pending_free_commits.empty()) return std::nullopt;
  return *state_.pending_free_commits.begin();
}

void TransactionTracker::clear_pending_free_commit(TransactionId id) {
  auto guard = lock();
  // Erasing an id that isn't in the set does nothing, so clearing twice is harmless.
  state_.pending_free_commits.erase(id);
}

void TransactionTracker::clear_pending_free_commits(const std::vector<TransactionId>& ids) {
  auto guard = lock();
  for (TransactionId id : ids) state_.pending_free_commits.erase(id);
}

// ---- savepoints ----

void TransactionTracker::raise_next_savepoint_id(SavepointId id) {
  auto guard = lock();
  state_.next_savepoint_id = std::max(state_.next_savepoint_id, id);
}

void tracker_register_savepoint(TransactionTracker& tracker, const std::map<SavepointId, TransactionId>& stored) {
  auto guard = tracker.lock();
  auto& s = tracker.state_;
  // Collected first and dropped in a second loop, because erasing from the set while the first
  // loop walks it would invalidate its iterator.
  std::vector<SavepointId> changed;
  for (SavepointId id : s.persistent_savepoints) {
    auto reg = s.valid_savepoints.find(id);
    if (reg == s.valid_savepoints.end()) {
      invariant_failed(fmt::format("persistent savepoint {} has no registration", id));
    }
    auto it = stored.find(id);
    // A savepoint stored under the same id but another transaction counts as changed. With 3 -> 7
    // registered and 3 -> 9 stored, it is dropped with its references to 7, and the last loop adds
    // it again with references to 9.
    if (it == stored.end() || it->second != reg->second.transaction_id) changed.push_back(id);
  }
  for (SavepointId id : changed) {
    s.persistent_savepoints.erase(id);
    auto reg = s.valid_savepoints.find(id);
    if (reg == s.valid_savepoints.end()) invariant_failed(fmt::format("persistent savepoint {} has no registration", id));
    const TransactionId t = reg->second.transaction_id;
    s.valid_savepoints.erase(reg);
    tracker.remove_persistent_references_locked(s, t);
  }
  for (const auto& [id, t] : stored) {
    // A savepoint that didn't change keeps its registration number and isn't counted a second
    // time.
    if (s.valid_savepoints.contains(id)) continue;
    // Both counts rise together, which keeps the persistent count within the read count and leaves
    // the transaction byte's state alone.
    s.read_references[t] += 1;
    s.persistent_savepoint_references[t] += 1;
    if (s.savepoint_counter == std::numeric_limits<uint64_t>::max()) {
      invariant_failed("savepoint registration numbers exhausted");
    }
    const uint64_t number = s.savepoint_counter++;
    if (!s.valid_savepoints.emplace(id, TransactionTracker::Registration{number, t}).second) {
      invariant_failed(fmt::format("savepoint {} registered twice", id));
    }
    s.persistent_savepoints.insert(id);
  }
}

// Ends only the registration. No read reference is dropped, so that has to be done separately.
void TransactionTracker::remove_savepoint(SavepointId id) {
  auto guard = lock();
  state_.valid_savepoints.erase(id);
  state_.persistent_savepoints.erase(id);
}

// The transaction id comes from the caller and not from the registration, so this also works after
// invalidate_savepoints has erased the savepoint. The references must still be there, or the
// process stops.
void TransactionTracker::remove_persistent_savepoint(SavepointId id, TransactionId transaction_id) {
  auto guard = lock();
  state_.valid_savepoints.erase(id);
  state_.persistent_savepoints.erase(id);
  remove_persistent_references_locked(state_, transaction_id);
}

// Read references and persistent savepoint references stay counted, so the transactions remain
// protected until those are removed too.
void TransactionTracker::invalidate_savepoints(const std::set<SavepointId>& ids) {
  auto guard = lock();
  for (SavepointId id : ids) {
    state_.valid_savepoints.erase(id);
    state_.persistent_savepoints.erase(id);
  }
}

bool TransactionTracker::any_savepoint() {
  auto guard = lock();
  return !state_.valid_savepoints.empty();
}

bool TransactionTracker::any_persistent_savepoint() {
  auto guard = lock();
  return !state_.persistent_savepoints.empty();
}

bool TransactionTracker::any_ephemeral_savepoint() {
  auto guard = lock();
  for (const auto& [id, reg] : state_.valid_savepoints) {
    // A savepoint is ephemeral when it is registered but not in the persistent set; no flag is
    // stored for it.
    if (!state_.persistent_savepoints.contains(id)) return true;
  }
  return false;
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::first_savepoint_outside(
    const std::set<SavepointId>& ids) {
  auto guard = lock();
  // Walks in ascending id order, so the lowest id outside the set is given: with 2, 5 and 6
  // registered and a set of 2, the answer is 5.
  for (const auto& [id, reg] : state_.valid_savepoints) {
    if (!ids.contains(id)) return std::pair{id, reg.transaction_id};
  }
  return std::nullopt;
}

// Copies everything under one lock, so the fields agree with each other, though the tracker may
// have moved on by the time the caller reads them.
TrackerSnapshot TransactionTracker::snapshot() {
  auto guard = lock();
  TrackerSnapshot out;
  out.write_slot = state_.write_slot;
  out.next_savepoint_id = state_.next_savepoint_id;
  out.savepoint_counter = state_.savepoint_counter;
  out.read_references = state_.read_references;
  out.persistent_savepoint_references = state_.persistent_savepoint_references;
  out.last_transaction_id = state_.last_transaction_id;
  for (const auto& [id, reg] : state_.valid_savepoints) {
    out.valid_savepoints.emplace(id, TrackerSnapshot::SavepointRegistration{reg.number, reg.transaction_id});
  }
  out.persistent_savepoints = state_.persistent_savepoints;
  out.pending_non_durable_commits = state_.pending_non_durable_commits;
  out.pending_free_commits = state_.pending_free_commits;
  // Only a flag, so that holding a snapshot doesn't keep the page manager alive.
  out.has_deferred_close = state_.deferred_close != nullptr;
  return out;
}

// ---- guards ----

std::shared_ptr<TransactionGuard> TransactionGuard::new_read(TransactionId id,
                                                             std::shared_ptr<TrackedPageManager> page_manager,
                                                             std::shared_ptr<TransactionTracker> tracker) {
  return std::shared_ptr<TransactionGuard>(
      new TransactionGuard(Kind::Read, id, std::move(page_manager), nullptr, std::move(tracker)));
}

std::shared_ptr<TransactionGuard> TransactionGuard::new_write(TransactionId id, std::shared_ptr<void> writer_lock,
                                                              std::shared_ptr<TransactionTracker> tracker) {
  // The writer lock is held as shared_ptr<void>, because the guard needs nothing from it but its
  // release.
  return std::shared_ptr<TransactionGuard>(
      new TransactionGuard(Kind::Write, id, nullptr, std::move(writer_lock), std::move(tracker)));
}

std::shared_ptr<TransactionGuard> TransactionGuard::untracked() {
  // The id 0 is only a filler, which id() refuses to give out; the destructor never touches the
  // null tracker.
  return std::shared_ptr<TransactionGuard>(new TransactionGuard(Kind::Untracked, 0, nullptr, nullptr, nullptr));
}

TransactionId TransactionGuard::id() const {
  if (kind_ == Kind::Untracked) invariant_failed("TransactionGuard::id() called on an untracked guard");
  return id_;
}

// Runs when the last shared reference goes, on whichever thread drops it, and a deferred close
// then runs inside this destructor.
TransactionGuard::~TransactionGuard() {
  switch (kind_) {
    case Kind::Read:
      // A read without a page manager was never counted, so there is nothing to take back.
      if (page_manager_) tracker_->deregister_read(*page_manager_, id_);
      break;
    case Kind::Write:
      // Needs the slot to be Live, so a write guard may be made only after register_write, and
      // nothing else may finalize that write.
      tracker_->finalize_write();
      // The writer lock goes while the slot is still Finalizing, before a waiting writer can
      // take the slot.
      writer_lock_.reset();
      end_write_and_run_deferred_close(tracker_);
      break;
    case Kind::Untracked:
      break;
  }
}

}  // namespace kelb
