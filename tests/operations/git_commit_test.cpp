/*
 * Tests commits made from a workspace without touching the original repository: each test edits
 * workspaces through the engine's named calls, then checks the stored Git objects, references and
 * export pins. Git itself is the judge of the objects: they are copied out of the database into a
 * scratch bare repository, where git commands read them back. Every commit call passes the
 * revision the workspace is expected to be at, so the revision returned by the latest create or
 * edit has to be kept for it.
 */
#include "operations/git_commit_ops.hpp"

#include <thread>

#include <git2.h>

#include "git/git_error.hpp"
#include "git/git_revisions.hpp"
#include "git/git_store.hpp"
#include "o2_fixture.hpp"

namespace trelm {
namespace {

using namespace o2_test;
using nlohmann::json;

class GitCommitTest : public O2Test {
 protected:
  void SetUp() override {
    // The first test changes a.txt, deletes gone.txt and leaves d/e.txt alone, so the committed
    // tree has to combine changed, removed and inherited entries.
    open_home({{"a.txt", "one\n"}, {"d/e.txt", "deep\n"}, {"gone.txt", "bye\n"}, {"x:run.sh", "#!/bin/sh\n"}});
  }

  // Every object of "r1" written into a new repository on disk, which git then checks.
  std::filesystem::path copy_objects_to_scratch() {
    // The directory has a fixed name under temp_.
    auto dir = temp_.path() / "scratch";
    sh("git init -q --bare " + quote(dir));
    auto ids = list_repository_objects(*engine_->database, "r1");
    EXPECT_TRUE(ids);
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, dir.c_str()), 0);
    RepositoryPtr scratch(raw);
    git_odb* raw_odb = nullptr;
    EXPECT_EQ(git_repository_odb(&raw_odb, scratch.get()), 0);
    OdbPtr odb(raw_odb);
    for (const git_oid& id : *ids) {
      auto object = load_git_object(*engine_->database, id);
      EXPECT_TRUE(object) << object.error().to_string();
      git_oid written;
      EXPECT_EQ(git_odb_write(&written, odb.get(), object->content.data(), object->content.size(),
                              static_cast<git_object_t>(object->type)),
                0);
      // libgit2 derives the id from the type and bytes it is given, so equality shows that the
      // database holds each object under its true Git id.
      EXPECT_TRUE(git_oid_equal(&written, &id));
    }
    return dir;
  }

  // Taken before and after a group of calls, the count shows whether they stored any Git object.
  std::uint64_t git_object_count() { return ok("storage_info", json::object())["git_objects"]; }
};

