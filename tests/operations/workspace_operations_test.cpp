/*
 * Drives workspace creation, forking, dropping, restoring, squashing and history through the
 * engine's operations, and commit_revision directly, against a store whose records are counted by
 * key prefix. The tests see workspace names under w/, revisions under v/, manifests under m/ and
 * blobs under b/, so a count taken before and after a call shows what it wrote. Every change to a
 * head is guarded by an expected revision: a caller loads a workspace, names the head it saw, and
 * is refused if the stored head has moved. Three tests race threads over one name or head to show
 * that a single caller wins and the losers leave no blob, revision or name behind.
 */
#include "operations/workspace_operations.hpp"

#include <atomic>
#include <thread>

#include "engine/blobs.hpp"
#include "operations/commit_revision.hpp"
#include "operations_fixture.hpp"

namespace trelm {
namespace {

using namespace ops_test;
using nlohmann::json;

// Adds helpers that load the workspace afresh on each call. A test can therefore chain edits by
// name without carrying the head along, and builds a stale Workspace value only where it wants a
// conflict.
class WorkspaceOperationsTest : public OperationsTest {
 protected:
  // These helpers return values, so they use EXPECT: ASSERT needs a function returning void. A
  // failed load is recorded and the test goes on with an empty Workspace, whose head is an empty
  // string.
  Workspace load(const std::string& name) {
    auto w = engine_->load_workspace(name);
    EXPECT_TRUE(w) << w.error().to_string();
    return w ? *w : Workspace{};
  }

  // Commits `content` at `path` of workspace `name` (expected: its current head); the new head.
  std::string edit(const std::string& name, const std::string& path, const std::string& content) {
    // The record is loaded right before the commit and its own head is passed as the expected
    // revision, so both head checks in commit_revision hold unless another thread commits in
    // between.
    Workspace w = load(name);
    auto blob = engine_->make_blob_entry(content, "100644");
    EXPECT_TRUE(blob);
    // The change map names the blob by its oid and the blob map carries the compressed bytes under
    // the same oid. The two must go together, or the new tree would point at content that this
    // commit did not supply.
    auto updated = commit_revision(*engine_, w, w.head, ChangeMap{{path, blob->entry}},
                                   BlobMap{{blob->entry.oid, blob->compressed}}, "edit " + path, false);
    EXPECT_TRUE(updated) << updated.error().to_string();
    return updated ? updated->head : std::string();
  }

  // Deletes one path in a new revision and returns the new head. A change without an entry means
  // deletion, and as it has no content the blob map stays empty.
  std::string remove(const std::string& name, const std::string& path) {
    Workspace w = load(name);
    auto updated = commit_revision(*engine_, w, w.head, ChangeMap{{path, std::nullopt}}, {}, "remove", false);
    EXPECT_TRUE(updated) << updated.error().to_string();
    return updated ? updated->head : std::string();
  }

  // Resolves the tree at the workspace's present head. To compare with an earlier state, a test
  // must call this before the edit and keep the result.
  VirtualTree tree_of(const std::string& name) {
    auto t = engine_->workspace_tree(load(name));
    EXPECT_TRUE(t) << t.error().to_string();
    return t ? t->tree : VirtualTree();
  }

  // Keeps the order in which the tree iterates and drops the entries, so comparing two results
  // shows equal paths but says nothing about content or mode.
  std::vector<std::string> paths_of(const VirtualTree& tree) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : tree) out.push_back(path);
    return out;
  }
};

