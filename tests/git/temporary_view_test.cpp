#include "git/temporary_view.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <vector>
#include <string>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/git_store.hpp"
#include "git/git_trees.hpp"
#include "git/registration.hpp"
#include "git_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;
namespace fs = std::filesystem;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct TemporaryViewTest : ::testing::Test {
  TempDir dir;
  Engine engine;
  Repository repository;
  std::string base;
  fs::path source;
  fs::path git_dir;
  fs::path work;

  void SetUp() override {
    ensure_libgit2();
    engine.database = make_database(dir.path() / "workspaces.kelb");
    ASSERT_TRUE(engine.database);
    ASSERT_TRUE(create_git_tables(*engine.database));
    ASSERT_TRUE(store_record_bytes(*engine.database, "q", "0"));
    source = dir.path() / "src";
    fs::create_directories(source);
    std::string g = git(source);
    sh(g + "init -q .");
    write_file(source / "a.txt", "alpha\n");
    write_file(source / "d/f.txt", "deep\n");
    write_file(source / "keep.txt", "keep\n");
    write_file(source / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(source / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    sh(g + "add -A && " + g + "commit -q -m first && " + g + "tag v1 && " + g + "branch side");
    base = trimmed(sh(g + "rev-parse HEAD"));
    auto record = import_local_repository(engine.database, (dir.path() / "home").string(), 3, 600, "repo",
                                          source.string());
    ASSERT_TRUE(record) << failure(record);
    repository = *record;
    ASSERT_TRUE(store_new_repository(*engine.database, repository));
    git_dir = dir.path() / "lease" / "git";
    work = dir.path() / "lease" / "tree";
  }

  // The base commit's files.
  VirtualTree base_tree() {
    auto tree = commit_to_virtual_tree(engine.database, repository, base);
    EXPECT_TRUE(tree) << failure(tree);
    return tree ? *tree : VirtualTree();
  }

  // Adds a file made through the engine's blob path, its blob stored as the workspace would.
  void put(VirtualTree& tree, const std::string& path, const std::string& content, const std::string& mode) {
    auto blob = engine.make_blob_entry(content, mode);
    ASSERT_TRUE(blob) << failure(blob);
    ASSERT_TRUE(store_record_bytes(*engine.database, "b/" + blob->entry.oid, blob->compressed));
    tree.insert(path, blob->entry);
  }

  // Lays out the work tree as the export would: every file of the tree with its bytes and mode.
  void export_tree(const VirtualTree& tree) {
    fs::remove_all(work);
    fs::create_directories(work);
    GitReaderContext git;
    for (const auto& [path, entry] : tree) {
      std::string content;
      if (entry.source == "git") {
        auto c = load_repository_blob(*engine.database, repository.id, entry.oid, 1 << 20);
        ASSERT_TRUE(c) << failure(c);
        content = *c;
      } else {
        auto c = engine.read_entry_content(repository.id, entry, git);
        ASSERT_TRUE(c) << failure(c);
        content = *c;
      }
      write_file(work / path, content);
      if (entry.mode == "100755") fs::permissions(work / path, fs::perms::owner_exec, fs::perm_options::add);
    }
  }

  Result<RepositoryPtr> materialize(const VirtualTree& tree) {
    GitReaderContext git;
    return materialize_temporary_view(*engine.database, repository, git_dir, work, base, tree,
                                      engine_content_reader(engine, repository, git));
  }

  std::string expected_refs() {
    std::string out;
    for (const auto& [name, id] : repository.refs)
      if (name != "HEAD") out += id + " " + name + "\n";
    return out;
  }
};

TEST_F(TemporaryViewTest, WorkspaceWithEditsLooksUnchangedToGit) {
  VirtualTree tree = base_tree();
  put(tree, "a.txt", "alpha edited\n", "100644");
  put(tree, "new.txt", "brand new\n", "100644");
  put(tree, "tool.sh", "#!/bin/sh\nexit 0\n", "100755");
  tree.remove("d/f.txt");
  export_tree(tree);
  auto view = materialize(tree);
  ASSERT_TRUE(view) << failure(view);
  view->reset();

  std::string g = git(work);
  EXPECT_EQ(sh(g + "diff --name-status"), "");
  EXPECT_EQ(sh(g + "ls-files --others"), "");
  EXPECT_EQ(trimmed(sh(g + "rev-parse HEAD")), base);
  EXPECT_EQ(run(g + "symbolic-ref -q HEAD").status, 1);  // detached although main is at base
  EXPECT_EQ(sh(g + "for-each-ref --format='%(objectname) %(refname)'"), expected_refs());
  EXPECT_TRUE(repository.refs.contains("refs/heads/main"));
  EXPECT_EQ(sh(g + "diff --cached --name-status HEAD"), "M\ta.txt\nD\td/f.txt\nA\tnew.txt\nA\ttool.sh\n");
  EXPECT_EQ(sh(g + "ls-files -s tool.sh").substr(0, 6), "100755");
  EXPECT_EQ(sh(g + "fsck --strict --no-progress"), "");

  std::string git_form = libgit2_path(git_dir.string());
  const std::pair<std::string, std::string> settings[] = {
      {"core.bare", "false"},
      {"core.autocrlf", "false"},
      {"core.symlinks", "false"},
      {"core.logAllRefUpdates", "false"},
      {"gc.auto", "0"},
      {"core.filemode", "false"},
      {"core.worktree", libgit2_path(work.string())},
      {"core.hooksPath", git_form + "/disabled-hooks"},
  };
  for (const auto& [key, value] : settings) EXPECT_EQ(trimmed(sh(g + "config --get " + key)), value) << key;
  EXPECT_TRUE(fs::is_directory(git_dir / "disabled-hooks"));
  EXPECT_TRUE(fs::is_empty(git_dir / "disabled-hooks"));
  EXPECT_EQ(sh("cat " + quote(work / ".git")), "gitdir: " + git_form + "\n");

  // An edit on disk shows as a change; the edited file is otherwise unchanged.
  write_file(work / "keep.txt", "changed\n");
  EXPECT_EQ(sh(g + "diff --name-only"), "keep.txt\n");
}

TEST_F(TemporaryViewTest, RevisionWithoutEditsHasTheBaseTree) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  auto view = materialize(tree);
  ASSERT_TRUE(view) << failure(view);
  std::string g = git(work);
  EXPECT_EQ(sh(g + "write-tree"), sh(g + "rev-parse HEAD^{tree}"));
  EXPECT_EQ(sh(g + "status --porcelain --untracked-files=all"), "");
}

TEST_F(TemporaryViewTest, NoHookRunsOnCommit) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  ASSERT_TRUE(materialize(tree));
  fs::path marker = dir.path() / "hook-ran";
  std::string hook = "#!/bin/sh\ntouch " + quote(marker) + "\n";
  // A hook where Git looks by default, and one in the source repository: neither may run.
  for (fs::path p : {git_dir / "hooks" / "pre-commit", git_dir / "hooks" / "post-commit",
                     source / ".git" / "hooks" / "pre-commit"}) {
    write_file(p, hook);
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string g = git(work);
  write_file(work / "a.txt", "commit me\n");
  sh(g + "commit -q -am edit");
  EXPECT_FALSE(fs::exists(marker));
  // The planted hook does run where hooks are enabled, so the check above can fail.
  sh(git(source) + "commit -q --allow-empty -m probe");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(TemporaryViewTest, RepreparationForcesRefsAndDropsStaleOnes) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  ASSERT_TRUE(materialize(tree));
  std::string g = git(work);
  sh(g + "update-ref refs/heads/stale HEAD");
  write_file(work / "a.txt", "moved\n");
  sh(g + "commit -q -am moved");
  sh(g + "update-ref refs/heads/side HEAD");  // a registered ref moved in the view
  export_tree(tree);
  ASSERT_TRUE(materialize(tree));
  EXPECT_EQ(sh(g + "for-each-ref --format='%(objectname) %(refname)'"), expected_refs());
  EXPECT_EQ(trimmed(sh(g + "rev-parse HEAD")), base);
  EXPECT_EQ(sh(g + "status --porcelain --untracked-files=all"), "");
  EXPECT_EQ(run(g + "fsck --strict --no-progress").status, 0);
}


// What a failed run leaves: the Git directory as far as it got, the work tree untouched and no
// ".git" file pointing at an unfinished view.
void expect_partial_view_kept(const fs::path& git_dir, const fs::path& work, const std::string& work_files) {
  EXPECT_TRUE(fs::is_directory(git_dir / "disabled-hooks"));
  EXPECT_EQ(trimmed(sh("git --git-dir " + quote(git_dir) + " config --get core.worktree")), libgit2_path(work.string()));
  EXPECT_FALSE(fs::exists(work / ".git"));
  EXPECT_EQ(sh("cd " + quote(work) + " && find . -type f | sort | xargs sha1sum"), work_files);
}

TEST_F(TemporaryViewTest, DamagedStoredObjectStopsTheRoutine) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  const std::string work_files = sh("cd " + quote(work) + " && find . -type f | sort | xargs sha1sum");
  // The record of keep.txt's blob now holds other bytes under the same id.
  const Entry* keep = tree.get("keep.txt");
  ASSERT_NE(keep, nullptr);
  const std::string other = "not the stored content\n";
  auto record = GitObjectRecord::encode(GIT_OBJECT_BLOB, std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()), 3);
  ASSERT_TRUE(record);
  {
    auto txn = engine.database->begin_write();
    ASSERT_TRUE(txn);
    {
      auto objects = txn->open_table(GIT_OBJECTS_TABLE);
      ASSERT_TRUE(objects);
      ASSERT_TRUE(objects->insert(keep->oid, std::string_view(*record)));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto view = materialize(tree);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().to_string(), "Git object integrity failure");
  // The damaged object never reached the view.
  EXPECT_NE(run("git --git-dir " + quote(git_dir) + " cat-file -e " + keep->oid + " 2>/dev/null").status, 0);
  expect_partial_view_kept(git_dir, work, work_files);
}

