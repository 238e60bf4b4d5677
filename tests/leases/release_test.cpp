/*
 * Checks how a leased working copy ends, either through a "temporary_release" call or through a
 * sweep over leases that are due. Both routes are followed through the same evidence: the "lease/"
 * record, the history record, the directory on disk and any "recovery-" workspace holding saved
 * edits. Hooks make preparation or removal fail or pause at a chosen point, so the tests can look
 * at the "creating" and "deleting" states in between. Holding the repository lock plays the part
 * of a running job, during which a release is refused and a sweep passes the lease by.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/daemon_state.hpp"
#include "engine/paths.hpp"
#include "temporary_fixture.hpp"

namespace trelm::temporary_test {
namespace {

namespace fs = std::filesystem;

class ReleaseTest : public TemporaryCopyTest {
 protected:
  // The hooks are installed through free functions rather than on the engine, so they are cleared
  // here even when an ASSERT ends a test early. A hook left behind could otherwise fail a later
  // test or use captured locals that are gone.
  void TearDown() override {
    detail::set_prepare_hook(nullptr);
    detail::set_removal_hook(nullptr);
  }

  // On a failed load the failure is recorded and a null value is returned, so the caller's
  // comparisons still run.
  json history(const std::string& id) {
    auto h = load_record<json>(*engine_->database, lease_history_key(id));
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? *h : json();
  }

  std::vector<std::string> recovery_workspaces() {
    std::vector<std::string> names;
    auto records = list_records(*engine_->database, "w/recovery-");
    EXPECT_TRUE(records);
    if (records)
      for (auto& [key, value] : *records) names.push_back(key.substr(2));
    // Dropping the two bytes of "w/" from the key leaves the workspace name, in the form an
    // answer's "recovery_workspace" has.
    return names;
  }

  std::string read(const std::string& workspace, const std::string& path) { return content(workspace, path); }

  // Makes a stored lease due now, as if its time had run out.
  void expire(const std::string& id) {
    Lease l = load_lease(id);
    // One second in the past counts as run out whether the expiry test is strict or not. The state
    // is left as it was, so a ready lease becomes due by time alone.
    l.expires_at = unix_time_seconds() - 1;
    ASSERT_TRUE(store_lease(*engine_, l));
  }
};

TEST_F(ReleaseTest, ReleaseSavesEditsAndRemovesTheCopy) {
  open();
  const std::string id = lease("edit by hand")["id"];
  const fs::path tree = dir(id) / "tree";
  write_file(tree / "a.txt", "changed in the copy\n");
  write_file(tree / "fresh.txt", "untracked\n");
  write_file(tree / "node_modules/pkg/index.js", "dependency\n");

  const std::uint64_t before = unix_time_seconds();
  // Here "discard_changes" is the string "true", not the boolean, and the edits are still saved.
  // The next test passes the boolean, which does drop them.
  json answer = ok("temporary_release", {{"lease", id}, {"discard_changes", "true"}});
  EXPECT_EQ(answer["lease"], id);
  EXPECT_EQ(answer["released"], true);
  EXPECT_GE(std::uint64_t(answer["timestamp"]), before);
  ASSERT_TRUE(answer["recovery_workspace"].is_string());
  const std::string recovery = answer["recovery_workspace"];
  EXPECT_EQ(recovery.rfind("recovery-" + id + "-", 0), 0u);
  // The caller gets exactly what is stored as history, and the "recent" list below shows that same
  // value.
  EXPECT_EQ(history(id), answer);
  EXPECT_EQ(answer.dump().find("\"lease\""), 1u);  // keys in byte order
  EXPECT_FALSE(fs::exists(dir(id)));
  // The slash matters: the history record just read is under "lease-history/" and is not counted
  // by this prefix.
  EXPECT_EQ(count("lease/"), 0u);

  EXPECT_EQ(read(recovery, "a.txt"), "changed in the copy\n");
  EXPECT_EQ(read(recovery, "fresh.txt"), "untracked\n");
  auto saved = engine_->workspace_tree(*engine_->load_workspace(recovery));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tree.get("node_modules/pkg/index.js"), nullptr);

  json listed = ok("temporary_list", json::object());
  EXPECT_EQ(listed["active"], json::array());
  EXPECT_EQ(listed["recent"], json::array({answer}));
}

TEST_F(ReleaseTest, DiscardingDropsEditsAndAnUnchangedCopySavesNothing) {
  open();
  const std::string discarded = lease()["id"];
  write_file(dir(discarded) / "tree" / "a.txt", "lost on purpose\n");
  json answer = ok("temporary_release", {{"lease", discarded}, {"discard_changes", true}});
  EXPECT_TRUE(answer["recovery_workspace"].is_null());
  EXPECT_FALSE(fs::exists(dir(discarded)));

  const std::string unchanged = lease()["id"];
  EXPECT_TRUE(ok("temporary_release", {{"lease", unchanged}})["recovery_workspace"].is_null());
  // Covers both releases above: neither the discarded edit nor the unchanged copy left a workspace
  // behind.
  EXPECT_TRUE(recovery_workspaces().empty());
}

TEST_F(ReleaseTest, ReleaseArgumentsAndBusyRepository) {
  open();
  const std::string id = lease()["id"];
  EXPECT_EQ(error("temporary_release", json::object()), "missing lease");
  EXPECT_EQ(error("temporary_release", {{"lease", ""}}), "invalid identifier");
  EXPECT_EQ(error("temporary_release", {{"lease", "zz"}}), "not found: lease/zz");
  {
    auto lock = engine_->repository_lock("r1");
    std::lock_guard<PoisonableMutex> held(*lock);
    std::string message;
    // Released from another thread: the lock is held by this one, so the try fails as for any job.
    std::thread([&] { message = engine_->call("temporary_release", {{"lease", id}}).error().to_string(); }).join();
    EXPECT_EQ(message, "repository job is active; retry after it finishes");
  }
  // The refused call changed neither the record nor the copy, so the same release succeeds once
  // the lock's scope has ended.
  EXPECT_EQ(load_lease(id).state, "ready");
  EXPECT_TRUE(fs::exists(dir(id) / "tree"));
  ok("temporary_release", {{"lease", id}});
}

// A release that stops once the lease is "deleting" is finished later with the recovery
// workspace recorded the first time: the copy is not captured again.
TEST_F(ReleaseTest, InterruptedRemovalIsFinishedByTheSweepWithoutASecondCapture) {
  open();
  const std::string id = lease()["id"];
  write_file(dir(id) / "tree" / "a.txt", "first edit\n");
  // Removal fails after the edits have been captured and the lease marked "deleting", which is the
  // point from which a later run must be able to resume.
  detail::set_removal_hook([](const Lease&) -> Status { return fail("disk went away"); });
  EXPECT_EQ(error("temporary_release", {{"lease", id}}), "disk went away");
  Lease stuck = load_lease(id);
  EXPECT_EQ(stuck.state, "deleting");
  EXPECT_EQ(stuck.cleanup_error, "disk went away");
  json pending = history(id);
  // History is written before the directory goes, with "released" false, and already names the
  // recovery workspace. That is how the finishing run knows the copy was saved.
  EXPECT_EQ(pending["released"], false);
  ASSERT_TRUE(pending["recovery_workspace"].is_string());
  const std::string recovery = pending["recovery_workspace"];
  EXPECT_EQ(recovery_workspaces(), std::vector<std::string>{recovery});
  EXPECT_TRUE(fs::exists(dir(id)));

  // The sweep fails the same way and keeps the lease, noting the error again.
  write_file(dir(id) / "tree" / "a.txt", "second edit, never captured\n");
  // One lease's failure does not fail the sweep. The edit just written is a probe: a second
  // capture would add another recovery workspace, which the final checks would notice.
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(load_lease(id).state, "deleting");

  detail::set_removal_hook(nullptr);
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_FALSE(fs::exists(dir(id)));
  json done = history(id);
  EXPECT_EQ(done["released"], true);
  EXPECT_EQ(done["recovery_workspace"], recovery);
  EXPECT_EQ(recovery_workspaces(), std::vector<std::string>{recovery});
  EXPECT_EQ(read(recovery, "a.txt"), "first edit\n");
}

TEST_F(ReleaseTest, ForeignMarkerKeepsTheCopyAndRecordsTheError) {
  open();
  const std::string id = lease()["id"];
  write_file(dir(id) / "owner", id + "\n");
  EXPECT_EQ(error("temporary_release", {{"lease", id}}), "temporary ownership mismatch");
  expire(id);
  ASSERT_TRUE(sweep_leases(*engine_));
  Lease kept = load_lease(id);
  // Unlike a failed removal, an ownership mismatch leaves the state at "ready", and no history is
  // written.
  EXPECT_EQ(kept.state, "ready");
  EXPECT_EQ(kept.cleanup_error, "temporary ownership mismatch");
  EXPECT_TRUE(fs::exists(dir(id) / "tree" / "a.txt"));
  EXPECT_EQ(count("lease-history/"), 0u);
}

TEST_F(ReleaseTest, CreatingLeaseWithoutDirectoryIsReleased) {
  open();
  // The record is stored by hand, so no directory was ever made for it. Release has to take that
  // as nothing to save and still delete the record.
  Lease never{"c1", "w", "r1", head(), "x", false, UINT64_MAX, "creating", std::nullopt};
  ASSERT_TRUE(store_lease(*engine_, never));
  json answer = ok("temporary_release", {{"lease", "c1"}});
  EXPECT_TRUE(answer["recovery_workspace"].is_null());
  EXPECT_EQ(count("lease/"), 0u);
}

TEST_F(ReleaseTest, SweepReleasesDueLeasesAndSkipsBusyRepositories) {
  open();
  const std::string due = lease()["id"];
  const std::string fresh = lease()["id"];
  expire(due);
  {
    auto lock = engine_->repository_lock("r1");
    std::lock_guard<PoisonableMutex> held(*lock);
    // The join keeps the lock held for the whole sweep. The sweep reports success although it
    // skipped the due lease, and both records remain until the next one.
    std::thread([&] { ASSERT_TRUE(sweep_leases(*engine_)); }).join();
  }
  EXPECT_EQ(count("lease/"), 2u);
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(count("lease/"), 1u);
  EXPECT_FALSE(fs::exists(dir(due)));
  EXPECT_EQ(load_lease(fresh).state, "ready");
  EXPECT_EQ(history(due)["released"], true);
}

// A copy being written by workspace_temporary (which holds the repository lock) is "creating"
// and therefore due, but the sweep must leave it alone.
TEST_F(ReleaseTest, SweepNeverRemovesACopyBeingPrepared) {
  open();
  // "reached" carries the lease id out of the hook, and "go" lets the hook return. The sweep
  // between the two therefore runs while preparation is certainly paused.
  std::promise<std::string> reached;
  std::promise<void> go;
  std::shared_future<void> proceed = go.get_future().share();
  detail::set_prepare_hook([&](const Lease& l) -> Status {
    reached.set_value(l.id);
    proceed.wait();
    return {};
  });
  const std::string h = head();
  auto call = std::async(std::launch::async, [&] {
    return engine_->call("workspace_temporary", {{"workspace", "w"}, {"expected_revision", h}, {"purpose", "slow"}});
  });
  const std::string id = reached.get_future().get();
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(load_lease(id).state, "creating");
  // The file is already on disk while the state is still "creating", so a wrongful sweep would
  // have had something to destroy.
  EXPECT_TRUE(fs::exists(dir(id) / "tree" / "a.txt"));
  // This must come before call.get(), because the call cannot finish while its hook is waiting.
  go.set_value();
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ((*answer)["state"], "ready");
  EXPECT_EQ(load_lease(id).state, "ready");
}

TEST_F(ReleaseTest, FailedPreparationLeavesACreatingLeaseForTheSweep) {
  open();
  detail::set_prepare_hook([](const Lease&) -> Status { return fail("interrupted"); });
  EXPECT_EQ(error("workspace_temporary", {{"workspace", "w"}, {"expected_revision", head()}, {"purpose", "x"}}),
            "interrupted");
  auto leases = list_records(*engine_->database, "lease/");
  ASSERT_EQ(leases->size(), 1u);
  // The failed call returned no id, so it is taken from the record's key by cutting the six bytes
  // of "lease/".
  const std::string id = leases->front().first.substr(6);
  EXPECT_EQ(load_lease(id).state, "creating");
  detail::set_prepare_hook(nullptr);
  // No expiry is forced here: with the repository lock free again, a "creating" lease is due at
  // once.
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_FALSE(fs::exists(dir(id)));
}

// The daemon's maintenance turn runs the same sweep.
TEST_F(ReleaseTest, MaintenanceTurnReleasesAnExpiredLease) {
  open();
  const std::string id = lease()["id"];
  write_file(dir(id) / "tree" / "a.txt", "left behind\n");
  expire(id);
  // The daemon is given the fixture's own engine, so its sweep acts on the records this test reads
  // back.
  DaemonState daemon(config_, engine_);
  ASSERT_TRUE(daemon.try_sweep_leases());
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_FALSE(fs::exists(dir(id)));
  // Converting a null value to std::string throws, so this line also requires that the edits were
  // saved.
  const std::string recovery = history(id)["recovery_workspace"];
  EXPECT_EQ(read(recovery, "a.txt"), "left behind\n");
}

}  // namespace
}  // namespace trelm::temporary_test