TEST_F(WorkspaceOperationsTest, CreateStartsAtTheReferenceAndReusesTheManifest) {
  json w = ok("workspace_create", {{"repo", "r1"}, {"workspace", "w1"}});
  EXPECT_EQ(w["id"], "w1");
  EXPECT_EQ(w["repo"], "r1");
  // Only the length of a revision id is fixed here; the value differs from run to run, as later
  // tests rely on identical commits getting different ids.
  EXPECT_EQ(w["head"].get<std::string>().size(), 32u);
  const std::size_t manifests = count("m/");
  EXPECT_EQ(manifests, 1u);
  json info = ok("workspace_info", {{"workspace", "w1"}});
  EXPECT_EQ(info["base"], git_out(repo_, "rev-parse HEAD"));
  EXPECT_EQ(info["files"], 4);
  EXPECT_EQ(info["revision"], w["head"]);
  // The info answer embeds the same object that create returned, so the two answers must keep the
  // same members.
  EXPECT_EQ(info["workspace"], w);

  ok("workspace_create", {{"repo", "r1"}, {"workspace", "w2"}, {"reference", "main"}});
  EXPECT_EQ(count("m/"), 1u);  // same commit: the manifest is reused
  ok("workspace_create", {{"repo", "r1"}, {"workspace", "w3"}, {"reference", "v1"}});
  json old = ok("workspace_info", {{"workspace", "w3"}});
  EXPECT_EQ(old["base"], git_out(repo_, "rev-parse v1"));
  // The tag v1 has three files where the head commit has four, which shows that the file count
  // comes from the chosen commit. Being another commit, it also needs a second manifest.
  EXPECT_EQ(old["files"], 3);
  EXPECT_EQ(count("m/"), 2u);

  json history = ok("workspace_history", {{"workspace", "w1"}, {"limit", 1}});
  ASSERT_EQ(history["history"].size(), 1u);
  const json& first = history["history"][0];
  // The first revision has no parent and no changed paths: the initial files come from the base
  // commit and are not recorded as changes.
  EXPECT_EQ(first["parent"], nullptr);
  EXPECT_EQ(first["message"], "create workspace");
  EXPECT_EQ(first["changed_paths"], json::array());
  EXPECT_EQ(first["revision"], w["head"]);
  EXPECT_TRUE(first["timestamp"].is_number_unsigned());
  // The workspace has one revision, so offset 1 skips past the end. That is an empty page and not
  // an error.
  EXPECT_EQ(ok("workspace_history", {{"workspace", "w1"}, {"offset", 1}})["history"], json::array());

  json list = ok("workspace_list", nullptr);
  // The list covers all workspaces and takes no arguments. The checks on the first and last place
  // rely on the ids coming in order.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "w1");
  EXPECT_EQ(list[2]["id"], "w3");
}

TEST_F(WorkspaceOperationsTest, ListOfAnEmptyHomeIsEmpty) { EXPECT_EQ(ok("workspace_list", nullptr), json::array()); }

TEST_F(WorkspaceOperationsTest, CreateOntoATakenNameKeepsTheImportedManifest) {
  create("w1");
  ASSERT_EQ(count("m/"), 1u);
  // Counted once w1 exists, so equality after the refused call shows that it added neither a name
  // nor a first revision.
  const std::size_t workspaces = count("w/"), revisions = count("v/");
  EXPECT_EQ(error("workspace_create", {{"repo", "r1"}, {"workspace", "w1"}, {"reference", "v1"}}),
            "workspace already exists");
  EXPECT_EQ(count("m/"), 2u);  // the manifest of v1 was committed before the name test
  EXPECT_EQ(count("w/"), workspaces);
  EXPECT_EQ(count("v/"), revisions);
}