TEST_F(TemporaryViewTest, FileDirectoryConflictComesBackAndLeavesWhatWasWritten) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  const std::string work_files = sh("cd " + quote(work) + " && find . -type f | sort | xargs sha1sum");
  VirtualTree conflicting = tree;
  put(conflicting, "keep.txt/inner.txt", "under a file\n", "100644");
  auto view = materialize(conflicting);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().to_string(), "file/directory conflict");
  // Objects, references and HEAD were written before the index was due, and stay.
  const std::string g = "git --git-dir " + quote(git_dir) + " ";
  EXPECT_EQ(sh(g + "for-each-ref --format='%(objectname) %(refname)'"), expected_refs());
  EXPECT_EQ(trimmed(sh(g + "rev-parse HEAD")), base);
  EXPECT_EQ(run(g + "cat-file -e " + tree.get("keep.txt")->oid).status, 0);
  EXPECT_FALSE(fs::exists(git_dir / "index"));
  expect_partial_view_kept(git_dir, work, work_files);

  // A later run over what was left completes the view.
  ASSERT_TRUE(materialize(tree));
  EXPECT_EQ(sh(git(work) + "status --porcelain --untracked-files=all"), "");
  EXPECT_EQ(run(git(work) + "fsck --strict --no-progress").status, 0);
}

