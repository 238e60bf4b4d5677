/*
 * Lays out a home with old build folders, restarts the engine on it and checks what the start
 * makes of them. A marked build is adopted as a lease named after its repository and released at
 * once: its edits go to a recovery workspace, a history record is written and the old folders
 * disappear. A foreign marker makes the start fail, and a folder without a marker is ignored. Each
 * test opens the engine, lays out the folders, edits them and only then restarts, because the
 * export needs a running engine and adoption happens at start.
 */
#include "leases/legacy_builds.hpp"

#include "leases/lease_ids.hpp"
#include "operations/export_ops.hpp"
#include "temporary_fixture.hpp"

namespace trelm::temporary_test {
namespace {

namespace fs = std::filesystem;

// A home as versions before 0.3 left it: the build copy of a repository exported into
// <home>/build/<repo> (then edited by a build), beside its Git directory, targets, package
// environments and artifacts.
class LegacyBuildTest : public TemporaryCopyTest {
 protected:
  // Built from the temporary directory and not from engine_->home, so it also works while no
  // engine is open, as after a failed restart.
  fs::path home() { return temp_.path() / "home"; }

  // Registers a second repository over the same checkout under `repo`, with a workspace "lw".
  void add_repository(const std::string& repo) {
    ok("repo_register", {{"repo", repo}, {"path", repo_.string()}});
    ok("workspace_create", {{"repo", repo}, {"workspace", "lw"}});
  }

  // Leaves the build identical to the workspace's head; a test that wants edits makes them
  // afterwards. Passing another marker_home turns the export into one that claims to belong to a
  // different home.
  void fabricate(const std::string& repo, const std::string& workspace, const std::string& marker_home) {
    auto w = engine_->load_workspace(workspace);
    ASSERT_TRUE(w) << w.error().to_string();
    auto tree = engine_->workspace_tree(*w);
    ASSERT_TRUE(tree);
    const fs::path build = home() / "build" / repo;
    ASSERT_TRUE(export_workspace(*engine_, *w, tree->tree, build.string()));
    if (marker_home != home().string()) {
      std::string text = slurp(build / ".trelm-managed.json");
      const std::string from = "\"home\": \"" + home().string() + "\"";
      // The search depends on the exact spacing of the marker's JSON. If that changes, the test
      // stops here, since replacing at npos would throw.
      ASSERT_NE(text.find(from), std::string::npos);
      text.replace(text.find(from), from.size(), "\"home\": \"" + marker_home + "\"");
      write_file(build / ".trelm-managed.json", text);
    }
    sh("git init -q --bare " + quote(home() / "build-git" / repo));
    // The bare repository borrows its objects from the checkout and holds none of its own, so it
    // stays tiny and depends on repo_.
    write_file(home() / "build-git" / repo / "objects/info/alternates", repo_.string() + "/.git/objects\n");
    // Each folder gets a nested or plain file, so reclaiming has to remove full directories and
    // not just empty ones.
    write_file(home() / "targets" / repo / "debug/app", "binary");
    write_file(home() / "environments" / repo / "venv/bin/python", "py");
    write_file(home() / "artifacts" / repo / "out.zip", "zip");
  }

  // Closes the engine and opens the home again: adoption and the sweep run at start.
  Result<std::shared_ptr<Engine>> restart() {
    // The old engine must let go of the home before it is opened again. If opening fails, engine_
    // stays null, and the caller may then look only at the disk.
    engine_.reset();
    auto opened = Engine::open(home(), config_, make_program_services());
    if (opened) engine_ = *opened;
    return opened;
  }

  void expect_reclaimed(const std::string& repo, const std::string& lease_id) {
    for (const char* folder : {"build", "build-git", "targets", "environments", "artifacts"})
      EXPECT_FALSE(fs::exists(home() / folder / repo)) << folder;
    EXPECT_FALSE(fs::exists(home() / "temporary" / lease_id));
    EXPECT_EQ(count("lease/"), 0u);
  }