TEST_F(GitCommitTest, TreeEqualsGitWriteTreeAndObjectsPassFsck) {
  const std::string base = git_out(repo_, "rev-parse HEAD");
  create("w");
  edit("w", {{"a.txt", "one\ntwo\n"}, {"gone.txt", std::nullopt}, {"new/n.txt", "fresh"}});
  // This second edit adds an executable file; its result is the revision holding both edits, and
  // the one the commit must name.
  const std::string head = edit("w", {{"tool.sh", "#!/bin/sh\necho\n"}}, "100755");

  // The leading newline, the indent and the trailing blank line are there to show up any trimming
  // of the message.
  const std::string message = "\n  Commit of w\n\n";
  json result = ok("workspace_commit", {{"workspace", "w"}, {"expected_revision", head}, {"message", message}});
  const std::string commit = result["commit"];
  EXPECT_EQ(result["reference"], "refs/trelm/commits/w/" + head);
  EXPECT_EQ(result["revision"], head);
  EXPECT_EQ(result["note"], "commit stored in kelb; original repository untouched; use a temporary copy for native Git access");

  // The same files and modes in a work tree of the base, as git writes them.
  auto wt = temp_.path() / "wt";
  sh("git clone -q " + quote(repo_) + " " + quote(wt));
  write_file(wt / "a.txt", "one\ntwo\n");
  std::filesystem::remove(wt / "gone.txt");
  write_file(wt / "new/n.txt", "fresh");
  write_file(wt / "tool.sh", "#!/bin/sh\necho\n");
  // Git records only whether the owner may execute a file, so this one bit gives the file mode
  // 100755.
  std::filesystem::permissions(wt / "tool.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  sh(git(wt) + "add -A");
  // A tree id covers names, modes and contents, so one comparison of ids below checks the whole
  // snapshot, including the deletion that "add -A" staged.
  const std::string expected_tree = git_out(wt, "write-tree");

  auto scratch = copy_objects_to_scratch();
  // The scratch repository has objects but no references, so its commits would be listed as
  // dangling; the option keeps that out. The second fsck runs only when the check fails, and "||
  // true" lets its output reach the failure message despite a non-zero status.
  EXPECT_EQ(run(git(scratch) + "fsck --strict --no-dangling 2>&1").status, 0)
      << sh(git(scratch) + "fsck --strict 2>&1 || true");
  EXPECT_EQ(git_out(scratch, "rev-parse " + commit + "^{tree}"), expected_tree);
  // The output is the commit followed by all its parents, so equality proves that the base is the
  // only parent.
  EXPECT_EQ(git_out(scratch, "rev-list --parents -n1 " + commit), commit + " " + base);
  EXPECT_EQ(git_out(scratch, "log -1 --format=%an%n%ae%n%cn%n%ce " + commit),
            "Tester\ntester@example.com\nTester\ntester@example.com");
  EXPECT_EQ(git_out(scratch, "cat-file commit " + commit).substr(0, 5), "tree ");
  const std::string raw = sh(git(scratch) + "cat-file commit " + commit);
  // The newline in front is the blank line that ends the commit's headers; all after it must be
  // the message byte for byte.
  EXPECT_TRUE(raw.ends_with("\n" + message)) << raw;  // not trimmed

  // The reference is in the repository record, and revision resolution finds it.
  auto repository = engine_->load_repository("r1");
  ASSERT_TRUE(repository);
  EXPECT_EQ(repository->refs.at("refs/trelm/commits/w/" + head), commit);
  auto resolved = resolve_revision(engine_->database, *repository, "refs/trelm/commits/w/" + head);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(*resolved, commit);
  EXPECT_EQ(git_out(repo_, "rev-parse HEAD"), base);  // the repository on disk is untouched

  // The pin, then its removal, twice.
  auto pin = load_record<json>(*engine_->database, "export/r1/" + head);
  ASSERT_TRUE(pin);
  EXPECT_EQ(*pin, (json{{"commit", commit}, {"reference", "refs/trelm/commits/w/" + head}, {"revision", head}}));
  json forgot = ok("export_forget", {{"repo", "r1"}, {"revision", head}});
  EXPECT_EQ(forgot, (json{{"forgotten_revision", head},
                          {"git_commit_retained", commit},
                          {"note", "only the database history pin was removed; Git commit/ref remain"}}));
  // The first call removed the pin, so a repeat fails and names the missing key instead of
  // succeeding silently.
  EXPECT_EQ(error("export_forget", {{"repo", "r1"}, {"revision", head}}), "not found: export/r1/" + head);
  // A slash separates the parts of a pin's key, and a revision containing one is refused as an
  // identifier, not reported as not found.
  EXPECT_EQ(error("export_forget", {{"repo", "r1"}, {"revision", "a/b"}}), "invalid identifier");
  EXPECT_EQ(error("export_forget", {{"repo", "r1"}}), "missing string argument: revision");
  EXPECT_TRUE(resolve_revision(engine_->database, *engine_->load_repository("r1"), "refs/trelm/commits/w/" + head));
}

// The first commit is made before any edit, so its tree must be that of HEAD. The second follows
// an edit, yet its parent is again the base and not the first commit. As the reference name
// includes the revision, both references remain side by side.
TEST_F(GitCommitTest, UneditedWorkspaceCommitsTheBaseTreeAndEveryCommitSitsOnTheBase) {
  const std::string base = git_out(repo_, "rev-parse HEAD");
  const std::string first = create("w");
  json a = ok("workspace_commit", {{"workspace", "w"}, {"expected_revision", first}, {"message", "same"}});
  const std::string second = edit("w", {{"a.txt", "changed\n"}});
  json b = ok("workspace_commit", {{"workspace", "w"}, {"expected_revision", second}, {"message", "next"}});
  auto scratch = copy_objects_to_scratch();
  EXPECT_EQ(git_out(scratch, "rev-parse " + a["commit"].get<std::string>() + "^{tree}"),
            git_out(repo_, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(git_out(scratch, "rev-parse " + b["commit"].get<std::string>() + "^"), base);
  EXPECT_EQ(git_out(scratch, "rev-parse " + a["commit"].get<std::string>() + "^"), base);
  auto repository = engine_->load_repository("r1");
  EXPECT_EQ(repository->refs.count("refs/trelm/commits/w/" + first), 1u);
  EXPECT_EQ(repository->refs.count("refs/trelm/commits/w/" + second), 1u);
}

TEST_F(GitCommitTest, BadInputWritesNothing) {
  create("w");
  const std::string head = edit("w", {{"a.txt", "never committed\n"}});
  // Counted after the edit, so that whatever the edit stored is not taken for something a refused
  // commit wrote.
  const std::uint64_t objects = git_object_count();
  const std::size_t pins = count("export/");
  struct Case {
    json arguments;
    std::string message;
  };
  // Each case breaks one argument and leaves the others valid, so the message shows which check
  // refused it. The blank message includes U+3000 and U+00A0, so blankness goes beyond ASCII white
  // space.
  const Case cases[] = {
      {{{"workspace", "w"}, {"message", "m"}}, "missing string argument: expected_revision"},
      {{{"workspace", "w"}, {"expected_revision", std::string(32, 'a')}, {"message", "m"}}, "revision conflict"},
      {{{"workspace", "w"}, {"expected_revision", head}}, "missing string argument: message"},
      {{{"workspace", "w"}, {"expected_revision", head}, {"message", " \n\t\u3000\u00a0"}}, "empty commit message"},
      {{{"workspace", "w"}, {"expected_revision", head}, {"message", ""}}, "empty commit message"},
  };
  for (const Case& c : cases) EXPECT_EQ(error("workspace_commit", c.arguments), c.message) << c.arguments.dump();
  EXPECT_EQ(git_object_count(), objects);
  EXPECT_EQ(count("export/"), pins);
  const auto repository = engine_->load_repository("r1");
  ASSERT_TRUE(repository);
  for (const auto& [name, id] : repository->refs) EXPECT_FALSE(name.starts_with("refs/trelm/"));
  // One visible character after a wide space is enough to make a text not blank.
  EXPECT_FALSE(is_blank_text("\u3000x"));
}

// Both references live in the one record of "r1", so a commit that wrote back a stale copy of it
// would drop the other's reference. Several rounds, each with new workspaces, give the two threads
// more chances to overlap.
TEST_F(GitCommitTest, ParallelCommitsOfTwoWorkspacesKeepBothReferences) {
  for (int round = 0; round < 4; ++round) {
    const std::string n1 = "p" + std::to_string(round) + "a", n2 = "p" + std::to_string(round) + "b";
    const std::string h1 = create(n1), h2 = create(n2);
    Result<json> r1, r2;
    std::thread t1([&] { r1 = call("workspace_commit", {{"workspace", n1}, {"expected_revision", h1}, {"message", "1"}}); });
    std::thread t2([&] { r2 = call("workspace_commit", {{"workspace", n2}, {"expected_revision", h2}, {"message", "2"}}); });
    // Each thread writes only its own result, and both are joined before either result is read.
    t1.join();
    t2.join();
    ASSERT_TRUE(r1 && r2);
    auto repository = engine_->load_repository("r1");
    EXPECT_EQ(repository->refs.at("refs/trelm/commits/" + n1 + "/" + h1), (*r1)["commit"]);
    EXPECT_EQ(repository->refs.at("refs/trelm/commits/" + n2 + "/" + h2), (*r2)["commit"]);
  }
}

}  // namespace
}  // namespace trelm