// The objects go in as one pack with its index; a later run adds only what is new, as a second
// pack, and Git accepts both.
TEST_F(TemporaryViewTest, ObjectsArePackedAndLaterRunsAddOnlyNewOnes) {
  VirtualTree tree = base_tree();
  export_tree(tree);
  ASSERT_TRUE(materialize(tree));
  const std::string g = "git --git-dir " + quote(git_dir) + " ";
  auto counts = [&] {
    std::string out = sh(g + "count-objects -v");
    auto field = [&](const std::string& name) {
      std::size_t at = out.find(name + ": ");
      return at == std::string::npos ? std::string("?") : out.substr(at + name.size() + 2, out.find('\n', at) - at - name.size() - 2);
    };
    return field("count") + " loose, " + field("in-pack") + " packed, " + field("packs") + " packs";
  };
  auto members = list_repository_objects(*engine.database, repository.id);
  ASSERT_TRUE(members);
  EXPECT_EQ(counts(), "0 loose, " + std::to_string(members->size()) + " packed, 1 packs");

  // A big, compressible object and a small one arrive, as a fetch would bring them.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
  std::vector<std::string> added;
  for (const std::string& content : {big, std::string("small new blob\n")}) {
    git_oid id;
    ASSERT_EQ(git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB), 0);
    ASSERT_TRUE(write_git_object(*engine.database, repository.id, id, GIT_OBJECT_BLOB,
                                 std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), 3));
    added.push_back(oid_hex(id));
  }
  ASSERT_TRUE(materialize(tree));
  EXPECT_EQ(counts(), "0 loose, " + std::to_string(members->size() + 2) + " packed, 2 packs");
  EXPECT_EQ(sh(g + "cat-file -p " + added[0]), big);
  EXPECT_EQ(sh(g + "cat-file -p " + added[1]), "small new blob\n");
  EXPECT_EQ(run(g + "fsck --strict --no-progress --no-dangling").status, 0);
  EXPECT_EQ(sh(git(work) + "status --porcelain --untracked-files=all"), "");
}