TEST_F(WorkspaceOperationsTest, BadInputLeavesEverythingUnchanged) {
  const std::string head = create("w1");
  // From here head is a stale revision and second is the current one. The table uses head wherever
  // a conflict is wanted, and second as the value that must survive every case.
  const std::string second = edit("w1", "x.txt", "x\n");
  // A second repository for the cross-repository restore.
  TempDir other;
  make_small_repo(other.path() / "repo");
  ok("repo_register", {{"repo", "r2"}, {"path", (other.path() / "repo").string()}});
  ok("workspace_create", {{"repo", "r2"}, {"workspace", "o1"}});
  // A real, loadable revision that belongs to r2. Restoring it into w1 must fail on the repository
  // test and not because the revision cannot be found.
  const std::string foreign = load("o1").head;

  struct Case {
    std::string operation;
    json arguments;
    std::string error;
  };
  // The cases also fix the order of the checks. A malformed repo is reported although workspace is
  // missing too, so repo is validated first; an unknown repo is looked up before the workspace
  // name is judged. Restore loads the target revision before it asks for expected_revision, as a
  // known revision without it gives the missing argument message while an unknown one gives not
  // found.
  const std::vector<Case> cases = {
      {"workspace_create", json::object(), "missing string argument: repo"},
      {"workspace_create", {{"repo", 5}}, "missing string argument: repo"},
      {"workspace_create", {{"repo", "no/pe"}}, "invalid identifier"},
      {"workspace_create", {{"repo", "nope"}, {"workspace", "n"}}, "not found: r/nope"},
      {"workspace_create", {{"repo", "r1"}}, "missing string argument: workspace"},
      {"workspace_create", {{"repo", "r1"}, {"workspace", ".."}}, "invalid identifier"},
      {"workspace_create", {{"repo", "r1"}, {"workspace", std::string(101, 'a')}}, "invalid identifier"},
      {"workspace_create", {{"repo", "r1"}, {"workspace", "w1"}}, "workspace already exists"},
      {"workspace_fork", {{"workspace", "w1"}}, "missing string argument: name"},
      {"workspace_fork", {{"workspace", "w1"}, {"name", "w1"}}, "workspace already exists"},
      {"workspace_fork", {{"workspace", "w1"}, {"name", "a b"}}, "invalid identifier"},
      {"workspace_fork", {{"workspace", "nope"}, {"name", "n"}}, "not found: w/nope"},
      {"workspace_drop", {{"workspace", "w1"}, {"expected_revision", head}}, "revision conflict"},
      {"workspace_drop", {{"workspace", "w1"}, {"expected_revision", 5}}, "missing string argument: expected_revision"},
      {"workspace_restore", {{"workspace", "w1"}}, "missing string argument: revision"},
      {"workspace_restore", {{"workspace", "w1"}, {"revision", "nosuch"}}, "not found: v/nosuch"},
      {"workspace_restore", {{"workspace", "w1"}, {"revision", "../x"}}, "invalid identifier"},
      {"workspace_restore", {{"workspace", "w1"}, {"revision", foreign}}, "other repository"},
      {"workspace_restore", {{"workspace", "w1"}, {"revision", head}}, "missing string argument: expected_revision"},
      {"workspace_restore",
       {{"workspace", "w1"}, {"revision", head}, {"expected_revision", head}},
       "revision conflict: expected " + head + ", current " + second},
      {"workspace_squash", {{"workspace", "w1"}}, "missing string argument: expected_revision"},
      {"workspace_squash",
       {{"workspace", "w1"}, {"expected_revision", "zzz"}},
       "revision conflict: expected zzz, current " + second},
  };
  // Taken after all the setup, so one baseline serves every case. A case that wrote something
  // would also make the cases after it fail, so look at the first failure.
  const std::size_t records = count("");
  for (const Case& c : cases) {
    // Drop reports a bare revision conflict, while restore and squash name both the expected and
    // the current revision. The texts are compared whole, so a changed wording fails here.
    EXPECT_EQ(error(c.operation, c.arguments), c.error) << c.operation << " " << c.arguments.dump();
    EXPECT_EQ(load("w1").head, second) << c.operation;
    EXPECT_EQ(count(""), records) << c.operation << " " << c.arguments.dump();
  }
  // An unresolvable reference fails with the resolver's error and writes nothing either.
  EXPECT_FALSE(call("workspace_create", {{"repo", "r1"}, {"workspace", "n"}, {"reference", "no-such-branch"}}));
  // The baseline still holds, so resolving the reference comes before the first write.
  EXPECT_EQ(count(""), records);
}

