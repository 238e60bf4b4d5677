// Release of temporary copies, the operation that asks for it, and the sweep that releases what
// expired or never became ready.
#include <mutex>
#include <optional>
#include <vector>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "leases/leases.hpp"
#include "leases/recovery.hpp"
#include "platform/tree_fs.hpp"
#include "util/json_reader.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeFileRead;

constexpr std::uint64_t OWNER_READ_LIMIT = 4096;

std::mutex hooks_mutex;
detail::LeaseHook removal_hook;

// Hands out a copy, so the hook runs with the mutex already free and may itself call
// `set_removal_hook` without locking it twice.
detail::LeaseHook current_removal_hook() {
  std::lock_guard<std::mutex> guard(hooks_mutex);
  return removal_hook;
}

// Removes the lease directory with everything in it, the marker checked again on the very
// descriptor that is emptied.
Status remove_lease_directory(const Engine& engine, const Lease& lease) {
  // An absent root or lease directory counts as success: an earlier attempt may have removed the
  // directory and then failed before `finish_release`, and the retry must still reach that step.
  std::optional<TreeDir> root = TRELM_TRY(TreeDir::open_if_exists(temporary_root(engine).string()));
  if (!root) return {};
  std::optional<TreeDir> dir = TRELM_TRY(root->open_dir(lease.id));
  if (!dir) return {};
  TreeFileRead owner = TRELM_TRY(dir->read_file("owner", OWNER_READ_LIMIT));
  // Allocation makes the directory before it writes the marker, so an interruption between the two
  // leaves an empty directory without one. That is the one unmarked state removed here; the
  // emptiness is tested again by the removal itself, as a file may appear after the listing.
  if (owner.outcome == TreeFileRead::Outcome::missing) {
    if (!TRELM_TRY(dir->list_names()).empty()) return fail("unmarked temporary directory contains files");
    platform::RemoveOutcome outcome = TRELM_TRY(root->remove_empty_dir(lease.id));
    if (outcome == platform::RemoveOutcome::kept_not_empty) return fail("unmarked temporary directory contains files");
    return {};
  }
  auto check = [&](const TreeDir& held) -> Status {
    TreeFileRead marker = TRELM_TRY(held.read_file("owner", OWNER_READ_LIMIT));
    // A marker longer than the read limit is refused like a wrong one, so a matching beginning is
    // not enough.
    if (marker.outcome != TreeFileRead::Outcome::regular || marker.exceeds || marker.bytes != lease.id)
      return fail("temporary ownership mismatch");
    return {};
  };
  TRELM_TRY(root->remove_tree(lease.id, check));
  return {};
}

// The final step of a release: the history completed and the lease record gone, together.
Status finish_release(Engine& engine, const Lease& lease, const nlohmann::json& history) {
  // One transaction covers both changes, so a failure leaves the "deleting" record and its pending
  // history in place for another attempt, and no finished history stands beside a live lease. The
  // inner block ends the table handle's life before the commit.
  auto txn = engine.database->begin_write();
  if (!txn) return fail(database_error(txn.error()));
  {
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) return fail(database_error(table.error()));
    auto put = table->insert(lease_history_key(lease.id), history.dump());
    if (!put) return fail(database_error(put.error()));
    auto removed = table->remove(lease_key(lease.id));
    if (!removed) return fail(database_error(removed.error()));
  }
  auto committed = txn->commit();
  if (!committed) return fail(database_error(committed.error()));
  return {};
}

}  // namespace

namespace detail {
void set_removal_hook(LeaseHook hook) {
  std::lock_guard<std::mutex> guard(hooks_mutex);
  removal_hook = std::move(hook);
}
}  // namespace detail

