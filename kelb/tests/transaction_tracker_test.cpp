/*
 * Drives the transaction tracker through its write slot, its per-commit reference counts, its
 * savepoint registry and its deferred close, mostly against a fake page manager that logs calls
 * and fails on demand. A write passes through start_write, register_write, finalize_write and the
 * end of the write, and the death tests check that steps out of that order stop the process.
 * Readers, savepoints and non-durable commits share one count per commit id, which the tests
 * compare through snapshot(). Guards give back what they hold when their last owner goes. The
 * threaded tests cover waiting for the slot, and the last test registers a read with a real page
 * manager over memory.
 */
#include "kelb/transaction_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "kelb/tree_store/page_store/page_manager.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

// A page manager stand-in: a header mutex like the real one, a settable latest commit, failures
// on demand, and a log of the transaction-byte calls.
class FakePageManager final : public TrackedPageManager {
 public:
  // Locks the mutex on construction and unlocks it on destruction, so the header stays locked
  // exactly as long as the caller keeps the returned pointer.
  struct Held final : HeaderLock {
    explicit Held(std::mutex& m) : lock(m) {}
    std::unique_lock<std::mutex> lock;
  };

  // The failure is checked before the mutex is touched, so a refused call leaves the header
  // unlocked. The mutex is not recursive: a thread that still keeps one handle must not ask for a
  // second.
  Result<std::unique_ptr<HeaderLock>> lock_header(bool) override {
    if (fail_lock_header) return std::unexpected(*fail_lock_header);
    return std::unique_ptr<HeaderLock>(std::make_unique<Held>(header_mutex));
  }
  // Throwing and returning an error are separate switches because the tracker treats them
  // differently: a returned error leaves it usable, while an exception passing through it poisons
  // its lock.
  Result<CommitRoots> latest_commit_header() override {
    if (throw_in_latest) throw std::runtime_error("reading the header failed hard");
    if (fail_latest) return std::unexpected(*fail_latest);
    return latest;
  }
  // A refused lock is not logged, so the log lists just the bytes that were really taken.
  Status lock_transaction_byte(TransactionId id) override {
    if (fail_byte_lock) return std::unexpected(*fail_byte_lock);
    log.push_back("lock " + std::to_string(id));
    return {};
  }
  // Shares the log with the locks, so comparing one vector checks both the pairing and the order
  // of the calls.
  void release_transaction_byte(TransactionId id) override { log.push_back("release " + std::to_string(id)); }

  std::mutex header_mutex;
  CommitRoots latest;
  std::optional<StorageError> fail_lock_header;
  std::optional<StorageError> fail_latest;
  std::optional<StorageError> fail_byte_lock;
  bool throw_in_latest = false;
  std::vector<std::string> log;
};

// Differing index and length values keep two roots unequal, so a swap of the data root and the
// system root would show up in a comparison.
BtreeHeader root(uint32_t index, uint64_t length) { return BtreeHeader{PageNumber(0, index, 0), 0xabcdef, length}; }

using Refs = std::map<TransactionId, uint64_t>;

// The death tests match these same texts inside the tracker's messages, so a change of wording
// here breaks them too.
TEST(WriteSlotState, DebugForms) {
  EXPECT_EQ(WriteSlotState::free().debug_string(), "Free");
  EXPECT_EQ(WriteSlotState::initializing().debug_string(), "Initializing");
  EXPECT_EQ(WriteSlotState::live(42).debug_string(), "Live(TransactionId(42))");
  EXPECT_EQ(WriteSlotState::finalizing().debug_string(), "Finalizing");
  EXPECT_EQ(transaction_id_debug(0), "TransactionId(0)");
  // Equality includes the id and not just the state, which lets a test tell one live writer from
  // another.
  EXPECT_NE(WriteSlotState::live(1), WriteSlotState::live(2));
}