// The index entries as `git ls-files --debug` shows them, one line per path:
// "path ctime mtime dev ino uid gid size".
std::map<std::string, std::string> index_stat_lines(const fs::path& work) {
  std::map<std::string, std::string> out;
  std::istringstream in(sh(git(work) + "ls-files --debug"));
  std::string line, path, fields;
  auto field = [](const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name + ": ");
    if (at == std::string::npos) return std::string("?");
    const std::size_t start = at + name.size() + 2;
    return text.substr(start, text.find_first_of("\t\n", start) - start);
  };
  auto flush = [&] {
    if (path.empty()) return;
    out[path] = field(fields, "ctime") + " " + field(fields, "mtime") + " " + field(fields, "dev") + " " +
                field(fields, "ino") + " " + field(fields, "uid") + " " + field(fields, "gid") + " " +
                field(fields, "size");
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      flush();
      path = line;
      fields.clear();
    } else {
      fields += line + "\n";
    }
  }
  flush();
  return out;
}

// The same line made from `stat` of the file in the work tree.
std::string file_stat_line(const fs::path& file) {
  // Seconds and the fraction of the human form give the nanoseconds.
  std::string text = trimmed(sh("stat -c '%Z|%z|%Y|%y|%d|%i|%u|%g|%s' " + quote(file)));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1)
    parts.push_back(text.substr(start, bar - start));
  parts.push_back(text.substr(start));
  if (parts.size() != 9) return "unreadable stat: " + text;
  auto nanos = [](const std::string& human) {
    const std::size_t dot = human.find('.');
    if (dot == std::string::npos) return std::string("0");
    std::string digits = human.substr(dot + 1, 9);
    const std::size_t value = std::stoul(digits);
    return std::to_string(value);
  };
  return parts[0] + ":" + nanos(parts[1]) + " " + parts[2] + ":" + nanos(parts[3]) + " " + parts[4] + " " +
         parts[5] + " " + parts[6] + " " + parts[7] + " " + parts[8];
}

// Every index entry carries the stat data of its file, so Git trusts the untouched work tree
// without reading it: `diff-files` does not refresh and would list every file without them.
TEST_F(TemporaryViewTest, IndexEntriesCarryTheStatDataOfTheirFiles) {
  VirtualTree tree = base_tree();
  put(tree, "a.txt", "alpha edited\n", "100644");
  put(tree, "tool.sh", "#!/bin/sh\nexit 0\n", "100755");
  put(tree, "link", "a.txt", "120000");  // laid out as a file holding its target
  export_tree(tree);
  ASSERT_TRUE(materialize(tree));
  const std::string g = git(work);
  EXPECT_EQ(sh(g + "diff-files --name-only"), "");
  std::map<std::string, std::string> expected;
  for (const auto& [path, entry] : tree) expected[std::string(path)] = file_stat_line(work / std::string(path));
  EXPECT_EQ(index_stat_lines(work), expected);

  // Brought up to date over the same directories (files written again where they changed).
  put(tree, "keep.txt", "keep, second version\n", "100644");
  write_file(work / "keep.txt", "keep, second version\n");
  ASSERT_TRUE(materialize(tree));
  EXPECT_EQ(sh(g + "diff-files --name-only"), "");
  expected["keep.txt"] = file_stat_line(work / "keep.txt");
  EXPECT_EQ(index_stat_lines(work), expected);
}

