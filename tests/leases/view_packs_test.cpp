// The Git directories of temporary copies share the packs written for their repository: each view
// links the stored packs, a later view writes a pack only for what is new, and a view's removal or
// damage to a stored pack costs no other view anything.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "git/git_store.hpp"
#include "git/temporary_view.hpp"
#include "temporary_fixture.hpp"

namespace trelm::temporary_test {
namespace {

namespace fs = std::filesystem;

class ViewPackTest : public TemporaryCopyTest {
 protected:
  // The pack files of a directory, by name, with their inode numbers.
  static std::map<std::string, ino_t> packs_in(const fs::path& directory) {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".pack")) continue;
      struct stat st {};
      EXPECT_EQ(::stat(it->path().c_str(), &st), 0);
      out[name] = st.st_ino;
    }
    return out;
  }
  std::map<std::string, ino_t> view_packs(const std::string& id) {
    return packs_in(dir(id) / "git" / "objects" / "pack");
  }
  std::map<std::string, ino_t> stored_packs() { return packs_in(view_pack_store(engine_->home, "r1")); }

  std::vector<git_oid> members() {
    auto ids = list_repository_objects(*engine_->database, "r1");
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<git_oid>();
  }

  // A view is a whole Git copy: strict fsck passes, every object the repository had when the
  // view was made (`had`, by default what it has now) is there and Git sees the exported files
  // as the index says.
  void expect_whole_view(const std::string& id, std::optional<std::vector<git_oid>> had = std::nullopt) {
    const fs::path tree = dir(id) / "tree";
    EXPECT_EQ(run(git(tree) + "fsck --strict --no-progress 2>&1").status, 0) << id;
    if (!had) had = members();
    ASSERT_FALSE(had->empty());
    std::string missing;
    for (const git_oid& member : *had)
      if (run(git(tree) + "cat-file -e " + oid_hex(member)).status != 0) missing += oid_hex(member) + " ";
    EXPECT_EQ(missing, "") << id;
    EXPECT_EQ(git_out(tree, "diff"), "") << id;
  }

  // A new commit in the registered repository, fetched; answers its id.
  std::string fetch_new_commit(const std::string& file, const std::string& content) {
    write_file(repo_ / file, content);
    sh(git(repo_) + "add -A && " + git(repo_) + "commit -q -m " + quote("add " + file));
    ok("repo_fetch", {{"repo", "r1"}});
    return git_out(repo_, "rev-parse HEAD");
  }

  json lease_of(const std::string& workspace) {
    auto w = engine_->load_workspace(workspace);
    EXPECT_TRUE(w);
    return ok("workspace_temporary",
              {{"workspace", workspace}, {"expected_revision", w ? w->head : ""}, {"purpose", "tests"}});
  }
};

TEST_F(ViewPackTest, TwoLeasesShareTheWrittenPackAndBothAreWholeCopies) {
  open();
  const std::string first = lease()["id"];
  const std::string second = lease()["id"];
  const auto stored = stored_packs();
  ASSERT_EQ(stored.size(), 1u);
  // The same file, not a copy of it: one inode in the store and in both views.
  EXPECT_EQ(view_packs(first), stored);
  EXPECT_EQ(view_packs(second), stored);
  expect_whole_view(first);
  expect_whole_view(second);
  EXPECT_EQ(git_out(dir(second) / "tree", "diff --cached --name-status HEAD"),
            "M\ta.txt\nD\tb.txt\nA\tnew.txt\nM\trun.sh");

  // Releasing one copy leaves the other whole, and the stored pack serves the next copy.
  ok("temporary_release", {{"lease", first}, {"discard_changes", true}});
  EXPECT_FALSE(fs::exists(dir(first)));
  EXPECT_EQ(view_packs(second), stored);
  expect_whole_view(second);
  const std::string third = lease()["id"];
  EXPECT_EQ(stored_packs(), stored);
  EXPECT_EQ(view_packs(third), stored);
  expect_whole_view(third);
}