// Follows the ids through a commit, a rollback, a failed begin and a raise. A new id is one more
// than the larger of the last issued id and the latest commit passed in.
TEST(TransactionTracker, SlotTransitionsAndIdsNeverReused) {
  // The argument is the last id already used, not the next one: with 5 here and a latest commit of
  // 3, the first writer gets max(5, 3) + 1 = 6.
  auto tracker = TransactionTracker::create(5);
  EXPECT_FALSE(tracker->is_write_active());

  tracker->start_write();
  EXPECT_TRUE(tracker->is_write_active());
  EXPECT_EQ(tracker->snapshot().write_slot, WriteSlotState::initializing());
  // The issued id is above both the last issued id and the latest commit.
  EXPECT_EQ(tracker->register_write(3), 6u);
  EXPECT_EQ(tracker->snapshot().write_slot, WriteSlotState::live(6));
  tracker->finalize_write();
  EXPECT_EQ(tracker->snapshot().write_slot, WriteSlotState::finalizing());
  // Finalizing still counts as active, so another writer has to wait until the slot is Free.
  EXPECT_TRUE(tracker->is_write_active());
  // Null here means that no close was waiting for this write to end.
  EXPECT_EQ(tracker_end_write(*tracker), nullptr);
  EXPECT_FALSE(tracker->is_write_active());

  tracker->start_write();
  // Now the commit is the larger side: the last issued id is 6 and the latest commit is 10, so the
  // writer gets 11.
  EXPECT_EQ(tracker->register_write(10), 11u);
  // The commit's own non-durable release takes exactly the next id.
  tracker->advance_transaction_id(12, 11);
  EXPECT_EQ(tracker->snapshot().last_transaction_id, 12u);
  tracker->finalize_write();
  tracker_end_write(*tracker);

  // A transaction that rolled back (id 13) does not give its id back.
  tracker->start_write();
  // A low commit id cannot pull the sequence back: max(12, 0) + 1 = 13.
  EXPECT_EQ(tracker->register_write(0), 13u);
  tracker->finalize_write();
  tracker_end_write(*tracker);
  tracker->start_write();
  // The latest commit is still 12, yet 13 has been issued, so the result is max(13, 12) + 1 = 14.
  EXPECT_EQ(tracker->register_write(12), 14u);
  tracker->finalize_write();
  tracker_end_write(*tracker);

  // A begin that failed between taking the slot and registering frees it again.
  tracker->start_write();
  tracker_end_write(*tracker);
  EXPECT_EQ(tracker->snapshot().write_slot, WriteSlotState::free());
  // An id is drawn by register_write, which this begin did not reach, so the last one is still 14.
  EXPECT_EQ(tracker->snapshot().last_transaction_id, 14u);

  tracker->raise_last_transaction_id(9);  // never lowers
  EXPECT_EQ(tracker->snapshot().last_transaction_id, 14u);
  // Raising marks every id up to 30 as used, which is why the next writer gets 31. It needs a Free
  // slot, so it comes before start_write.
  tracker->raise_last_transaction_id(30);
  tracker->start_write();
  EXPECT_EQ(tracker->register_write(2), 31u);
}

// Each EXPECT_DEATH statement runs in a child process, so the tracker in the parent keeps its
// state and the checks can follow one another on one object. The suite name ends in DeathTest so
// that googletest runs it ahead of the ordinary suites and their threads.
TEST(TransactionTrackerDeathTest, InvalidTransitionsStop) {
  // The threadsafe style starts the test binary afresh for each death check and runs this test up
  // to the statement, in place of carrying on in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tracker = TransactionTracker::create(1);
  EXPECT_DEATH(tracker->register_write(0), "equality check failed \\(left: Free, right: Initializing\\)");
  EXPECT_DEATH(tracker->finalize_write(), "must be Live to finalize.*found Free");
  EXPECT_DEATH(tracker_end_write(*tracker), "must be Initializing or Finalizing.*found Free");
  // Advancing demands a slot that is Live with the id given second. The id 2 would be the right
  // next one, but no writer is registered.
  EXPECT_DEATH(tracker->advance_transaction_id(2, 1), "left: Free, right: Live\\(TransactionId\\(1\\)\\)");
  tracker->start_write();
  EXPECT_DEATH(tracker->finalize_write(), "found Initializing");
  const TransactionId id = tracker->register_write(0);
  ASSERT_EQ(id, 2u);
  EXPECT_DEATH(tracker->register_write(0), "left: Live\\(TransactionId\\(2\\)\\), right: Initializing");
  EXPECT_DEATH(tracker_end_write(*tracker), "found Live\\(TransactionId\\(2\\)\\)");
  EXPECT_DEATH(tracker->raise_last_transaction_id(7), "left: Live\\(TransactionId\\(2\\)\\), right: Free");
  // The last issued id is 2, so 3 is the one accepted value; 4 would leave a gap.
  EXPECT_DEATH(tracker->advance_transaction_id(4, 2), "left: TransactionId\\(4\\), right: TransactionId\\(3\\)");
  // Here the new id is right and the owner is wrong: the slot belongs to 2, not to 1.
  EXPECT_DEATH(tracker->advance_transaction_id(3, 1), "left: Live\\(TransactionId\\(2\\)\\), right: Live\\(TransactionId\\(1\\)\\)");
  // An untracked guard has no id to give, so asking for one stops the process instead of yielding
  // a made-up number.
  EXPECT_DEATH(TransactionGuard::untracked()->id(), "TransactionGuard::id\\(\\) called on an untracked guard");
}