TEST_F(WorkspaceOperationsTest, CommitTestsBothTheStoredAndTheCallersHead) {
  const std::string first = create("w1");
  // This copy keeps first as its head while the stored record moves on to second, which gives the
  // test two different heads to combine.
  Workspace stale = load("w1");
  const std::string second = edit("w1", "x.txt", "x\n");
  const std::size_t records = count("");
  // The caller names the stored head but computed its changes from an older one.
  auto r = commit_revision(*engine_, stale, second, {}, {}, "m", false);
  ASSERT_FALSE(r);
  // The message prints the expected argument and the stored head, which are equal here. The
  // refusal comes from the third value, the head in the caller's own record, and the text does not
  // show it.
  EXPECT_EQ(r.error().to_string(), "revision conflict: expected " + second + ", current " + second);
  // The caller's record and expected revision agree, but the head moved on.
  r = commit_revision(*engine_, stale, first, {}, {}, "m", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "revision conflict: expected " + first + ", current " + second);
  EXPECT_EQ(count(""), records);
  // A workspace record whose head revision cannot be loaded fails before the transaction.
  r = commit_revision(*engine_, Workspace{"w1", "r1", "gone"}, "gone", {}, {}, "m", false);
  // Record and expected revision agree on gone, so the caller's values do not conflict with each
  // other. The lookup of the head revision is what fails, and its error is passed on unchanged.
  EXPECT_EQ(r.error().to_string(), "not found: v/gone");
}

TEST_F(WorkspaceOperationsTest, CommitWritesOneRevisionAndItsBlobs) {
  const std::string first = create("w1");
  Workspace w = load("w1");
  auto blob = engine_->make_blob_entry("hello\n", "100755");
  ASSERT_TRUE(blob);
  // Counted after the entry was made and before the commit. The rise by one below therefore
  // belongs to commit_revision; making an entry does not store the blob.
  const std::size_t blobs = count("b/");
  // One commit adds n/x as an executable file and deletes a.txt. That makes two changes but only
  // one blob.
  auto updated = commit_revision(*engine_, w, first, ChangeMap{{"n/x", blob->entry}, {"a.txt", std::nullopt}},
                                 BlobMap{{blob->entry.oid, blob->compressed}}, "my message", false);
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->id, "w1");
  EXPECT_EQ(updated->repo, "r1");
  EXPECT_NE(updated->head, first);
  EXPECT_EQ(count("b/"), blobs + 1);
  auto revision = engine_->load_revision(updated->head);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->parent, first);
  EXPECT_EQ(revision->message, "my message");
  // The base stays the commit the workspace was created from; edits add changes on top and do not
  // move it.
  EXPECT_EQ(revision->base, git_out(repo_, "rev-parse HEAD"));
  EXPECT_EQ(revision->changes.size(), 2u);
  VirtualTree tree = tree_of("w1");
  EXPECT_EQ(tree.get("a.txt"), nullptr);
  ASSERT_NE(tree.get("n/x"), nullptr);
  GitReaderContext git;
  // Reads the content back through the tree entry, which covers the whole way from the path to the
  // oid, the stored record and the decompressed bytes.
  EXPECT_EQ(*engine_->read_entry_content("r1", *tree.get("n/x"), git), "hello\n");
  // The same content again: still one record, and identical changes get a new id.
  auto again = commit_revision(*engine_, *updated, updated->head, ChangeMap{{"n/y", blob->entry}},
                               BlobMap{{blob->entry.oid, blob->compressed}}, "m", false);
  ASSERT_TRUE(again);
  // n/y refers to the same oid as n/x, so the blob record already exists and the count does not
  // rise a second time.
  EXPECT_EQ(count("b/"), blobs + 1);
  // A commit without changes is accepted and still moves the head, so each call needs the
  // Workspace returned by the one before it.
  auto empty1 = commit_revision(*engine_, *again, again->head, {}, {}, "m", false);
  auto empty2 = commit_revision(*engine_, *empty1, empty1->head, {}, {}, "m", false);
  ASSERT_TRUE(empty1 && empty2);
  EXPECT_NE(empty1->head, empty2->head);
}