TEST_F(ViewPackTest, ACommitFetchedBetweenTwoLeasesIsInTheSecondOnly) {
  open();
  const std::string first = lease()["id"];
  const auto before = stored_packs();
  ASSERT_EQ(before.size(), 1u);
  const std::vector<git_oid> had = members();
  const std::string commit = fetch_new_commit("fetched.txt", "fetched content\n");
  create("later", commit);
  const std::string second = lease_of("later")["id"];

  // The second view links the first pack and one more holding only the new objects.
  const auto after = stored_packs();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(view_packs(second), after);
  for (const auto& [name, inode] : before) EXPECT_EQ(after.at(name), inode);
  const fs::path tree = dir(second) / "tree";
  EXPECT_EQ(git_out(tree, "rev-parse HEAD"), commit);
  EXPECT_EQ(git_out(tree, "show HEAD:fetched.txt"), "fetched content");
  EXPECT_EQ(git_out(tree, "count-objects -v | grep in-pack"),
            "in-pack: " + std::to_string(list_repository_objects(*engine_->database, "r1")->size()));
  expect_whole_view(second);
  // The earlier copy is as it was.
  EXPECT_EQ(view_packs(first), before);
  expect_whole_view(first, had);
  EXPECT_NE(run(git(dir(first) / "tree") + "cat-file -e " + commit).status, 0);
}

TEST_F(ViewPackTest, ADamagedStoredPackIsWrittenAgainInsteadOfLinked) {
  open();
  const std::string first = lease()["id"];
  const auto stored = stored_packs();
  ASSERT_EQ(stored.size(), 1u);
  ok("temporary_release", {{"lease", first}, {"discard_changes", true}});
  const fs::path pack = view_pack_store(engine_->home, "r1") / stored.begin()->first;
  fs::resize_file(pack, fs::file_size(pack) - 1);  // its checksum trailer is cut short

  const std::string second = lease()["id"];
  const auto now = stored_packs();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.begin()->first, stored.begin()->first);  // the same bytes, so the same name
  EXPECT_EQ(fs::file_size(pack), fs::file_size(dir(second) / "git" / "objects" / "pack" / now.begin()->first));
  EXPECT_EQ(view_packs(second), now);
  expect_whole_view(second);
}