// Two readers of one commit share a single byte lock. The byte is taken when the count goes from 0
// to 1 and released when it goes from 1 to 0.
TEST(TransactionTracker, ReadReferencesCountPerCommit) {
  auto tracker = TransactionTracker::create(8);
  FakePageManager pm;
  pm.latest = CommitRoots{7, root(3, 10), root(4, 2)};

  auto first = tracker->register_read(pm);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, pm.latest);
  ASSERT_TRUE(tracker->register_read(pm));
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{7, 2}}));
  EXPECT_EQ(pm.log, (std::vector<std::string>{"lock 7"}));  // only the first reader marks the id

  // The next reader counts under 9 while the two earlier ones stay under 7, so the oldest live
  // read remains the smaller id.
  pm.latest = CommitRoots{9, std::nullopt, std::nullopt};
  auto newer = tracker->register_read(pm);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->transaction_id, 9u);
  EXPECT_FALSE(newer->data_root);
  EXPECT_EQ(tracker->oldest_live_read(), 7u);
  EXPECT_TRUE(tracker->has_live_reads());

  tracker->deregister_read(pm, 7);
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{7, 1}, {9, 1}}));
  // The last reference erases the entry instead of leaving a zero behind, which is what lets
  // oldest_live_read move on to 9.
  tracker->deregister_read(pm, 7);
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{9, 1}}));
  EXPECT_EQ(tracker->oldest_live_read(), 9u);
  tracker->remove_read_reference(pm, 9);
  EXPECT_EQ(tracker->oldest_live_read(), std::nullopt);
  EXPECT_FALSE(tracker->has_live_reads());
  // Three removals ran but two releases were logged: the first one took commit 7 from 2 to 1 and
  // left its byte alone.
  EXPECT_EQ(pm.log, (std::vector<std::string>{"lock 7", "lock 9", "release 7", "release 9"}));
}

// Fails a registration at its three stages in turn: locking the header, reading the latest commit,
// and marking the transaction byte.
TEST(TransactionTracker, FailedReadRegistrationLeavesCountsAlone) {
  auto tracker = TransactionTracker::create(4);
  FakePageManager pm;
  pm.latest = CommitRoots{3, std::nullopt, std::nullopt};

  pm.fail_lock_header = StorageError::previous_io();
  EXPECT_EQ(tracker->register_read(pm).error(), StorageError::previous_io());
  pm.fail_lock_header.reset();

  // Even an error of the poisoned kind is merely passed on when the page manager returns it. The
  // tracker itself stays usable, as the registrations further down show.
  pm.fail_latest = StorageError::lock_poisoned(Location{"pm.cpp", 1, 2});
  EXPECT_EQ(tracker->register_read(pm).error(), *pm.fail_latest);
  pm.fail_latest.reset();

  // The transaction byte cannot be marked: the count goes back and the entry disappears.
  pm.fail_byte_lock = StorageError::io(IoError::from_os(EAGAIN));
  EXPECT_EQ(tracker->register_read(pm).error(), *pm.fail_byte_lock);
  EXPECT_TRUE(tracker->snapshot().read_references.empty());
  // Adding a reference directly, without looking up the latest commit, undoes its count in the
  // same way.
  EXPECT_EQ(tracker_add_read_reference(*tracker, pm, 3).error(), *pm.fail_byte_lock);
  EXPECT_TRUE(tracker->snapshot().read_references.empty());
  pm.fail_byte_lock.reset();

  // Takes the count of 3 from 0 to 1 and marks its byte, which sets up the second reference below.
  ASSERT_TRUE(tracker->register_read(pm));
  // A second reader does not touch the byte, so a failing byte lock cannot hit it.
  pm.fail_byte_lock = StorageError::database_closed();
  ASSERT_TRUE(tracker_add_read_reference(*tracker, pm, 3));
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{3, 2}}));
}

// An exception that leaves register_read while the tracker is locked poisons it, and the poison
// stays after the cause is gone.
TEST(TransactionTrackerDeathTest, PoisonedTrackerIsReportedByReadsAndStopsEverythingElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tracker = TransactionTracker::create(4);
  FakePageManager pm;
  pm.latest = CommitRoots{3, std::nullopt, std::nullopt};
  pm.throw_in_latest = true;
  EXPECT_THROW((void)tracker->register_read(pm), std::runtime_error);
  pm.throw_in_latest = false;

  // Given by hand so that the error can be compared exactly; it prints as file, line and column,
  // hence the 77:5 below.
  const Location here{"kelb/reader.cpp", 77, 5};
  auto r = tracker->register_read(pm, here);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::lock_poisoned(here));
  EXPECT_EQ(r.error().to_string(), "Poisoned internal lock: kelb/reader.cpp:77:5");
  // These calls stop the process on a poisoned lock, where register_read hands back an error.
  EXPECT_DEATH(tracker->is_write_active(), "transaction tracker lock poisoned");
  EXPECT_DEATH(tracker->start_write(), "transaction tracker lock poisoned");
  EXPECT_DEATH(tracker->oldest_live_read(), "transaction tracker lock poisoned");
}