  json history(const std::string& id) {
    // A missing record and a null field look alike to a caller that asks for recovery_workspace,
    // so the check below is what tells them apart.
    auto h = load_record<json>(*engine_->database, lease_history_key(id));
    EXPECT_TRUE(h) << "no history for " << id;
    return h ? *h : json();
  }
};

TEST_F(LegacyBuildTest, EditedBuildIsSavedAndRemovedAtStart) {
  open();
  fabricate("r1", "w", home().string());
  write_file(home() / "build/r1/a.txt", "edited by an old build\n");
  auto opened = restart();
  ASSERT_TRUE(opened) << opened.error().to_string();
  expect_reclaimed("r1", "legacy-r1");
  json done = history("legacy-r1");
  EXPECT_EQ(done["released"], true);
  // Asserted before the conversion, because turning a null into a string would throw instead of
  // reporting a failure.
  ASSERT_TRUE(done["recovery_workspace"].is_string());
  const std::string recovery = done["recovery_workspace"];
  EXPECT_EQ(content(recovery, "a.txt"), "edited by an old build\n");
  auto revision = engine_->load_revision(engine_->load_workspace(recovery)->head);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->message, "Recovered temporary copy legacy-r1 (reclaim pre-0.3 build outputs)");
  // Only the edit to a.txt counts: the recovery revision is measured against the exported
  // workspace, so neither the workspace's earlier edits nor the export's marker file appear in it.
  EXPECT_EQ(revision->changes.size(), 1u);
}

TEST_F(LegacyBuildTest, UneditedBuildLeavesNoRecoveryWorkspace) {
  open();
  fabricate("r1", "w", home().string());
  ASSERT_TRUE(restart());
  expect_reclaimed("r1", "legacy-r1");
  EXPECT_TRUE(history("legacy-r1")["recovery_workspace"].is_null());
}

// A repository id of 100 bytes would make a lease id of 107: the id is shortened, the same way
// every time, and the lease is released like any other.
TEST_F(LegacyBuildTest, LongRepositoryIdGivesAShortenedLeaseId) {
  open();
  const std::string repo(100, 'q');
  add_repository(repo);
  fabricate(repo, "lw", home().string());
  write_file(home() / "build" / repo / "a.txt", "long id edit\n");
  ASSERT_TRUE(restart());
  // The expected id comes from the same function that shortens ids, so its length and its readable
  // start are also checked on their own: 7 + 100 bytes are cut to 100.
  const std::string id = fit_identifier("legacy-", repo, "");
  EXPECT_EQ(id.size(), 100u);
  EXPECT_EQ(id.rfind("legacy-qqq", 0), 0u);
  expect_reclaimed(repo, id);
  json done = history(id);
  EXPECT_EQ(done["released"], true);
  const std::string recovery = done["recovery_workspace"];
  EXPECT_LE(recovery.size(), 100u);
  EXPECT_EQ(content(recovery, "a.txt"), "long id edit\n");
}

TEST_F(LegacyBuildTest, ForeignMarkerStopsTheStart) {
  open();
  fabricate("r1", "w", "/somewhere/else");
  auto opened = restart();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "legacy build ownership mismatch");
  // The refusal comes before anything is moved or deleted, so the build and its targets are still
  // in their old places.
  EXPECT_TRUE(fs::exists(home() / "build/r1/a.txt"));
  EXPECT_TRUE(fs::exists(home() / "targets/r1/debug/app"));
}

TEST_F(LegacyBuildTest, BuildWithoutMarkerIsLeftAlone) {
  open();
  write_file(home() / "build/r1/notes.txt", "not an export");
  ASSERT_TRUE(restart());
  EXPECT_TRUE(fs::exists(home() / "build/r1/notes.txt"));
  // Neither an active lease nor a history entry exists, so the folder was passed over and not
  // adopted and then released.
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_EQ(count("lease-history/"), 0u);
}

// An adoption that stopped after moving the work tree is taken up at the next start.
TEST_F(LegacyBuildTest, InterruptedAdoptionIsTakenUpAgain) {
  open();
  fabricate("r1", "w", home().string());
  write_file(home() / "build/r1/a.txt", "half adopted\n");
  // Recreates the state after the move: an owner marker with the exact id and the tree in its new
  // place, but no lease record, and the Git directory, targets and other folders still in their
  // old ones. The directory must exist before the rename, which creates no parents.
  fs::create_directories(home() / "temporary/legacy-r1");
  write_file(home() / "temporary/legacy-r1/owner", "legacy-r1");
  fs::rename(home() / "build/r1", home() / "temporary/legacy-r1/tree");
  ASSERT_TRUE(restart());
  expect_reclaimed("r1", "legacy-r1");
  const std::string recovery = history("legacy-r1")["recovery_workspace"];
  EXPECT_EQ(content(recovery, "a.txt"), "half adopted\n");
}

}  // namespace
}  // namespace trelm::temporary_test