// After many fetches the store holds a bounded number of packs: one pack of every member replaces
// them, and copies made before keep theirs.
TEST_F(ViewPackTest, ManyFetchesAreFoldedIntoOneStoredPack) {
  open();
  const std::string kept = lease()["id"];
  const auto kept_packs = view_packs(kept);
  const std::vector<git_oid> had = members();
  std::string last;
  for (int i = 0; i < 8; ++i) {
    const std::string commit = fetch_new_commit("f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    ok("workspace_create", {{"repo", "r1"}, {"workspace", "at" + std::to_string(i)}, {"reference", commit}});
    const std::string id = lease_of("at" + std::to_string(i))["id"];
    expect_whole_view(id);
    EXPECT_LE(stored_packs().size(), 8u);
    if (!last.empty()) ok("temporary_release", {{"lease", last}, {"discard_changes", true}});
    last = id;
  }
  EXPECT_EQ(stored_packs().size(), 1u);
  EXPECT_EQ(view_packs(kept), kept_packs);
  expect_whole_view(kept, had);
  const std::string fresh = lease_of("at7")["id"];
  EXPECT_EQ(view_packs(fresh), stored_packs());
  expect_whole_view(fresh);
}

// The object ids of a copy's Git directory, packed or loose.
std::set<std::string> objects_of(const fs::path& tree) {
  std::set<std::string> out;
  std::istringstream lines(git_out(tree, "cat-file --batch-all-objects --batch-check='%(objectname)'"));
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

template <typename Set>
std::string missing_from(const Set& wanted, const Set& have) {
  std::string missing;
  for (const auto& item : wanted)
    if (!have.contains(item)) missing += (missing.empty() ? "" : " ") + item;
  return missing;
}

// Writes `path` again as a new file of the same size whose bytes differ in the middle.
void replace_with_other_bytes(const fs::path& path) {
  std::string bytes = slurp(path);
  ASSERT_GT(bytes.size(), 64u);
  bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  fs::remove(path);
  write_file(path, bytes);
}

// Whatever happens between two preparations of one copy, in the repository or in the copy's Git
// directory, the copy prepared again is a whole Git copy of the same head as a fresh one: strict
// fsck passes, it holds every object and every stored pack a fresh copy holds, and Git sees the
// same index, HEAD, references and changes. Each copy is prepared twice before the change, so
// that what the first preparation recorded about its objects is in use.
TEST_F(ViewPackTest, EveryChangeBetweenTwoPreparationsIsSeenByTheNext) {
  config_.max_temporary_copies = 64;  // a case that fails keeps its copy
  open();
  // A member that no commit reaches, so that taking it away leaves a valid repository.
  const std::string spare_bytes = "a spare member\n";
  git_oid spare;
  ASSERT_EQ(git_odb_hash(&spare, spare_bytes.data(), spare_bytes.size(), GIT_OBJECT_BLOB), 0);
  ASSERT_TRUE(write_git_object(*engine_->database, "r1", spare, GIT_OBJECT_BLOB,
                               std::span(reinterpret_cast<const std::uint8_t*>(spare_bytes.data()), spare_bytes.size()),
                               3));
  const std::string first_commit = git_out(repo_, "rev-parse HEAD~1");
  const fs::path outside = temp_.path() / "outside";
  write_file(outside, "outside the lease\n");
  const auto in_view = [](const fs::path& git_dir, const std::string& args) {
    sh("git --git-dir=" + quote(git_dir.string()) + " " + args);
  };
  const auto pack_files = [](const fs::path& git_dir, const std::string& extension) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(git_dir / "objects" / "pack"))
      if (entry.path().extension() == extension) out.push_back(entry.path());
    EXPECT_FALSE(out.empty());
    return out;
  };

  struct Case {
    const char* name;
    std::function<void(const fs::path& git_dir)> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}},
      {"a commit fetched into the repository",
       [&](const fs::path&) { fetch_new_commit("fetched.txt", "fetched content\n"); }},
      {"a commit stored from the workspace",
       [&](const fs::path&) {
         ok("workspace_commit", {{"workspace", "w"}, {"expected_revision", head()}, {"message", "stored"}});
       }},
      {"a membership taken away",
       [&](const fs::path&) {
         auto txn = engine_->database->begin_write();
         ASSERT_TRUE(txn);
         {
           auto members = txn->open_table(GIT_MEMBERS_TABLE);
           ASSERT_TRUE(members);
           auto removed = members->remove(member_key("r1", spare));
           ASSERT_TRUE(removed && removed->has_value());
         }
         ASSERT_TRUE(txn->commit());
       }},
      {"the pack links removed",
       [&](const fs::path& g) {
         for (const char* extension : {".pack", ".idx"})
           for (const fs::path& file : pack_files(g, extension)) fs::remove(file);
       }},
      {"the pack's index removed",
       [&](const fs::path& g) {
         for (const fs::path& file : pack_files(g, ".idx")) fs::remove(file);
       }},
      {"the pack replaced by other bytes of the same size",
       [&](const fs::path& g) {
         for (const fs::path& file : pack_files(g, ".pack")) replace_with_other_bytes(file);
       }},
      {"the pack's index replaced by other bytes of the same size",
       [&](const fs::path& g) {
         for (const fs::path& file : pack_files(g, ".idx")) replace_with_other_bytes(file);
       }},
      {"repacked and pruned", [&](const fs::path& g) { in_view(g, "repack -q -a -d && git --git-dir=" + quote(g.string()) + " prune"); }},
      {"loose objects deleted",
       [&](const fs::path& g) {
         for (const auto& entry : fs::directory_iterator(g / "objects"))
           if (entry.path().filename().string().size() == 2) fs::remove_all(entry.path());
       }},
      {"the index deleted", [&](const fs::path& g) { fs::remove(g / "index"); }},
      {"the index damaged", [&](const fs::path& g) { replace_with_other_bytes(g / "index"); }},
      {"a reference moved", [&](const fs::path& g) { in_view(g, "update-ref refs/tags/v1 HEAD"); }},
      {"a reference deleted", [&](const fs::path& g) { in_view(g, "tag -d v1 >/dev/null"); }},
      {"a reference added", [&](const fs::path& g) { in_view(g, "update-ref refs/heads/extra " + first_commit); }},
      {"the references packed and one moved",
       [&](const fs::path& g) { in_view(g, "pack-refs --all && git --git-dir=" + quote(g.string()) + " update-ref refs/tags/v1 HEAD"); }},
      {"a loose reference emptied over its packed one",
       [&](const fs::path& g) {
         in_view(g, "pack-refs --all");
         write_file(g / "refs" / "heads" / "main", "");
       }},
      {"a loose reference emptied", [&](const fs::path& g) { write_file(g / "refs" / "heads" / "main", ""); }},
      {"HEAD moved", [&](const fs::path& g) { in_view(g, "update-ref --no-deref HEAD " + first_commit); }},
      {"HEAD made a branch", [&](const fs::path& g) { in_view(g, "symbolic-ref HEAD refs/heads/extra"); }},
      // The lease directory beside the Git directory is in reach of the copy's tools too.
      {"the objects record made a directory",
       [&](const fs::path& g) {
         const fs::path record = g.parent_path() / "view-objects";
         fs::remove(record);
         write_file(record / "inside", "a file in it\n");
       }},
      {"the objects record made a link to a file outside the lease",
       [&](const fs::path& g) {
         const fs::path record = g.parent_path() / "view-objects";
         fs::remove(record);
         fs::create_symlink(outside, record);
       }},
  };

  // One case; a failed step ends that case only.
  const auto check = [&](const Case& c) {
    Lease copy = load_lease(lease()["id"]);
    ASSERT_EQ(prepare_again(copy), "");
    ASSERT_TRUE(fs::is_regular_file(lease_view_objects_path(*engine_, copy.id)));
    const fs::path git_dir = dir(copy.id) / "git";
    c.change(git_dir);
    ASSERT_EQ(prepare_again(copy), "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lease_view_objects_path(*engine_, copy.id))));

    const std::string fresh = lease()["id"];
    const fs::path tree = dir(copy.id) / "tree";
    const fs::path fresh_tree = dir(fresh) / "tree";
    EXPECT_EQ(run(git(tree) + "fsck --strict --no-progress 2>&1").status, 0);
    EXPECT_EQ(git_state_of(tree), git_state_of(fresh_tree));
    EXPECT_EQ(missing_from(objects_of(fresh_tree), objects_of(tree)), "");
    std::set<std::string> packs, fresh_packs;
    for (const auto& [name, inode] : view_packs(copy.id)) packs.insert(name);
    for (const auto& [name, inode] : view_packs(fresh)) fresh_packs.insert(name);
    EXPECT_EQ(missing_from(fresh_packs, packs), "");
    EXPECT_TRUE(release_lease(*engine_, copy, true));
    ok("temporary_release", {{"lease", fresh}, {"discard_changes", true}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
  EXPECT_EQ(slurp(outside), "outside the lease\n");
}

// With nothing changed, preparing a copy again takes nothing from the pack store: it succeeds
// while the store cannot be reached at all, where the whole way, taken once the record of the
// view's objects is gone, fails.
TEST_F(ViewPackTest, APreparationWithNothingChangedLeavesThePackStoreAlone) {
  open();
  Lease copy = load_lease(lease()["id"]);
  const fs::path store = view_pack_store(engine_->home, "r1");
  const fs::path aside = store.string() + ".aside";
  fs::rename(store, aside);
  write_file(store, "not a directory\n");

  EXPECT_EQ(prepare_again(copy), "");
  expect_whole_view(copy.id);
  ASSERT_TRUE(fs::remove(lease_view_objects_path(*engine_, copy.id)));
  EXPECT_NE(prepare_again(copy), "");

  fs::remove(store);
  fs::rename(aside, store);
  EXPECT_EQ(prepare_again(copy), "");
  expect_whole_view(copy.id);
}

}  // namespace
}  // namespace trelm::temporary_test