// A savepoint counts in read_references as well as in its own map. The transaction byte follows
// the difference of the two, that is, the holders that are not savepoints.
TEST(TransactionTracker, ReaderBesidePersistentSavepoint) {
  auto tracker = TransactionTracker::create(8);
  FakePageManager pm;
  pm.latest = CommitRoots{7, std::nullopt, std::nullopt};

  // The pair is savepoint id, then commit id: savepoint 1 holds commit 7.
  tracker_register_savepoint(*tracker, {{1, 7}});
  EXPECT_TRUE(pm.log.empty());  // a savepoint's reference marks no byte
  ASSERT_TRUE(tracker->register_read(pm));
  auto s = tracker->snapshot();
  EXPECT_EQ(s.read_references, (Refs{{7, 2}}));
  EXPECT_EQ(s.persistent_savepoint_references, (Refs{{7, 1}}));
  EXPECT_EQ(pm.log, (std::vector<std::string>{"lock 7"}));  // the first holder that is not a savepoint

  // Commit 7 goes from 2 references to 1, and that one is the savepoint's. With 1 - 1 = 0 other
  // holders the byte is released, although the commit still counts as read.
  tracker->deregister_read(pm, 7);
  s = tracker->snapshot();
  EXPECT_EQ(s.read_references, (Refs{{7, 1}}));
  EXPECT_EQ(s.persistent_savepoint_references, (Refs{{7, 1}}));
  EXPECT_EQ(pm.log, (std::vector<std::string>{"lock 7", "release 7"}));
  EXPECT_EQ(tracker->oldest_live_read(), 7u);

  // Drops the registration and takes one from both counts together, so the savepoint count cannot
  // end up larger than the read count.
  tracker->remove_persistent_savepoint(1, 7);
  s = tracker->snapshot();
  EXPECT_TRUE(s.read_references.empty());
  EXPECT_TRUE(s.persistent_savepoint_references.empty());
  EXPECT_FALSE(tracker->any_savepoint());
}

// Removing something that was not counted stops the process, since a count that is too low would
// let a commit go while someone still needs it.
TEST(TransactionTrackerDeathTest, ContradictoryCountsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tracker = TransactionTracker::create(8);
  FakePageManager pm;
  EXPECT_DEATH(tracker->remove_read_reference(pm, 5), "no read reference to remove for TransactionId\\(5\\)");
  EXPECT_DEATH(tracker->remove_persistent_savepoint(1, 5), "no persistent savepoint reference to remove");
  // Commit 5 now has 1 read reference and 1 savepoint reference. Taking away the read alone would
  // leave 0 against 1.
  tracker_register_savepoint(*tracker, {{1, 5}});
  // Removing the savepoint's read reference as if it were a reader's breaks the subset rule.
  EXPECT_DEATH(tracker->remove_read_reference(pm, 5),
               "persistent savepoint references exceed the reads they are a subset of");
}

