#include "git/git_trees.hpp"

#include <pthread.h>

#include <sstream>

#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "imported_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

struct TreesTest : ImportedRepoTest {
  RepositoryPtr database_repo(const std::string& id) { return std::move(*open_database_repository(db, id, 3)); }
};

// The entries git lists for a commit, in the virtual tree's form (a gitlink's size is 0).
std::vector<std::pair<std::string, Entry>> ls_tree(const std::filesystem::path& repo, const std::string& commit) {
  std::string out = sh(git(repo) + "-c core.quotePath=false ls-tree -r -l -z " + commit);
  std::vector<std::pair<std::string, Entry>> entries;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\0', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::size_t tab = line.find('\t');
    std::istringstream meta(line.substr(0, tab));
    std::string mode, type, oid, size;
    meta >> mode >> type >> oid >> size;
    entries.emplace_back(line.substr(tab + 1), Entry{"git", oid, mode, size == "-" ? 0 : std::stoull(size)});
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return entries;
}

TEST_F(TreesTest, EveryCommitOfTheBenchRepositoryConvertsBothWays) {
  std::filesystem::path repo = small_bench_repo();
  Repository record = import(repo, "bench");
  RepositoryPtr writable = database_repo("bench");
  std::istringstream commits(sh(git(repo) + "rev-list --all"));
  int checked = 0;
  bool saw_links = false;
  for (std::string c; std::getline(commits, c); ++checked) {
    auto tree = commit_to_virtual_tree(db, record, c);
    ASSERT_TRUE(tree) << c << ": " << failure(tree);
    std::vector<std::pair<std::string, Entry>> got(tree->begin(), tree->end());
    ASSERT_EQ(got, ls_tree(repo, c)) << c;
    for (auto& [p, e] : got) saw_links |= e.mode == "160000" || e.mode == "120000";
    auto written = virtual_tree_to_git_tree(writable.get(), *tree);
    ASSERT_TRUE(written) << failure(written);
    EXPECT_EQ(oid_hex(*written), sh(git(repo) + "rev-parse " + c + "^{tree}").substr(0, 40)) << c;
  }
  EXPECT_GT(checked, 100);
  EXPECT_TRUE(saw_links);
}

// Trees that cannot come back unchanged, since a virtual tree holds no directories of its own and
// only normalised modes: an empty subtree and a mode such as 100664.
TEST_F(TreesTest, TreesThatCannotRoundTrip) {
  std::filesystem::path repo = dir.path() / "odd";
  sh(git(dir.path()) + "init -q odd");
  std::string blob = sh("printf 'x' | " + git(repo) + "hash-object -w --stdin").substr(0, 40);
  std::string empty = sh(git(repo) + "mktree </dev/null").substr(0, 40);
  std::string with_empty_dir =
      sh("printf '100644 blob " + blob + "\\tf\\n040000 tree " + empty + "\\tempty\\n' | " + git(repo) + "mktree")
          .substr(0, 40);
  std::string with_664 = sh("printf '100664 blob " + blob + "\\tf\\n' | " + git(repo) + "mktree --missing").substr(0, 40);
  std::string c1 = sh(git(repo) + "commit-tree " + with_empty_dir + " -m a").substr(0, 40);
  std::string c2 = sh(git(repo) + "commit-tree " + with_664 + " -m b").substr(0, 40);
  sh(git(repo) + "update-ref refs/heads/a " + c1 + " && " + git(repo) + "update-ref refs/heads/b " + c2);
  Repository record = import(repo, "odd");
  RepositoryPtr writable = database_repo("odd");
  for (const auto& [commit, tree] : {std::pair{c1, with_empty_dir}, std::pair{c2, with_664}}) {
    auto vt = commit_to_virtual_tree(db, record, commit);
    ASSERT_TRUE(vt) << failure(vt);
    ASSERT_EQ(vt->size(), 1u);
    EXPECT_EQ(vt->get("f")->mode, "100644");
    auto written = virtual_tree_to_git_tree(writable.get(), *vt);
    ASSERT_TRUE(written);
    EXPECT_NE(oid_hex(*written), tree);
  }
}

// Builds a tree in the database repository with the given (name, id, mode) entries.
git_oid make_tree(git_repository* repo, const std::vector<std::tuple<std::string, git_oid, git_filemode_t>>& entries) {
  git_treebuilder* raw = nullptr;
  EXPECT_EQ(git_treebuilder_new(&raw, repo, nullptr), 0);
  TreeBuilderPtr tb(raw);
  for (auto& [name, id, mode] : entries) EXPECT_EQ(git_treebuilder_insert(nullptr, tb.get(), name.c_str(), &id, mode), 0) << name;
  git_oid out;
  EXPECT_EQ(git_treebuilder_write(&out, tb.get()), 0);
  return out;
}