// A file that does not look like its entry gets no stat data, so Git reads it before judging.
TEST_F(TemporaryViewTest, FilesUnlikeTheirEntriesGetNoStatData) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> disturb;  // applied to the exported work tree
    const char* path;
    const char* status;  // what `git status` then reports of tracked files
  };
  const std::vector<Case> cases = {
      {"executable entry without the bit", [](const fs::path& w) {
         fs::permissions(w / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
       }, "run.sh", ""},
      {"plain entry with the bit", [](const fs::path& w) {
         fs::permissions(w / "keep.txt", fs::perms::owner_exec, fs::perm_options::add);
       }, "keep.txt", ""},
      {"other size", [](const fs::path& w) { write_file(w / "a.txt", "alpha, longer\n"); }, "a.txt", " M a.txt\n"},
      {"directory in place of the file", [](const fs::path& w) {
         fs::remove(w / "a.txt");
         write_file(w / "a.txt" / "inner", "x\n");
       }, "a.txt", " D a.txt\n"},
      {"missing", [](const fs::path& w) { fs::remove(w / "d/f.txt"); }, "d/f.txt", " D d/f.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "lease");
    VirtualTree tree = base_tree();
    export_tree(tree);
    c.disturb(work);
    ASSERT_TRUE(materialize(tree));
    const std::map<std::string, std::string> lines = index_stat_lines(work);
    ASSERT_TRUE(lines.contains(c.path));
    EXPECT_EQ(lines.at(c.path), "0:0 0:0 0 0 0 0 0");
    for (const auto& [path, line] : lines) {
      if (path == c.path) continue;
      EXPECT_NE(line, "0:0 0:0 0 0 0 0 0") << path;
    }
    EXPECT_EQ(sh(git(work) + "status --porcelain --untracked-files=no"), c.status);
  }
}

// Whatever happens to the files after preparation is still seen, by Git and by libgit2's diff
// of the index against the work tree, even when stat data alone would call the file untouched.
TEST_F(TemporaryViewTest, ChangesAfterPreparationAreAllSeen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* status;  // `git status --porcelain` with the executable bit honoured
    std::vector<std::string> diff;  // libgit2, under the view's own settings
  };
  auto same_size_same_time = [](const fs::path& w) {
    const auto time = fs::last_write_time(w / "keep.txt");
    write_file(w / "keep.txt", "KEEP\n");
    fs::last_write_time(w / "keep.txt", time);
  };
  const std::vector<Case> cases = {
      {"same size at once", [](const fs::path& w) { write_file(w / "keep.txt", "kept\n"); }, " M keep.txt\n", {"keep.txt"}},
      {"same size, time put back", same_size_same_time, " M keep.txt\n", {"keep.txt"}},
      {"other size", [](const fs::path& w) { write_file(w / "a.txt", "alpha and more\n"); }, " M a.txt\n", {"a.txt"}},
      {"executable bit added", [](const fs::path& w) {
         fs::permissions(w / "keep.txt", fs::perms::owner_exec, fs::perm_options::add);
       }, " M keep.txt\n", {}},
      {"executable bit removed", [](const fs::path& w) {
         fs::permissions(w / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
       }, " M run.sh\n", {}},
      {"deleted", [](const fs::path& w) { fs::remove(w / "d/f.txt"); }, " D d/f.txt\n", {"d/f.txt"}},
      {"untouched", [](const fs::path&) {}, "", {}},
  };
  for (bool second_preparation : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (second_preparation ? ", after a second preparation" : ""));
      fs::remove_all(dir.path() / "lease");
      VirtualTree tree = base_tree();
      export_tree(tree);
      auto view = materialize(tree);
      if (second_preparation) view = materialize(tree);
      ASSERT_TRUE(view) << failure(view);
      c.change(work);
      const std::string g = git(work);
      // libgit2 first: Git's status may write refreshed stat data back into the index.
      auto changed = changed_worktree_paths(view->get());
      ASSERT_TRUE(changed) << failure(changed);
      EXPECT_EQ(*changed, c.diff);
      EXPECT_EQ(sh(g + "-c core.filemode=true diff --name-only"), c.status[0] == '\0' ? "" : std::string(c.status).substr(3));
      EXPECT_EQ(sh(g + "-c core.filemode=true status --porcelain"), c.status);
    }
  }
}

}  // namespace
}  // namespace trelm