// A non-durable commit holds a reference on its durable ancestor. Such references keep the
// ancestor as the oldest live read but must not be mistaken for readers.
TEST(TransactionTracker, NonDurableCommitsKeepTheirAncestorVisible) {
  auto tracker = TransactionTracker::create(8);
  FakePageManager pm;

  // After the page manager come the commit, the ancestor it holds and whether it has frees
  // pending. Both calls therefore count on 7, but just commit 8 enters the pending frees.
  ASSERT_TRUE(tracker->register_non_durable_commit(pm, 8, 7, true));
  ASSERT_TRUE(tracker->register_non_durable_commit(pm, 9, 7, false));
  auto s = tracker->snapshot();
  EXPECT_EQ(s.read_references, (Refs{{7, 2}}));
  EXPECT_EQ(s.pending_non_durable_commits, (std::map<TransactionId, TransactionId>{{8, 7}, {9, 7}}));
  // Only non-durable commits hold 7: no reader is live.
  EXPECT_FALSE(tracker->has_live_reads());
  // The oldest live read includes the engine's own holds, unlike has_live_reads: 2 references less
  // 2 non-durable holds leave no reader on 7.
  EXPECT_EQ(tracker->oldest_live_read(), 7u);
  // Commit 7 is the ancestor and not itself registered as non-durable, so it does not count here.
  EXPECT_EQ(tracker->oldest_live_non_durable_read(), std::nullopt);

  ASSERT_TRUE(tracker_add_read_reference(*tracker, pm, 9));  // a reader of the non-durable commit 9
  EXPECT_TRUE(tracker->has_live_reads());
  EXPECT_EQ(tracker->oldest_live_non_durable_read(), 9u);
  tracker->remove_read_reference(pm, 9);
  ASSERT_TRUE(tracker_add_read_reference(*tracker, pm, 7));  // a reader of the durable commit 7
  // Commit 7 now has 3 references against 2 non-durable holds, which leaves one real reader.
  EXPECT_TRUE(tracker->has_live_reads());
  tracker->remove_read_reference(pm, 7);
  EXPECT_FALSE(tracker->has_live_reads());

  EXPECT_TRUE(tracker->has_pending_frees(8));
  EXPECT_FALSE(tracker->has_pending_frees(9));
  EXPECT_EQ(tracker->first_pending_free_commit(), 8u);

  // A failure of the page manager records nothing.
  pm.fail_lock_header = StorageError::previous_io();
  EXPECT_EQ(tracker->register_non_durable_commit(pm, 10, 7, true).error(), StorageError::previous_io());
  pm.fail_lock_header.reset();
  EXPECT_EQ(tracker->snapshot().pending_non_durable_commits.size(), 2u);
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{7, 2}}));

  // Gives back one reference for each registered commit. Both name 7, so its count goes from 2 to
  // 0 and the entry disappears.
  tracker->release_non_durable_commits(pm);
  s = tracker->snapshot();
  EXPECT_TRUE(s.pending_non_durable_commits.empty());
  EXPECT_TRUE(s.read_references.empty());
  // Pending frees outlive the release; they are cleared by the pass that frees the pages.
  EXPECT_EQ(s.pending_free_commits, (std::set<TransactionId>{8}));
  ASSERT_TRUE(tracker->register_non_durable_commit(pm, 12, 11, true));
  ASSERT_TRUE(tracker->register_non_durable_commit(pm, 13, 11, true));
  // Before this call 8, 12 and 13 were pending; the first one is the lowest id left, now 12.
  tracker->clear_pending_free_commit(8);
  EXPECT_EQ(tracker->first_pending_free_commit(), 12u);
  // Id 99 was not pending. Clearing an unknown id is allowed and changes nothing.
  tracker->clear_pending_free_commits({12, 13, 99});
  EXPECT_EQ(tracker->first_pending_free_commit(), std::nullopt);
}

// The map keeps a single ancestor per commit, so a second registration would count 7 twice with
// one entry to give it back.
TEST(TransactionTrackerDeathTest, NonDurableCommitRegisteredTwiceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto tracker = TransactionTracker::create(8);
  FakePageManager pm;
  ASSERT_TRUE(tracker->register_non_durable_commit(pm, 8, 7, false));
  EXPECT_DEATH((void)tracker->register_non_durable_commit(pm, 8, 7, false),
               "non-durable commit TransactionId\\(8\\) registered twice");
}