TEST_F(WorkspaceOperationsTest, EightEditsOfOneHeadOneWins) {
  const std::string head = create("w1");
  const Workspace loaded = load("w1");
  constexpr int N = 8;
  std::vector<BlobEntry> blobs;
  // The blobs are made before the threads start, so the threads race on the commit alone. Each
  // content differs, which gives every thread its own oid and lets a loser's blob be told from the
  // winner's.
  for (int i = 0; i < N; ++i) blobs.push_back(*engine_->make_blob_entry("content " + std::to_string(i), "100644"));
  const std::size_t revisions = count("v/"), blob_records = count("b/");
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed. The preset failure keeps a slot that was not filled from passing as a win.
  std::vector<Result<Workspace>> results(N, fail("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      // A starting gate: each thread reports in and then spins until all eight have done so, which
      // makes the commits overlap as closely as possible. The count must equal the number of
      // threads, or they would spin for ever.
      ready.fetch_add(1);
      while (ready.load() < N) std::this_thread::yield();
      results[i] = commit_revision(*engine_, loaded, head, ChangeMap{{"f" + std::to_string(i), blobs[i].entry}},
                                   BlobMap{{blobs[i].entry.oid, blobs[i].compressed}}, "race", false);
    });
  }
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < N; ++i) {
    if (results[i]) {
      // The first success finds winner still at -1. A second one finds an index there and is
      // reported.
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  const std::string new_head = results[winner]->head;
  EXPECT_EQ(load("w1").head, new_head);
  for (int i = 0; i < N; ++i) {
    if (i == winner) continue;
    // Each loser must name the winner's head as the current one, so its check saw the state after
    // the winning commit and not the old head.
    EXPECT_EQ(results[i].error().to_string(), "revision conflict: expected " + head + ", current " + new_head);
    // The outer result tells whether the read worked and the inner optional whether a record
    // exists. A missing record is a successful read without a value, so both are tested.
    auto stored = load_record_bytes(*engine_->database, blob_key(blobs[i].entry.oid));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->has_value()) << "blob of a loser stored";
  }
  // Eight attempts leave exactly one more revision and one more blob, so a refused commit leaves
  // nothing behind.
  EXPECT_EQ(count("v/"), revisions + 1);
  EXPECT_EQ(count("b/"), blob_records + 1);
  VirtualTree tree = tree_of("w1");
  EXPECT_NE(tree.get("f" + std::to_string(winner)), nullptr);
}

TEST_F(WorkspaceOperationsTest, EightCreationsOfOneNameMakeOneWorkspace) {
  constexpr int N = 8;
  std::vector<Result<json>> results(N, fail("not run"));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < N) std::this_thread::yield();
      // All threads use the same repository and the default reference, so they differ in nothing
      // but timing.
      results[i] = call("workspace_create", {{"repo", "r1"}, {"workspace", "same"}});
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (const auto& r : results) {
    if (r) ++wins;
    else EXPECT_EQ(r.error().to_string(), "workspace already exists");
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(count("w/"), 1u);
  EXPECT_EQ(count("v/"), 1u);  // the losers' first revisions were never stored
  // Several threads may import the same commit at once, yet they end up with a single manifest.
  EXPECT_EQ(count("m/"), 1u);
}

TEST_F(WorkspaceOperationsTest, DropRacingAnEditNeverBothApply) {
  // Who wins is up to the scheduler, so the race is repeated. Each round uses a fresh name because
  // the previous workspace has been dropped or has moved on.
  for (int round = 0; round < 6; ++round) {
    const std::string name = "race" + std::to_string(round);
    const std::string head = create(name);
    const Workspace loaded = load(name);
    auto blob = *engine_->make_blob_entry("edit", "100644");
    Result<json> dropped = fail("not run");
    Result<Workspace> edited = fail("not run");
    std::atomic<int> ready{0};
    std::thread a([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      dropped = call("workspace_drop", {{"workspace", name}, {"expected_revision", head}});
    });
    std::thread b([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      edited = commit_revision(*engine_, loaded, head, ChangeMap{{"e", blob.entry}},
                               BlobMap{{blob.entry.oid, blob.compressed}}, "edit", false);
    });
    a.join();
    b.join();
    // Compared as booleans, unequal means that exactly one of the two succeeded; both winning and
    // both failing are errors.
    ASSERT_NE(bool(dropped), bool(edited)) << "round " << round;
    // Reads the raw record instead of calling load(), which would count a dropped workspace as a
    // test failure.
    auto stored = load_record_bytes(*engine_->database, "w/" + name);
    ASSERT_TRUE(stored);
    if (dropped) {
      // After the drop there is no stored head left to compare with, so the edit gets a message of
      // its own and not a revision conflict.
      EXPECT_EQ(edited.error().to_string(), "workspace was deleted");
      EXPECT_FALSE(stored->has_value());
    } else {
      // The edit came first, so the head that drop was told to expect is out of date and the
      // workspace must survive with the edit in it.
      EXPECT_EQ(dropped.error().to_string(), "revision conflict");
      EXPECT_EQ(load(name).head, edited->head);
    }
  }
}

