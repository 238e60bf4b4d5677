/*
 * Runs workspace_merge through the engine on real workspaces and checks the trees, heads and
 * revision records it leaves. A test creates a workspace, forks it and edits the forks, and only
 * then merges: what was edited before a fork is common ancestry, what comes after it is
 * divergence. Edits go straight through commit_revision, so the merge is the operation under test.
 * The target's current head has to be handed over as expected_revision, which is why it is loaded
 * just before the call.
 */
#include "operations/merge_ops.hpp"

#include <atomic>
#include <thread>

#include "o2_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;

class MergeTest : public O2Test {
 protected:
  void SetUp() override { open_home({{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}}); }

  std::string fork(const std::string& from, const std::string& to) {
    return ok("workspace_fork", {{"workspace", from}, {"name", to}})["head"];
  }
  // Maps each path to "mode:content", so comparing two workspaces also catches a changed mode;
  // a.txt starts as "100644:a\n". Contents are read for "r1", so this suits only workspaces of
  // that repository.
  std::map<std::string, std::string> files(const std::string& name) {
    auto tree = engine_->workspace_tree(load(name));
    EXPECT_TRUE(tree);
    std::map<std::string, std::string> out;
    GitReaderContext git;
    for (const auto& [path, entry] : tree->tree) {
      auto content = engine_->read_entry_content("r1", entry, git);
      EXPECT_TRUE(content);
      out[std::string(path)] = entry.mode + ":" + *content;
    }
    return out;
  }
  // Returns the Result itself, so a test can assert on success or failure. The target's head is
  // loaded at the call, so the revision check passes unless another writer moves the head in
  // between.
  Result<json> merge(const std::string& target, const std::string& source) {
    return call("workspace_merge", {{"workspace", target}, {"source", source}, {"expected_revision", load(target).head}});
  }
};

TEST_F(MergeTest, TableOfCases) {
  create("base");
  // Case: the target was forked from the source; the source edits afterwards; all taken.
  fork("base", "t1");
  // One edit of each kind: a.txt is changed, c.txt deleted and n.txt added. t1 has no edit of its
  // own, so its tree must end up equal to the tree of base.
  edit("base", {{"a.txt", "A\n"}, {"c.txt", std::nullopt}, {"n.txt", "n\n"}});
  json r = ok("workspace_merge", {{"workspace", "t1"}, {"source", "base"}, {"expected_revision", load("t1").head}});
  EXPECT_EQ(r["merged"], true);
  EXPECT_EQ(r["source_revision"], load("base").head);
  // load() runs after the merge here, so this is the newly committed head and not the one passed
  // as expected_revision.
  EXPECT_EQ(r["revision"], load("t1").head);
  EXPECT_EQ(files("t1"), files("base"));
  auto revision = engine_->load_revision(load("t1").head);
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->message, "merge base at " + load("base").head);

  // Both sides edit different files; the same edit on both sides is no conflict.
  fork("base", "t2");
  // base still carries the edits of the first case, so n.txt is already in the common ancestor and
  // s2 modifies it rather than adding it.
  fork("base", "s2");
  edit("t2", {{"a.txt", "target\n"}, {"b.txt", "both\n"}});
  edit("s2", {{"n.txt", "source\n"}, {"b.txt", "both\n"}});
  ASSERT_TRUE(merge("t2", "s2"));
  auto merged = files("t2");
  EXPECT_EQ(merged["a.txt"], "100644:target\n");
  EXPECT_EQ(merged["n.txt"], "100644:source\n");
  EXPECT_EQ(merged["b.txt"], "100644:both\n");

  // A deletion by the source of a file the target left alone is taken.
  fork("base", "t3");
  fork("base", "s3");
  edit("s3", {{"b.txt", std::nullopt}});
  ASSERT_TRUE(merge("t3", "s3"));
  EXPECT_EQ(files("t3").count("b.txt"), 0u);
}

TEST_F(MergeTest, ConflictsAreAnsweredBeforeExpectedRevisionAndWriteNothing) {
  create("base");
  fork("base", "t");
  fork("base", "s");
  // Two kinds of conflict: a.txt is edited differently on both sides, while b.txt is edited in the
  // target and deleted in the source.
  edit("t", {{"a.txt", "target\n"}, {"b.txt", "kept\n"}});
  edit("s", {{"a.txt", "source\n"}, {"b.txt", std::nullopt}});
  const std::string head = load("t").head;
  const std::size_t revisions = count("v/");
  // A merge without conflicts fails when this argument is missing, so success here proves that
  // conflicts are answered first.
  json r = ok("workspace_merge", {{"workspace", "t"}, {"source", "s"}});  // no expected_revision
  // The whole object is compared, so an additional key would fail the test too. The revision is
  // the target's unmoved head.
  EXPECT_EQ(r, (json{{"conflicts", {"a.txt", "b.txt"}}, {"merged", false}, {"revision", head}}));
  EXPECT_EQ(load("t").head, head);
  EXPECT_EQ(count("v/"), revisions);
}