// Registering takes the complete list of stored savepoints and brings the registry in line with
// it: missing ones are added, changed ones replaced and absent ones dropped, along with their
// references.
TEST(TransactionTracker, SavepointRegistryFollowsTheStoredList) {
  auto tracker = TransactionTracker::create(20);
  EXPECT_FALSE(tracker->any_savepoint());
  // Given out of order on purpose. Numbers are drawn in ascending savepoint id, so savepoint 1
  // gets number 0 and savepoint 3 gets number 1, each next to the commit it holds.
  tracker_register_savepoint(*tracker, {{3, 6}, {1, 5}});
  auto s = tracker->snapshot();
  using Reg = TrackerSnapshot::SavepointRegistration;
  EXPECT_EQ(s.valid_savepoints, (std::map<SavepointId, Reg>{{1, {0, 5}}, {3, {1, 6}}}));  // ascending ids
  EXPECT_EQ(s.savepoint_counter, 2u);
  EXPECT_EQ(s.read_references, (Refs{{5, 1}, {6, 1}}));
  EXPECT_EQ(s.persistent_savepoint_references, (Refs{{5, 1}, {6, 1}}));
  EXPECT_TRUE(tracker->any_savepoint());
  EXPECT_TRUE(tracker->any_persistent_savepoint());
  EXPECT_FALSE(tracker->any_ephemeral_savepoint());

  // The list already registered: nothing changes and no number is drawn.
  tracker_register_savepoint(*tracker, {{1, 5}, {3, 6}});
  auto same = tracker->snapshot();
  EXPECT_EQ(same.valid_savepoints, s.valid_savepoints);
  EXPECT_EQ(same.savepoint_counter, 2u);
  EXPECT_EQ(same.read_references, s.read_references);

  // Savepoint 3 now names another commit: old registration and references go, a new one comes.
  tracker_register_savepoint(*tracker, {{1, 5}, {3, 7}});
  s = tracker->snapshot();
  // Savepoint 1 is unchanged and keeps number 0, while savepoint 3 counts as new and draws 2.
  // Commit 6 loses its one reference and commit 7 gains one.
  EXPECT_EQ(s.valid_savepoints, (std::map<SavepointId, Reg>{{1, {0, 5}}, {3, {2, 7}}}));
  EXPECT_EQ(s.read_references, (Refs{{5, 1}, {7, 1}}));
  EXPECT_EQ(s.persistent_savepoint_references, (Refs{{5, 1}, {7, 1}}));

  // Returns the lowest savepoint id that the given set does not contain, together with its commit;
  // with 1 excluded the answer moves to 3.
  EXPECT_EQ(tracker->first_savepoint_outside({}), (std::pair<SavepointId, TransactionId>{1, 5}));
  EXPECT_EQ(tracker->first_savepoint_outside({1}), (std::pair<SavepointId, TransactionId>{3, 7}));
  EXPECT_EQ(tracker->first_savepoint_outside({1, 3}), std::nullopt);

  // Invalidating drops the registrations but keeps the references.
  tracker->invalidate_savepoints({1});
  s = tracker->snapshot();
  EXPECT_EQ(s.valid_savepoints.size(), 1u);
  EXPECT_EQ(s.persistent_savepoints, (std::set<SavepointId>{3}));
  EXPECT_EQ(s.read_references, (Refs{{5, 1}, {7, 1}}));

  // Savepoint 3 is no longer stored: it goes with its references.
  tracker_register_savepoint(*tracker, {});
  s = tracker->snapshot();
  EXPECT_TRUE(s.valid_savepoints.empty());
  EXPECT_TRUE(s.persistent_savepoints.empty());
  // The reference on 7 went with savepoint 3. The one on 5 stays, because savepoint 1 was
  // invalidated earlier and is no longer in the registry for this call to find.
  EXPECT_EQ(s.read_references, (Refs{{5, 1}}));
  EXPECT_EQ(s.persistent_savepoint_references, (Refs{{5, 1}}));

  tracker->raise_next_savepoint_id(9);
  // A lower value is ignored, so the next savepoint id stays at 9.
  tracker->raise_next_savepoint_id(4);
  EXPECT_EQ(tracker->snapshot().next_savepoint_id, 9u);

  tracker_register_savepoint(*tracker, {{2, 8}});
  tracker->remove_savepoint(2);  // registry only; the references stay with the caller
  EXPECT_FALSE(tracker->any_savepoint());
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{5, 1}, {8, 1}}));
}

// Records each close it runs.
struct CloseLog {
  // Needed because a close runs on whichever thread ends the write.
  std::mutex mutex;
  // The raw pointers serve for comparing identity and do not keep a page manager alive.
  std::vector<std::pair<std::thread::id, TrackedPageManager*>> runs;
  // The callable captures this, so the log has to outlive every use of the runner. The tests
  // declare it before the tracker for that reason.
  DeferredCloseRunner runner() {
    return [this](const std::shared_ptr<TransactionTracker>& tracker, std::shared_ptr<TrackedPageManager> pm) {
      EXPECT_FALSE(tracker->is_write_active());  // the slot is already free, and the mutex not held
      std::lock_guard lock(mutex);
      runs.emplace_back(std::this_thread::get_id(), pm.get());
    };
  }
};