TEST_F(WorkspaceOperationsTest, ForkSharesTheHeadAndThenDiverges) {
  const std::string head = create("w1");
  json fork = ok("workspace_fork", {{"workspace", "w1"}, {"name", "w2"}});
  // Compares the whole object, so the answer has exactly these three members, with the head taken
  // over from w1.
  EXPECT_EQ(fork, (json{{"head", head}, {"id", "w2"}, {"repo", "r1"}}));
  EXPECT_EQ(ok("workspace_info", {{"workspace", "w2"}})["revision"], head);
  EXPECT_EQ(count("v/"), 1u);  // no revision copied
  const std::string moved = edit("w1", "x", "x");
  EXPECT_EQ(load("w1").head, moved);
  // Both names pointed at one revision, but each has its own record, so moving w1 leaves w2 where
  // it was.
  EXPECT_EQ(load("w2").head, head);
  EXPECT_EQ(tree_of("w2").get("x"), nullptr);
}

TEST_F(WorkspaceOperationsTest, DropRemovesOnlyTheName) {
  const std::string head = create("w1");
  const std::string second = edit("w1", "x", "x");
  const std::size_t revisions = count("v/");
  // Drop needs the current head, so second is passed; the first head would be refused as a
  // conflict.
  json dropped = ok("workspace_drop", {{"workspace", "w1"}, {"expected_revision", second}});
  EXPECT_EQ(dropped, (json{{"dropped", "w1"}, {"space_reclamation", "run gc; compact database while daemon stopped"}}));
  EXPECT_EQ(ok("workspace_list", nullptr), json::array());
  // The revisions outlive the name. Drop does no clean-up itself and its answer refers to gc for
  // the space.
  EXPECT_EQ(count("v/"), revisions);
  EXPECT_EQ(error("workspace_info", {{"workspace", "w1"}}), "not found: w/w1");
  // The name can be made again.
  EXPECT_NE(create("w1"), head);
}

TEST_F(WorkspaceOperationsTest, HistoryPagesNewestFirst) {
  const std::string r0 = create("w1");
  const std::string r1 = edit("w1", "b", "1");
  // Deleting a file gives one of the four revisions, to show that a deletion is listed among the
  // changed paths just like a write.
  const std::string r2 = remove("w1", "a.txt");
  const std::string r3 = edit("w1", "a", "3");
  json all = ok("workspace_history", {{"workspace", "w1"}});
  EXPECT_EQ(all["revision"], r3);
  ASSERT_EQ(all["history"].size(), 4u);
  const std::vector<std::string> order = {r3, r2, r1, r0};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all["history"][i]["revision"], order[i]);
  EXPECT_EQ(all["history"][0]["parent"], r2);
  EXPECT_EQ(all["history"][1]["changed_paths"], json::array({"a.txt"}));
  EXPECT_EQ(all["history"][0]["message"], "edit a");
  // The offset is applied before the limit: of r3, r2, r1, r0, offset 1 skips r3 and limit 2 then
  // takes r2 and r1.
  json page = ok("workspace_history", {{"workspace", "w1"}, {"limit", 2}, {"offset", 1}});
  ASSERT_EQ(page["history"].size(), 2u);
  EXPECT_EQ(page["history"][0]["revision"], r2);
  EXPECT_EQ(page["history"][1]["revision"], r1);
  // A limit of 0 means no entries, not an unlimited page.
  EXPECT_EQ(ok("workspace_history", {{"workspace", "w1"}, {"limit", 0}})["history"], json::array());
  EXPECT_EQ(ok("workspace_history", {{"workspace", "w1"}, {"offset", 4}})["history"], json::array());
  // A limit given as a string is not converted and raises no error: all four entries come back,
  // not two.
  EXPECT_EQ(ok("workspace_history", {{"workspace", "w1"}, {"limit", "2"}})["history"].size(), 4u);
}