TEST_F(TreesTest, RefusedNamesAndNoPartialTree) {
  Repository record;
  record.id = "r";
  record.stored = true;
  RepositoryPtr repo = database_repo("r");
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo.get(), "x", 1), 0);
  git_signature* sig = nullptr;
  ASSERT_EQ(git_signature_new(&sig, "t", "t@t", 1, 0), 0);
  auto commit_of = [&](const git_oid& tree_id) {
    git_tree* t = nullptr;
    EXPECT_EQ(git_tree_lookup(&t, repo.get(), &tree_id), 0);
    TreePtr tree(t);
    git_oid c;
    EXPECT_EQ(git_commit_create(&c, repo.get(), nullptr, sig, sig, nullptr, "m", tree.get(), 0, nullptr), 0);
    return oid_hex(c);
  };
  git_oid good = make_tree(repo.get(), {{"ok", blob, GIT_FILEMODE_BLOB}});
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"bad\xff", "non-UTF8 Git paths are unsupported"},
                                         {".trelm-x", "unsafe path component"},
                                         {"a\x01", "control characters in path"}}) {
    // The bad name sits below a good sibling, so a partial result would hold "a/ok".
    git_oid sub = make_tree(repo.get(), {{c.name, blob, GIT_FILEMODE_BLOB}, {"ok", blob, GIT_FILEMODE_BLOB}});
    git_oid root = make_tree(repo.get(), {{"a", good, GIT_FILEMODE_TREE}, {"z", sub, GIT_FILEMODE_TREE}});
    auto vt = commit_to_virtual_tree(db, record, commit_of(root));
    EXPECT_EQ(failure(vt), c.error) << c.name;
  }
  git_signature_free(sig);
  Repository not_stored = record;
  not_stored.stored = false;
  EXPECT_EQ(failure(commit_to_virtual_tree(db, not_stored, oid_hex(blob))), "repository has not been imported into kelb");
}

TEST_F(TreesTest, WritingRefusals) {
  RepositoryPtr repo = database_repo("r");
  git_oid blob;
  ASSERT_EQ(git_blob_create_from_buffer(&blob, repo.get(), "x", 1), 0);
  Entry e{"git", oid_hex(blob), "100644", 1};
  struct Case {
    std::vector<std::pair<std::string, Entry>> entries;
    std::string error;
  };
  Entry blob_entry{"blob", std::string(64, 'a'), "100644", 1};
  Entry bad_mode = e;
  bad_mode.mode = "10x644";
  std::vector<Case> cases = {
      {{{"a", e}, {"a/b", e}}, "file/directory conflict"},
      {{{"a/b", e}, {"a", e}}, "file/directory conflict"},
      {{{"a", e}, {"a/b/c", e}}, "file/directory conflict"},
      {{{"x", blob_entry}}, "unconverted virtual blob"},
      {{{"x", bad_mode}}, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    VirtualTree vt;
    for (auto& [p, entry] : c.entries) vt.insert(p, entry);
    EXPECT_EQ(failure(virtual_tree_to_git_tree(repo.get(), vt)), c.error);
  }
  // Both insertion orders, straight through insert_tree_path.
  DirectoryNode root;
  ASSERT_TRUE(insert_tree_path(root, {"a", "b"}, e));
  EXPECT_EQ(failure(insert_tree_path(root, {"a"}, e)), "file/directory conflict");
  DirectoryNode other;
  ASSERT_TRUE(insert_tree_path(other, {"a"}, e));
  EXPECT_EQ(failure(insert_tree_path(other, {"a", "b"}, e)), "file/directory conflict");
  // An empty tree writes git's empty tree.
  auto empty = virtual_tree_to_git_tree(repo.get(), VirtualTree());
  ASSERT_TRUE(empty);
  EXPECT_EQ(oid_hex(*empty), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(TreesTest, LoadRepositoryBlob) {
  make_hand_repo(dir.path() / "hand");
  import(dir.path() / "hand", "hand");
  std::filesystem::path repo = dir.path() / "hand";
  std::string blob = sh(git(repo) + "rev-parse HEAD:a.txt").substr(0, 40);
  std::string tree = sh(git(repo) + "rev-parse HEAD^{tree}").substr(0, 40);
  std::string content = "hello again\n";
  EXPECT_EQ(*load_repository_blob(*db, "hand", blob, content.size()), content);
  EXPECT_EQ(failure(load_repository_blob(*db, "hand", blob, content.size() - 1)), "not a blob or exceeds max_file_bytes");
  EXPECT_EQ(failure(load_repository_blob(*db, "hand", tree, 1 << 20)), "not a blob or exceeds max_file_bytes");
  EXPECT_EQ(failure(load_repository_blob(*db, "other", blob, 1 << 20)), "Git object does not belong to repository");
  EXPECT_FALSE(load_repository_blob(*db, "hand", "xyz", 1 << 20));
  // Through one snapshot kept for every read: the same answers.
  auto snapshot = GitReadSnapshot::begin(*db);
  ASSERT_TRUE(snapshot) << failure(snapshot);
  const GitReadSnapshot& shared = **snapshot;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(*load_repository_blob(shared, "hand", blob, content.size()), content);
    EXPECT_EQ(failure(load_repository_blob(shared, "hand", blob, content.size() - 1)),
              "not a blob or exceeds max_file_bytes");
    EXPECT_EQ(failure(load_repository_blob(shared, "hand", tree, 1 << 20)), "not a blob or exceeds max_file_bytes");
    EXPECT_EQ(failure(load_repository_blob(shared, "other", blob, 1 << 20)), "Git object does not belong to repository");
    EXPECT_FALSE(load_repository_blob(shared, "hand", "xyz", 1 << 20));
  }
}

TEST_F(TreesTest, ChangedWorktreePaths) {
  make_hand_repo(dir.path() / "hand");
  std::filesystem::path repo = dir.path() / "hand";
  write_file(repo / "a.txt", "changed\n");
  std::filesystem::remove(repo / "empty");
  std::filesystem::rename(repo / "d/e/f.txt", repo / "d/e/g.txt");
  write_file(repo / "untracked.txt", "new\n");
  git_repository* raw = nullptr;
  ASSERT_EQ(git_repository_open(&raw, repo.c_str()), 0);
  RepositoryPtr r(raw);
  auto paths = changed_worktree_paths(r.get());
  ASSERT_TRUE(paths) << failure(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"a.txt", "d/e/f.txt", "empty"}));
}