// A close asked for during a write is kept until that write ends. A later request replaces the
// earlier one, so a single close runs.
TEST(TransactionTracker, DeferredCloseRunsOnceWithTheLastPageManager) {
  CloseLog closes;
  auto tracker = TransactionTracker::create(1, closes.runner());
  auto first = std::make_shared<FakePageManager>();
  auto second = std::make_shared<FakePageManager>();
  // A false result means that nothing was stored and the caller has to do the close itself.
  EXPECT_FALSE(tracker->defer_close(first));  // nothing running: the caller closes itself
  EXPECT_FALSE(tracker->snapshot().has_deferred_close);

  tracker->start_write();
  EXPECT_TRUE(tracker->defer_close(first));  // while Initializing
  std::weak_ptr<FakePageManager> first_weak = first;
  first.reset();
  // The test has given up its own reference, so the tracker's is the one that keeps this page
  // manager alive.
  EXPECT_FALSE(first_weak.expired());
  EXPECT_TRUE(tracker->defer_close(second));
  EXPECT_TRUE(first_weak.expired());  // the earlier reference is released when replaced

  // The begin fails: the close runs now, once, with the second page manager.
  end_write_and_run_deferred_close(tracker);
  ASSERT_EQ(closes.runs.size(), 1u);
  EXPECT_EQ(closes.runs[0].second, second.get());
  EXPECT_FALSE(tracker->snapshot().has_deferred_close);
  // The next write transaction ends with no close left to run.
  tracker->start_write();
  end_write_and_run_deferred_close(tracker);
  EXPECT_EQ(closes.runs.size(), 1u);
}

// The last owner of a write guard ends the transaction in a fixed order: finalize the slot,
// release the writer lock, free the slot, run the deferred close.
TEST(TransactionTracker, WriteGuardReleasesWriterLockBeforeFreeingTheSlot) {
  CloseLog closes;
  auto tracker = TransactionTracker::create(1, closes.runner());
  tracker->start_write();
  const TransactionId id = tracker->register_write(0);
  std::optional<WriteSlotState> slot_when_lock_released;
  // A shared_ptr to null still calls its custom deleter when the last owner goes. The deleter acts
  // as a probe that notes the slot state at the moment the writer lock is released.
  std::shared_ptr<void> writer_lock(static_cast<void*>(nullptr), [&](void*) {
    slot_when_lock_released = tracker->snapshot().write_slot;
  });
  auto guard = TransactionGuard::new_write(id, std::move(writer_lock), tracker);
  EXPECT_EQ(guard->id(), 2u);
  EXPECT_EQ(guard->kind(), TransactionGuard::Kind::Write);
  auto pm = std::make_shared<FakePageManager>();
  EXPECT_TRUE(tracker->defer_close(pm));
  auto shared_by_table = guard;  // a table keeps the registration alive
  guard.reset();
  EXPECT_TRUE(tracker->is_write_active());
  EXPECT_TRUE(closes.runs.empty());

  // Drops the last owner on another thread, so the whole ending, with the deferred close, has to
  // run there.
  std::thread ender([&] { shared_by_table.reset(); });
  // Read before join(), because a joined std::thread reports the id of no thread.
  const auto ender_id = ender.get_id();
  ender.join();
  // Finalizing shows that the lock went before the slot became Free. In the other order a waiting
  // writer could get the slot while the old lock was still held.
  EXPECT_EQ(slot_when_lock_released, WriteSlotState::finalizing());
  EXPECT_FALSE(tracker->is_write_active());
  // The join orders the other thread's writes before this read, so the log's mutex is not needed
  // here.
  ASSERT_EQ(closes.runs.size(), 1u);
  EXPECT_EQ(closes.runs[0].first, ender_id);  // on the thread that ended the transaction
  EXPECT_EQ(closes.runs[0].second, pm.get());
}

// A read guard takes over the reference that register_read already counted and adds none of its
// own, so the count is 1 throughout the guard's life.
TEST(TransactionTracker, ReadGuardsDeregisterOnce) {
  auto tracker = TransactionTracker::create(4);
  auto pm = std::make_shared<FakePageManager>();
  pm->latest = CommitRoots{3, std::nullopt, std::nullopt};
  auto read = tracker->register_read(*pm);
  ASSERT_TRUE(read);
  {
    auto guard = TransactionGuard::new_read(read->transaction_id, pm, tracker);
    // Both pointers share one guard, so resetting the first leaves the reference in place until
    // this one goes at the end of the block.
    auto held_by_iterator = guard;
    EXPECT_EQ(guard->id(), 3u);
    guard.reset();
    EXPECT_EQ(tracker->snapshot().read_references, (Refs{{3, 1}}));
  }
  EXPECT_TRUE(tracker->snapshot().read_references.empty());
  // Without a page manager the read does not count and its release removes nothing.
  ASSERT_TRUE(tracker->register_read(*pm));
  TransactionGuard::new_read(3, nullptr, tracker).reset();
  EXPECT_EQ(tracker->snapshot().read_references, (Refs{{3, 1}}));
  // A reader never delays a close.
  EXPECT_FALSE(tracker->defer_close(pm));
}

