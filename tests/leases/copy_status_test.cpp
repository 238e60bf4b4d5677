// The status of a temporary copy: the program's own walk names what libgit2's status names, and
// copies nested deeper than libgit2's walk goes are captured, released and swept like others.
#include "leases/copy_status.hpp"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/paths.hpp"
#include "lease_fixture.hpp"
#include "leases/recovery.hpp"
#include "temporary_fixture.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using namespace lease_test;

class CopyStatusTest : public lease_test::LeaseTest {
 protected:
  // The status paths one walk names that matter to a capture: paths of the revision and paths
  // under an excluded folder are left out (the capture compares the first anyway and skips the
  // second), so the two walks are compared on what decides which new files are saved.
  Result<std::set<std::string>> new_paths(const Lease& lease, StatusWalk how) {
    const fs::path copy = copy_of(lease);
    auto dir = platform::TreeDir::open(copy.string());
    EXPECT_TRUE(dir) << dir.error().to_string();
    auto tree = engine_->workspace_tree(Workspace{lease.workspace, lease.repo, lease.revision});
    EXPECT_TRUE(tree) << tree.error().to_string();
    std::set<std::string> paths = TRELM_TRY(copy_status_paths(copy.string(), *dir, tree->tree, how));
    std::erase_if(paths,
                  [&](const std::string& p) { return tree->tree.get(p) != nullptr || has_excluded_copy_component(p); });
    return paths;
  }
};