TEST_F(WorkspaceOperationsTest, RestoreAddsARevisionWithTheOlderTree) {
  const std::string r0 = create("w1");
  // Kept before the edits, as the only record here of what the restored tree should hold.
  const VirtualTree original = tree_of("w1");
  edit("w1", "new.txt", "n");
  const std::string r2 = remove("w1", "a.txt");
  // Takes two revisions: r0 is the one whose tree is wanted, r2 the head the caller believes is
  // current. History is not rewound, so the new revision has r2 as its parent and r0 stays
  // reachable behind it.
  json restored = ok("workspace_restore", {{"workspace", "w1"}, {"revision", r0}, {"expected_revision", r2}});
  const std::string r3 = restored["revision"];
  EXPECT_EQ(load("w1").head, r3);
  EXPECT_EQ(paths_of(tree_of("w1")), paths_of(original));
  auto revision = engine_->load_revision(r3);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->parent, r2);
  EXPECT_EQ(revision->message, "restore revision");
  // The change set is the difference from the present head to the wanted tree. a.txt was deleted
  // since r0 and comes back with an entry; new.txt was added since and becomes a deletion.
  ASSERT_EQ(revision->changes.size(), 2u);
  EXPECT_TRUE(revision->changes.at("a.txt").has_value());
  EXPECT_FALSE(revision->changes.at("new.txt").has_value());
  // Four entries: the creation, the edit, the removal and the restore.
  EXPECT_EQ(ok("workspace_history", {{"workspace", "w1"}})["history"].size(), 4u);
  // Restoring the head onto itself: an empty change set, still a new revision.
  json same = ok("workspace_restore", {{"workspace", "w1"}, {"revision", r3}, {"expected_revision", r3}});
  auto empty = engine_->load_revision(same["revision"].get<std::string>());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->changes.empty());
  EXPECT_EQ(empty->parent, r3);
}

TEST_F(WorkspaceOperationsTest, SquashLeavesOneDetachedRevisionOverTheBase) {
  const std::string r0 = create("w1");
  // The fork is made while the head is still r0, so it holds on to the history that w1 is about to
  // leave.
  ok("workspace_fork", {{"workspace", "w1"}, {"name", "keep"}});
  edit("w1", "z.txt", "1");
  edit("w1", "a.txt", "changed");
  edit("w1", "z.txt", "2");
  const std::string before = remove("w1", "run.sh");
  const VirtualTree tree = tree_of("w1");
  json squashed = ok("workspace_squash", {{"workspace", "w1"}, {"expected_revision", before}});
  EXPECT_EQ(squashed["note"],
            "history detached for this workspace only; gc reclaims revisions not held by forks or exported commits");
  // Squashing must not change any file, so the whole trees are compared, entries included.
  EXPECT_EQ(tree_of("w1"), tree);
  json history = ok("workspace_history", {{"workspace", "w1"}});
  ASSERT_EQ(history["history"].size(), 1u);
  const json& only = history["history"][0];
  EXPECT_EQ(only["parent"], nullptr);
  EXPECT_EQ(only["message"], "squash virtual history");
  // The four edits shrink to their net effect against the base commit: z.txt was written twice but
  // appears once, a.txt was changed and run.sh deleted. The paths come out sorted, not in order of
  // editing.
  EXPECT_EQ(only["changed_paths"], json::array({"a.txt", "run.sh", "z.txt"}));
  EXPECT_EQ(ok("workspace_info", {{"workspace", "w1"}})["base"], git_out(repo_, "rev-parse HEAD"));
  // The fork keeps its own history, and the old revisions stay.
  EXPECT_EQ(load("keep").head, r0);
  EXPECT_TRUE(engine_->load_revision(before));
}

}  // namespace
}  // namespace trelm