// A tree 15,000 levels deep converts both ways on a thread with a 256 KiB stack: written into a
// scratch repository on disk (one commit per object through the database would only be slow),
// imported, converted back from the database, and the node tree destroyed, all on that thread.
TEST_F(TreesTest, DeepTreeOnSmallStack) {
  std::filesystem::path scratch = dir.path() / "deep.git";
  sh(git(dir.path()) + "init -q --bare deep.git");
  std::string path;
  for (int i = 0; i < 14999; ++i) path += "d/";
  path += "f";
  ASSERT_EQ(std::count(path.begin(), path.end(), '/'), 14999);
  struct Work {
    TreesTest* self;
    std::filesystem::path scratch;
    std::string path;
    std::string error;
    std::size_t size = 0;
  } work{this, scratch, path, "", 0};
  auto body = [](void* p) -> void* {
    auto& w = *static_cast<Work*>(p);
    auto step = [&]() -> Status {
      git_repository* raw = nullptr;
      if (int rc = git_repository_open(&raw, w.scratch.c_str()); rc < 0) return git_fail(rc);
      RepositoryPtr repo(raw);
      git_oid blob;
      if (int rc = git_blob_create_from_buffer(&blob, repo.get(), "leaf", 4); rc < 0) return git_fail(rc);
      VirtualTree vt;
      vt.insert(w.path, Entry{"git", oid_hex(blob), "100644", 4});
      git_oid root = TRELM_TRY(virtual_tree_to_git_tree(repo.get(), vt));
      git_tree* t = nullptr;
      if (int rc = git_tree_lookup(&t, repo.get(), &root); rc < 0) return git_fail(rc);
      TreePtr tree(t);
      git_signature* sig = nullptr;
      git_signature_new(&sig, "t", "t@t", 1, 0);
      git_oid c;
      int rc = git_commit_create(&c, repo.get(), "refs/heads/main", sig, sig, nullptr, "deep", tree.get(), 0, nullptr);
      git_signature_free(sig);
      if (rc < 0) return git_fail(rc);
      Repository record;
      record.id = "deep";
      TRELM_TRY_VOID(import_repository(*w.self->db, repo.get(), record, 3, 600));
      VirtualTree back = TRELM_TRY(commit_to_virtual_tree(w.self->db, record, oid_hex(c)));
      w.size = back.size();
      if (!(back == vt)) return fail("round trip differs");
      return {};
    };
    if (auto st = step(); !st) w.error = st.error().to_string();
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(work.error, "");
  EXPECT_EQ(work.size, 1u);
  // git agrees on the one file's path.
  EXPECT_EQ(sh(git(scratch) + "ls-tree -r --name-only main | wc -c"), std::to_string(path.size() + 1) + "\n");
}

}  // namespace
}  // namespace trelm