TEST_F(CopyStatusTest, OwnWalkNamesWhatGitStatusNames) {
  create("w");
  commit_files("w", {{".gitignore", lease_test::FileSpec{"*.log\nbuild/\n!build/keep.txt\n/rooted.txt\nsub/*.tmp\n"
                                                         "ignored-dir/\nheld/\n"}},
                     {"held/tracked.txt", lease_test::FileSpec{"tracked in an ignored folder\n"}},
                     {"tool.sh", lease_test::FileSpec{"#!/bin/sh\n", true}}});
  auto in = [](const fs::path& c, const std::string& commands) { sh("cd " + quote(c) + " && " + commands); };
  auto gitc = [](const fs::path& c) { return git(c); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::set<std::string> expected;  // new paths both walks name
  };
  const Case cases[] = {
      {"untracked files at every level",
       [](const fs::path& c) {
         for (const char* p : {"new.txt", "d/new.txt", "fresh/dir/f.txt"}) put_file(c, p, {"x\n"});
       },
       {"d/new.txt", "fresh/dir/f.txt", "new.txt"}},
      {"ignore rules of the tree and of the Git directory",
       [](const fs::path& c) {
         for (const char* p : {"debug.log", "d/x.log", "build/out.o", "build/keep.txt", "rooted.txt", "d/rooted.txt",
                               "sub/a.tmp", "sub/deeper/b.tmp", "ignored-dir/x", "ignored-dir/deep/y",
                               "held/new.txt", "kept.txt", "scratch.excl", "d/.gitignore", "d/local.skip"})
           put_file(c, p, {"x\n"});
         write_file(c / "d/.gitignore", "*.skip\n");
         write_file(c.parent_path() / "git" / "info" / "exclude", "*.excl\n");
       },
       {"d/.gitignore", "d/rooted.txt", "kept.txt", "sub/deeper/b.tmp"}},
      {"dependency folders and nested repositories",
       [](const fs::path& c) {
         for (const char* p : {"node_modules/p/i.js", "lib/target/x", "nested/.git/config", "nested/file.txt",
                               "outer/inner/.git/HEAD", "outer/inner/f", "outer/f2", "d/.git/x", "d/sib.txt"})
           put_file(c, p, {"x\n"});
         put_file(c, "linked/.git", {"gitdir: /nowhere\n"});
         put_file(c, "linked/file.txt", {"x\n"});
       },
       {"d/sib.txt", "outer/f2"}},  // a ".git" beside tracked files makes no repository of their folder
      {"tracked files edited, deleted and made executable",
       [](const fs::path& c) {
         put_file(c, "a.txt", {"edited\n"});
         fs::remove(c / "b.txt");
         fs::permissions(c / "tool.sh", fs::perms(0644));
       },
       {}},
      {"the index changed in the copy",
       [&](const fs::path& c) {
         for (const char* p : {"staged.txt", "forced.log", "gone.txt"}) put_file(c, p, {"x\n"});
         in(c, gitc(c) + "add staged.txt gone.txt && " + gitc(c) + "add -f forced.log && " + gitc(c) +
                   "rm -q --cached a.txt && rm gone.txt");
       },
       {"forced.log", "gone.txt", "staged.txt"}},
      {"commits made in the copy",
       [&](const fs::path& c) {
         for (const char* p : {"committed.txt", "committed-edited.txt", "committed-removed.txt", "committed.log"})
           put_file(c, p, {"x\n"});
         in(c, gitc(c) + "add -f committed.txt committed-edited.txt committed-removed.txt committed.log && " +
                   gitc(c) + "commit -q -m copy");
         put_file(c, "committed-edited.txt", {"y\n"});
         fs::remove(c / "committed-removed.txt");
       },
       {"committed-edited.txt", "committed-removed.txt"}},
      {"links, special files, empty folders and a file become a folder",
       [](const fs::path& c) {
         fs::create_symlink("a.txt", c / "link");
         fs::create_symlink("d", c / "dlink");
         ASSERT_EQ(::mkfifo((c / "fifo").c_str(), 0644), 0);
         fs::create_directories(c / "empty/deeper");
         fs::remove(c / "run.sh");
         put_file(c, "run.sh/inner.txt", {"x\n"});
       },
       {"dlink", "link", "run.sh/inner.txt"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Lease lease = make_lease("w");
    prepare(lease);
    test.edit(copy_of(lease));
    auto by_git = new_paths(lease, StatusWalk::git);
    auto by_own = new_paths(lease, StatusWalk::own);
    ASSERT_TRUE(by_git) << by_git.error().to_string();
    ASSERT_TRUE(by_own) << by_own.error().to_string();
    EXPECT_EQ(*by_git, test.expected);
    EXPECT_EQ(*by_own, test.expected);
  }

  // A name that is not UTF-8 fails both alike.
  Lease lease = make_lease("w");
  prepare(lease);
  put_file(copy_of(lease), "bad\xff.txt", {"x\n"});
  auto by_git = new_paths(lease, StatusWalk::git);
  auto by_own = new_paths(lease, StatusWalk::own);
  ASSERT_FALSE(by_git);
  ASSERT_FALSE(by_own);
  EXPECT_EQ(by_own.error().to_string(), by_git.error().to_string());
}


namespace deep {

using namespace temporary_test;
using json = nlohmann::json;

// A repository whose branch "deep{N}" holds, besides main's files, the file leaf.txt N folders
// deep (n/n/.../n/leaf.txt) and a .gitignore that ignores *.log files.
class DeepCopyTest : public TemporaryCopyTest {
 protected:
  static constexpr int DEPTHS[] = {100, 150};

  void SetUp() override {
    repo_ = temp_.path() / "repo";
    make_small_repo(repo_);
    std::string stream;
    for (int depth : DEPTHS) {
      stream += "commit refs/heads/deep" + std::to_string(depth) +
                "\ncommitter T <t@example.com> 1700000000 +0000\ndata 5\ndeep\nfrom refs/heads/main^0\n"
                "M 100644 inline " + deepest(depth) + "/leaf.txt\ndata 5\nleaf\n"
                "M 100644 inline .gitignore\ndata 6\n*.log\n\n";
    }
    write_file(temp_.path() / "deep.stream", stream);
    sh(git(repo_) + "fast-import --quiet < " + quote(temp_.path() / "deep.stream"));
    open_engine(config_);
  }

  // The folder of leaf.txt, `depth` folders deep.
  static std::string deepest(int depth) {
    std::string path = "n";
    for (int i = 1; i < depth; ++i) path += "/n";
    return path;
  }

  json copy_of(const std::string& workspace) {
    return ok("workspace_temporary",
              {{"workspace", workspace}, {"expected_revision", head(workspace)}, {"purpose", "deep edit"}});
  }

  // Edits the copy at its deepest level: leaf.txt changed, a new file and an ignored one beside
  // it, and a.txt deleted at the top.
  void edit(const std::string& id, int depth, const std::string& text) {
    const fs::path tree = dir(id) / "tree";
    ASSERT_TRUE(fs::exists(tree / deepest(depth) / "leaf.txt"));
    write_file(tree / deepest(depth) / "leaf.txt", text);
    write_file(tree / deepest(depth) / "new.txt", "new " + text);
    write_file(tree / deepest(depth) / "skip.log", "ignored\n");
    fs::remove(tree / "a.txt");
  }

  // The recovery workspace holds exactly the edits made by `edit`.
  void expect_recovered(const std::string& recovery, int depth, const std::string& text) {
    auto workspace = engine_->load_workspace(recovery);
    ASSERT_TRUE(workspace) << recovery;
    auto revision = engine_->load_revision(workspace->head);
    ASSERT_TRUE(revision);
    std::map<std::string, std::string> changes;
    for (const auto& [path, entry] : revision->changes) changes[path] = entry ? entry->mode : "deleted";
    const std::string at = deepest(depth) + "/";
    EXPECT_EQ(changes, (std::map<std::string, std::string>{
                           {"a.txt", "deleted"}, {at + "leaf.txt", "100644"}, {at + "new.txt", "100644"}}));
    EXPECT_EQ(content(recovery, at + "leaf.txt"), text);
    EXPECT_EQ(content(recovery, at + "new.txt"), "new " + text);
  }
};

TEST_F(DeepCopyTest, ReleaseCapturesEditsAtTheDeepestLevel) {
  for (int depth : DEPTHS) {
    SCOPED_TRACE(depth);
    const std::string workspace = "deep" + std::to_string(depth);
    create(workspace, workspace);
    const std::string id = copy_of(workspace)["id"];
    edit(id, depth, "edited at the bottom\n");
    json answer = ok("temporary_release", {{"lease", id}});
    ASSERT_TRUE(answer["recovery_workspace"].is_string()) << answer.dump();
    expect_recovered(answer["recovery_workspace"], depth, "edited at the bottom\n");
    EXPECT_FALSE(fs::exists(dir(id)));
    EXPECT_EQ(count("lease/"), 0u);
  }
}

// Expired copies of a deep tree are released by the sweep, their edits saved, and the copies
// they held count no more against the limit.
TEST_F(DeepCopyTest, SweepReleasesExpiredDeepCopiesAndFreesTheLimit) {
  const int depth = DEPTHS[0];
  create("deep", "deep" + std::to_string(depth));
  create("w");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < engine_->config.max_temporary_copies; ++i) {
    ids.push_back(copy_of("deep")["id"]);
    edit(ids.back(), depth, "copy " + std::to_string(i) + "\n");
    Lease lease = load_lease(ids.back());
    lease.expires_at = unix_time_seconds() - 1;
    ASSERT_TRUE(store_lease(*engine_, lease));
  }
  ASSERT_TRUE(sweep_leases(*engine_));
  EXPECT_EQ(count("lease/"), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(fs::exists(dir(ids[i])));
    auto history = load_record<json>(*engine_->database, lease_history_key(ids[i]));
    ASSERT_TRUE(history) << history.error().to_string();
    EXPECT_EQ((*history)["released"], true);
    ASSERT_TRUE((*history)["recovery_workspace"].is_string());
    expect_recovered((*history)["recovery_workspace"], depth, "copy " + std::to_string(i) + "\n");
  }
  for (std::size_t i = 0; i < engine_->config.max_temporary_copies; ++i) EXPECT_EQ(copy_of("w")["state"], "ready") << i;
}

}  // namespace deep

}  // namespace
}  // namespace trelm