TEST(TransactionTracker, SecondWriterWaitsUntilTheFirstIsFree) {
  auto tracker = TransactionTracker::create(1);
  tracker->start_write();
  auto guard = TransactionGuard::new_write(tracker->register_write(0), nullptr, tracker);

  std::atomic<bool> second_started{false};
  std::optional<WriteSlotState> seen_by_first_after;
  std::thread second([&] {
    // Blocks here until the first writer's guard has ended its write.
    tracker->start_write();
    second_started = true;
    EXPECT_EQ(tracker->register_write(0), 3u);
    tracker->finalize_write();
    tracker_end_write(*tracker);
  });
  // The second writer cannot get past the slot while the first is live.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_started.load());
  // Ends the first write and wakes the second writer, which then gets id 3 after the first one's
  // 2.
  guard.reset();
  second.join();
  EXPECT_TRUE(second_started.load());
  EXPECT_EQ(tracker->snapshot().write_slot, WriteSlotState::free());
}

TEST(TransactionTracker, FailedBeginWakesAWaiter) {
  auto tracker = TransactionTracker::create(1);
  tracker->start_write();  // this begin will fail before registering
  std::atomic<bool> got_slot{false};
  std::thread waiter([&] {
    tracker->start_write();
    got_slot = true;
    tracker_end_write(*tracker);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got_slot.load());
  // Ending from Initializing must wake waiters just as a normal end does; otherwise the join below
  // would hang.
  end_write_and_run_deferred_close(tracker);
  waiter.join();
  EXPECT_TRUE(got_slot.load());
}

// Eight writers take turns many times; some begins fail after taking the slot. No two are ever
// inside at once, every id is issued exactly once, and every wait ends (a lost wake-up would hang).
TEST(TransactionTracker, EightCompetingWritersNeverOverlap) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 300;
  auto tracker = TransactionTracker::create(1);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex ids_mutex;
  std::vector<TransactionId> ids;
  std::atomic<int> failed_begins{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < ROUNDS; ++i) {
        tracker->start_write();
        // fetch_add returns the earlier value, so anything but 0 means that another writer was
        // already inside.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (rng() % 5 == 0) {
          // Counted down before the slot is freed. Afterwards the next writer could enter first
          // and be reported as an overlap that did not happen. The normal path below keeps the
          // same order.
          inside.fetch_sub(1);
          failed_begins.fetch_add(1);
          end_write_and_run_deferred_close(tracker);
          continue;
        }
        const TransactionId id = tracker->register_write(0);
        auto guard = TransactionGuard::new_write(id, nullptr, tracker);
        // Giving up the processor while holding the slot invites other threads to get in if the
        // slot fails to keep them out.
        if (rng() % 3 == 0) std::this_thread::yield();
        {
          // Has its own mutex so that the list stays intact even if the tracker lets two writers
          // in.
          std::lock_guard lock(ids_mutex);
          ids.push_back(id);
        }
        inside.fetch_sub(1);
        guard.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Every round either records an id or counts as a failed begin, so the two add up to 8 * 300 =
  // 2400.
  ASSERT_EQ(ids.size() + failed_begins.load(), size_t{THREADS * ROUNDS});
  // After sorting, a duplicate or a gap shows as the first mismatch with 2, 3, 4 and so on. The
  // tracker starts at 1, so 2 comes first, and failed begins draw no id.
  std::sort(ids.begin(), ids.end());
  // Ids are issued in slot order, each once, consecutively.
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], TransactionId{2 + i});
  EXPECT_FALSE(tracker->is_write_active());
}

TEST(TransactionTracker, BindsToTheRealPageManager) {
  auto file = std::make_shared<testing::MemoryFile>();
  PageManager::OpenOptions o;
  o.create_if_empty = true;
  o.page_size = 4096;
  o.cache_size = 1 << 20;
  auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(file), o);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto pm = page_manager_for_tracker(*opened);
  EXPECT_EQ(pm->page_manager(), *opened);

  auto latest = (*opened)->latest_transaction_id();
  ASSERT_TRUE(latest);
  // Starts one above the latest commit on purpose: the id of a read must come from the page
  // manager's commit, not from the tracker's last issued id.
  auto tracker = TransactionTracker::create(*latest + 1);
  auto read = tracker->register_read(*pm);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->transaction_id, *latest);
  EXPECT_EQ(read->data_root, (*opened)->latest_data_root());
  EXPECT_EQ(read->system_root, (*opened)->latest_system_root());
  {
    // Takes over the reference counted by register_read and gives it back at the end of the block.
    auto guard = TransactionGuard::new_read(read->transaction_id, pm, tracker);
    EXPECT_EQ(tracker->oldest_live_read(), *latest);
  }
  EXPECT_EQ(tracker->oldest_live_read(), std::nullopt);
}

}  // namespace
}  // namespace kelb