TEST_F(MergeTest, RefusalsWithExactMessages) {
  create("base");
  fork("base", "t");
  fork("base", "s");
  // The target has a file named "a" while the source needs a directory of that name, and no tree
  // can hold both.
  edit("t", {{"a", "file\n"}});
  edit("s", {{"a/b", "below\n"}});
  // Taken before the refusals, so that every later record under "v/" has to be explained by a call
  // that succeeded.
  const std::size_t revisions = count("v/");
  EXPECT_EQ(error("workspace_merge", {{"workspace", "t"}, {"source", "s"}, {"expected_revision", load("t").head}}),
            "file/directory conflict: a");
  EXPECT_EQ(error("workspace_merge", {{"workspace", "t"}}), "missing string argument: source");
  // It starts from the same repository, but its first revision is its own, so its history never
  // meets that of t.
  create("separate");
  EXPECT_EQ(error("workspace_merge", {{"workspace", "t"}, {"source", "separate"}, {"expected_revision", load("t").head}}),
            "no shared virtual ancestor; fork workspaces before merging");
  // The same path under a second name still counts as a different repository.
  ok("repo_register", {{"repo", "r2"}, {"path", repo_.string()}});
  ok("workspace_create", {{"repo", "r2"}, {"workspace", "other"}});
  EXPECT_EQ(error("workspace_merge", {{"workspace", "t"}, {"source", "other"}}), "cannot merge different repositories");
  // Forking adds no "v/" record, so this workspace is not part of the final count.
  fork("base", "clean");
  // s now differs from base only in c.txt, which clean has not touched. With no conflict left, the
  // call gets as far as the missing argument.
  edit("s", {{"a/b", std::nullopt}, {"c.txt", "C\n"}});
  EXPECT_EQ(error("workspace_merge", {{"workspace", "clean"}, {"source", "s"}}), "missing string argument: expected_revision");
  const std::string stale = load("clean").head;
  // Moves the head past the stale one. z.txt is unknown to s, so the outdated revision is the only
  // reason to refuse.
  edit("clean", {{"z.txt", "z\n"}});
  EXPECT_EQ(error("workspace_merge", {{"workspace", "clean"}, {"source", "s"}, {"expected_revision", stale}}),
            "revision conflict: expected " + stale + ", current " + load("clean").head);
  EXPECT_EQ(count("v/"), revisions + 4);  // two creations and two edits, nothing of the refusals
}

TEST_F(MergeTest, SelfMergeAndRepeatCommitAnEmptyRevision) {
  create("base");
  fork("base", "t");
  edit("base", {{"a.txt", "A\n"}});
  ASSERT_TRUE(merge("t", "base"));
  const std::string once = load("t").head;
  // The source has nothing new, yet the merge still commits a revision, with the previous head as
  // parent and no changes.
  ASSERT_TRUE(merge("t", "base"));
  auto again = engine_->load_revision(load("t").head);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->parent, once);
  EXPECT_TRUE(again->changes.empty());
  ASSERT_TRUE(merge("t", "t"));
  auto self = engine_->load_revision(load("t").head);
  // The message names the head from before the merge, which is also the parent of the new
  // revision.
  EXPECT_EQ(self->message, "merge t at " + *self->parent);
}

TEST_F(MergeTest, MergeRacingAnEditOfTheTargetLosesNoEdit) {
  create("base");
  // Each round takes new workspaces and gives the two writers another chance to interleave
  // differently.
  for (int round = 0; round < 6; ++round) {
    const std::string t = "t" + std::to_string(round), s = "s" + std::to_string(round);
    fork("base", t);
    fork("base", s);
    edit(s, {{"from_source.txt", "s\n"}});
    // Read once before the thread starts. If each writer loaded the head itself, the slower one
    // could see the other's result, and both would succeed.
    const std::string expected = load(t).head;
    Result<json> merged;
    std::thread m([&] {
      merged = call("workspace_merge", {{"workspace", t}, {"source", s}, {"expected_revision", expected}});
    });
    // The racing edit, also expecting the same head.
    auto blob = engine_->make_blob_entry("edit\n", "100644");
    ASSERT_TRUE(blob);
    // load(t) may already see the merge's head, but the separately passed expected head still
    // makes this commit fail in that case.
    auto edited = commit_revision(*engine_, load(t), expected, ChangeMap{{"edit.txt", blob->entry}},
                                  BlobMap{{blob->entry.oid, blob->compressed}}, "edit", false);
    // The thread writes merged, so it may be read only after the join.
    m.join();
    // Exactly one of the two wins; the loser reports the revision conflict.
    EXPECT_NE(static_cast<bool>(edited), static_cast<bool>(merged));
    auto names = files(t);
    if (edited) {
      EXPECT_EQ(names.count("edit.txt"), 1u);
      EXPECT_TRUE(merged.error().to_string().starts_with("revision conflict")) << merged.error().to_string();
    } else {
      EXPECT_EQ(names.count("from_source.txt"), 1u);
      EXPECT_TRUE(edited.error().to_string().starts_with("revision conflict"));
    }
  }
}

}  // namespace
}  // namespace trelm