Result<nlohmann::json> release_lease(Engine& engine, Lease& lease, bool discard) {
  TRELM_TRY_VOID(check_temporary_ownership(engine, lease));
  std::optional<nlohmann::json> previous;
  if (auto loaded = load_record<nlohmann::json>(*engine.database, lease_history_key(lease.id))) previous = *loaded;

  nlohmann::json recovery = nullptr;
  // A retry may find the work tree half removed, and capturing it again would record those
  // removals as edits. If the first attempt saved "recovery-x" and then failed while removing, the
  // name is read back from the pending history and ends up in the final one.
  if (lease.state == "deleting") {
    // An earlier attempt captured already (or was told to discard): its choice stands.
    if (previous && previous->is_object()) {
      auto it = previous->find("recovery_workspace");
      if (it != previous->end() && it->is_string()) recovery = *it;
    }
  } else if (!discard) {
    std::optional<std::string> name = TRELM_TRY(capture_lease_changes(engine, lease));
    if (name) recovery = *name;
  }

  nlohmann::json history = {{"lease", lease.id},
                            {"recovery_workspace", recovery},
                            {"released", true},
                            {"timestamp", unix_time_seconds()}};
  // The pending history goes in before the state changes. If the process stops between the two
  // writes, the lease is still in its old state and is captured again; in the opposite order a
  // "deleting" lease could lack the name of its recovery workspace.
  nlohmann::json pending = history;
  pending["released"] = false;
  TRELM_TRY_VOID(store_record(*engine.database, lease_history_key(lease.id), pending));

  // Set on the caller's object too, so that a caller storing `cleanup_error` after a later failure
  // does not put the old state back.
  lease.state = "deleting";
  TRELM_TRY_VOID(store_lease(engine, lease));

  TRELM_TRY_VOID(reject_reparse_points(lease_directory(engine, lease.id).string()));
  if (detail::LeaseHook hook = current_removal_hook()) TRELM_TRY_VOID(hook(lease));
  TRELM_TRY_VOID(remove_lease_directory(engine, lease));
  TRELM_TRY_VOID(finish_release(engine, lease, history));
  return history;
}

Result<nlohmann::json> temporary_release(Engine& engine, const nlohmann::json& arguments) {
  const bool discard = optional_flag_argument(arguments, "discard_changes");
  return change_lease(engine, arguments, [&](Lease& lease) -> Result<nlohmann::json> {
    // The failure is noted on the lease and still returned to the caller; if the note cannot be
    // stored, that storage error is returned instead.
    auto released = release_lease(engine, lease, discard);
    if (released) return released;
    lease.cleanup_error = released.error().to_string();
    TRELM_TRY_VOID(store_lease(engine, lease));
    return released;
  });
}

Status sweep_leases(Engine& engine) {
  TRELM_TRY_VOID(engine.services->cleanup_pending_transfers(engine));
  // Transfers are cleaned up before any lock is taken here. From this point the shared lifecycle
  // lock and the allocation lock are held to the end, so no lease is allocated, renewed or
  // released by request during the loop.
  WriterPreferringRwLock::SharedGuard hold(engine.lifecycle);
  if (engine.lifecycle.poisoned()) return fail("lifecycle lock poisoned");
  PoisonableMutex::Guard allocation(engine.temporary_allocation);
  if (engine.temporary_allocation.poisoned()) {
    allocation.unlock();
    return fail("temporary allocation lock poisoned");
  }
  std::vector<Lease> leases;
  // Every record is parsed before the first release, so one that cannot be parsed ends the sweep
  // with nothing released.
  for (const auto& [key, value] : TRELM_TRY(list_records(*engine.database, LEASE_PREFIX)))
    leases.push_back(TRELM_TRY(Lease::from_json_text(value)));

  for (Lease& lease : leases) {
    // The expiry second itself is already due: `expires_at` 1000 is released at 1000. Leases left
    // "creating" or "deleting" are due whatever their expiry.
    const auto due = [](const Lease& l) { return unix_time_seconds() >= l.expires_at || l.state != "ready"; };
    if (!due(lease)) continue;
    std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(lease.repo);
    PoisonableMutex::Guard busy(*lock, std::try_to_lock);
    // Waiting here could deadlock with a caller that holds the repository lock and wants the
    // allocation lock; a skipped lease keeps its record for a later sweep.
    if (!busy.owns()) continue;
    if (lock->poisoned()) {
      busy.unlock();
      continue;
    }
    // What a run did to the lease before the lock was free counts: it may have been refreshed,
    // renewed past now, and pointed at another revision.
    auto current = load_record<Lease>(*engine.database, lease_key(lease.id));
    if (!current) {
      // A record that has gone leaves nothing to release, while any other read error ends the
      // sweep.
      if (current.error().message().starts_with("not found: ")) continue;
      return fail(current.error());
    }
    lease = *current;
    if (!due(lease)) continue;
    // The sweep does not discard, so edits are captured first. A failed release does not stop the
    // leases after it; only failing to store the note does.
    auto released = release_lease(engine, lease, false);
    if (released) continue;
    lease.cleanup_error = released.error().to_string();
    TRELM_TRY_VOID(store_lease(engine, lease));
  }
  return {};
}

}  // namespace trelm
