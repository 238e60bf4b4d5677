// Export into managed directories and import back: the layout checked against git's own archive,
// the ownership rules of re-exports (each refusal leaves the directory as it was), modes both
// ways, hostile trees (links planted at files and directories, FIFOs), and the import's checks
// and its single commit against a concurrent edit.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "operations/commit_revision.hpp"
#include "operations/export_ops.hpp"
#include "operations/import_ops.hpp"
#include "platform/tree_fs.hpp"
#include "tests/engine/store_fixture.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using test_support::message_of;
using test_support::StoreFixture;
using test_support::StoreTempDir;

// Has the 40-digit form of a commit id but names no real commit: it is only the key under which
// the fake Git side holds the base tree.
constexpr std::string_view BASE_COMMIT = "cccccccccccccccccccccccccccccccccccccccc";

// Wraps a path in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'.
std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Returns the exit status and standard output of a command; standard error is not captured. The
// status is -1 when the command could not be started or did not exit normally. For a pipeline it
// is the status of the last command.
std::pair<int, std::string> shell(const std::string& command) {
  std::pair<int, std::string> r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.second.append(buf, n);
  // Output is read to its end before this wait, so a command that prints more than a pipe holds
  // cannot block forever.
  int st = pclose(p);
  r.first = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Gives an empty string for a missing or unreadable file, so a comparison with non-empty text also
// proves that the file exists. It follows links, which is why callers that care about links test
// for them separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the mode explicitly after writing, so the result does not depend on the umask of the test
// run. The stream is a temporary and is closed at the end of its statement, before the mode is
// changed.
void write_file(const fs::path& p, std::string_view bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

// Every entry beneath `root` as "mode path" lines (links described, never followed), and file
// contents, so that "unchanged" can be asserted exactly.
std::string snapshot(const fs::path& root) {
  // Keyed by relative path because directory iteration has no fixed order; two snapshots of the
  // same tree must give the same text.
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The whole st_mode is kept, type bits included, so a regular file with mode 0644 reads 100644
    // and a file replaced by a directory or FIFO shows up as a change.
    std::string line = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    lines[fs::relative(it->path(), root).string()] = line;
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

// The mode is Git's octal text: 100644 for a plain file, 100755 for an executable one and 120000
// for a symlink, whose bytes are then its target.
struct File {
  std::string bytes;
  std::string mode = "100644";
};

// A store with one repository "repo" and a workspace "ws" whose base commit holds `files`, its
// contents served by the fake Git side.
struct ExportFixture : StoreFixture {
  StoreTempDir outside;  // destinations live here, outside the home
  // Source of blob ids for git_entry. They are running numbers padded to 40 hex digits, not
  // hashes, so two files with equal bytes still get different ids.
  int next_oid = 1;

  // Builds the store from the bottom up: the commit's tree in the fake, then the repository
  // record, the base manifest, the root revision r0 and last the workspace whose head is r0. The
  // checks are EXPECT and not ASSERT because a fatal assertion returns from its function, which a
  // constructor does not allow.
  explicit ExportFixture(const std::map<std::string, File>& files) {
    VirtualTree tree;
    for (const auto& [path, file] : files) tree.insert(path, git_entry(file));
    fake->commits[std::string(BASE_COMMIT)] = tree;
    Repository repository;
    repository.id = "repo";
    repository.stored = true;
    std::string text;
    EXPECT_TRUE(repository.write_json(text).has_value());
    EXPECT_TRUE(store_record_bytes(db(), "r/repo", text).has_value());
    EXPECT_TRUE(engine->ensure_base_manifest(repository, BASE_COMMIT).has_value());
    Revision root;
    root.id = "r0";
    root.repo = "repo";
    root.base = std::string(BASE_COMMIT);
    root.message = "root";
    // The buffer is reused for each record, so it is emptied first to keep the JSON of one record
    // out of the next.
    text.clear();
    root.write_json(text);
    EXPECT_TRUE(store_record_bytes(db(), "v/r0", text).has_value());
    Workspace ws{"ws", "repo", "r0"};
    text.clear();
    ws.write_json(text);
    EXPECT_TRUE(store_record_bytes(db(), "w/ws", text).has_value());
  }

  Entry git_entry(const File& file) {
    std::string oid = fmt::format("{:040x}", next_oid++);
    fake->blobs[oid] = file.bytes;
    return Entry{"git", oid, file.mode, file.bytes.size()};
  }

  // Loads workspace, repository and tree afresh on each call. A context that is kept while the
  // head moves still describes the old head, which the race test relies on to give both sides the
  // same starting point.
  WorkspaceContext context() {
    Workspace ws = *engine->load_workspace("ws");
    std::shared_ptr<const Repository> repository = *engine->load_shared_repository(ws.repo);
    WorkspaceTree loaded = *engine->workspace_tree(ws);
    return WorkspaceContext{ws, repository, loaded.head, loaded.tree};
  }
  std::string head() { return engine->load_workspace("ws")->head; }

  // An empty glob leaves the argument out altogether, which means the whole tree is exported.
  Result<nlohmann::json> export_to(const fs::path& destination, std::string glob = "") {
    nlohmann::json args{{"workspace", "ws"}, {"destination", destination.string()}};
    if (!glob.empty()) args["glob"] = glob;
    return workspace_export(*engine, context(), args);
  }
  // An empty `expected` stands for the current head, so tests that are not about revision
  // conflicts need not pass one.
  Result<nlohmann::json> import_from(const fs::path& source, const nlohmann::json& paths,
                                     std::string expected = "") {
    nlohmann::json args{{"workspace", "ws"}, {"source", source.string()}, {"paths", paths},
                        {"expected_revision", expected.empty() ? head() : expected}};
    return workspace_import(*engine, context(), args);
  }

  // Moves the workspace head by one revision (edits made inside the workspace).
  void edit(const std::map<std::string, std::optional<File>>& edits) {
    ChangeMap changes;
    BlobMap blobs;
    for (const auto& [path, file] : edits) {
      if (!file) {
        // An empty optional in the change map records a deletion; a path that is absent from the
        // map stays as it is in the workspace.
        changes[path] = std::nullopt;
        continue;
      }
      // The content goes into the blob map under the entry's id and the entry into the change map
      // under the path; commit_revision needs both to store a changed file.
      BlobEntry blob = *engine->make_blob_entry(file->bytes, file->mode);
      blobs[blob.entry.oid] = blob.compressed;
      changes[path] = blob.entry;
    }
    Workspace ws = *engine->load_workspace("ws");
    auto committed = commit_revision(*engine, ws, ws.head, changes, blobs, "edit", false);
    // A failure here returns from edit only. The test is marked as failed but keeps running with
    // the old head.
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  }

  // Reads each file's content through the engine, so entries from the base commit and entries from
  // later edits are compared in the same way, by bytes and mode instead of by id.
  std::map<std::string, File> workspace_files() {
    std::map<std::string, File> out;
    WorkspaceContext ctx = context();
    GitReaderContext git;
    for (const auto& [path, entry] : ctx.tree) {
      out[path] = File{*engine->read_entry_content("repo", entry, git), entry.mode};
    }
    return out;
  }
};

// Lets EXPECT_EQ compare whole maps of files.
bool operator==(const File& a, const File& b) { return a.bytes == b.bytes && a.mode == b.mode; }

// Lists mode and relative path of each entry beneath root, directories included, for example "755
// bin/run.sh". The control file is pruned because an archive has none, and the output is sorted
// because find reports entries in directory order.
std::string modes(const fs::path& root) {
  return shell("cd " + quote(root) + " && find . -path ./.trelm-managed.json -prune -o -printf '%m %P\\n' | sort")
      .second;
}

// ---- the layout, against git archive ----

TEST(Export, UneditedWorkspaceEqualsGitArchive) {
  StoreTempDir work;
  const fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  write_file(repo / "README", "hello\n");
  write_file(repo / "bin/run.sh", "#!/bin/sh\necho run\n", true);
  write_file(repo / "src/a/deep/x.c", "int x;\n");
  write_file(repo / "src/a/y.c", std::string(100000, 'y'));
  write_file(repo / "empty", "");
  write_file(repo / "tool", "#!/bin/sh\n", true);
  // Keeps the machine's own settings out: no system configuration, a home that does not exist, and
  // a fixed identity, which git needs in order to commit. The prefix ends in a space so that a
  // subcommand can be appended to it.
  const std::string git = "env GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
                          "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e git -C " + quote(repo) + " ";
  ASSERT_EQ(shell(git + "init -q && " + git + "add -A && " + git + "commit -qm init").first, 0);

  // The commit's tree as the fake Git side serves it.
  std::map<std::string, File> files;
  std::string listing = shell(git + "ls-tree -r HEAD").second;
  std::istringstream lines(listing);
  // An ls-tree line holds mode, type and id separated by spaces, then a tab and the path. The
  // first six characters are therefore the mode, and everything after the tab is the path.
  for (std::string line; std::getline(lines, line);) {
    std::string mode = line.substr(0, 6);
    std::string path = line.substr(line.find('\t') + 1);
    files[path] = File{read_file(repo / path), mode};
  }
  // Stops a failed listing from passing unnoticed: with no files, the export and its comparison
  // would prove nothing.
  ASSERT_EQ(files.size(), 6u);
  ExportFixture f(files);

  const fs::path out = f.outside.path() / "export";
  auto result = f.export_to(out);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ((*result)["files"], 6);
  EXPECT_EQ((*result)["revision"], "r0");
  EXPECT_EQ((*result)["destination"], out.string());

  const fs::path archive = work.path() / "archive";
  fs::create_directories(archive);
  // By default git archive masks modes with 0002, giving 664 and 775; the 0022 mask gives the 644
  // and 755 that exports use. The status checked is that of tar, the last command, so it is the
  // comparison below that would reveal an archive that came out empty.
  ASSERT_EQ(shell(git + "-c tar.umask=0022 archive HEAD | tar -x --no-same-permissions -C " + quote(archive)).first, 0);
  auto diff = shell("diff -r -x .trelm-managed.json " + quote(archive) + " " + quote(out));
  EXPECT_EQ(diff.first, 0) << diff.second;
  // diff compares names and contents but not modes, so these are compared separately.
  EXPECT_EQ(modes(out), modes(archive));
  // Guards against two empty listings, which would also be equal.
  EXPECT_NE(modes(out).find("755 bin/run.sh"), std::string::npos);

  // After edits: the same edits committed in git and archived.
  f.edit({{"README", File{"changed\n", "100644"}},
          {"src/a/deep/x.c", std::nullopt},
          {"new/script", File{"#!/bin/sh\n", "100755"}},
          {"tool", File{"#!/bin/sh\n", "100644"}}});
  // The checkout gets by hand the same four changes the workspace just received: new content, a
  // deletion, a new executable and a dropped executable bit.
  write_file(repo / "README", "changed\n");
  fs::remove(repo / "src/a/deep/x.c");
  write_file(repo / "new/script", "#!/bin/sh\n", true);
  fs::permissions(repo / "tool", fs::perms(0644));
  ASSERT_EQ(shell(git + "add -A && " + git + "commit -qm edits").first, 0);
  result = f.export_to(out);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // tar only adds and replaces files, so without starting from an empty directory the deleted x.c
  // would survive in the archive copy.
  fs::remove_all(archive);
  fs::create_directories(archive);
  ASSERT_EQ(shell(git + "-c tar.umask=0022 archive HEAD | tar -x --no-same-permissions -C " + quote(archive)).first, 0);
  diff = shell("diff -r -x .trelm-managed.json " + quote(archive) + " " + quote(out));
  EXPECT_EQ(diff.first, 0) << diff.second;
  EXPECT_EQ(modes(out), modes(archive));
  EXPECT_FALSE(fs::exists(out / "src/a/deep"));
}

TEST(Export, ControlFileIsPrettySortedAndWrittenFromThisExport) {
  ExportFixture f({{"b", File{"B"}}, {"a/x", File{"X", "100755"}}});
  const fs::path out = f.outside.path() / "e";
  ASSERT_TRUE(f.export_to(out).has_value());
  const std::string text = read_file(out / ".trelm-managed.json");
  GitReaderContext git;
  // Doubled braces are fmt's escape for single ones. Keys are in sorted order at each level, the
  // indent is two spaces and there is no newline at the end. Both files are one byte long, hence
  // size 1 twice.
  const std::string expected = fmt::format(
      "{{\n  \"entries\": {{\n    \"a/x\": {{\n      \"mode\": \"100755\",\n      \"oid\": \"{}\",\n"
      "      \"size\": 1,\n      \"source\": \"git\"\n    }},\n    \"b\": {{\n      \"mode\": \"100644\",\n"
      "      \"oid\": \"{}\",\n      \"size\": 1,\n      \"source\": \"git\"\n    }}\n  }},\n"
      "  \"home\": \"{}\",\n  \"repo\": \"repo\",\n  \"revision\": \"r0\",\n  \"workspace\": \"ws\"\n}}",
      f.context().tree.get("a/x")->oid, f.context().tree.get("b")->oid, f.engine->home.string());
  EXPECT_EQ(text, expected);
  EXPECT_EQ(nlohmann::json::parse(text).dump(2), text);  // the ordinary pretty form
}

// ---- the export table: outcome and message; refused exports leave the directory unchanged ----

TEST(Export, OwnershipTable) {
  // With `first` set, the directory already holds a full export when prepare runs; otherwise it
  // starts out empty. The glob applies only to the second export, the one under test. `check` runs
  // only when that export is expected to succeed and may be null.
  struct Case {
    std::string name;
    // Prepares the destination (and the workspace) after a first export, when `first` is set.
    bool first = true;
    std::function<void(ExportFixture&, const fs::path&)> prepare;
    std::string glob;
    std::string error;  // empty: success
    std::function<void(ExportFixture&, const fs::path&)> check;
  };
  const std::map<std::string, File> base = {
      {"keep", File{"K"}}, {"dir/sub/gone", File{"G"}}, {"dir/stay", File{"S"}}, {"src/m.c", File{"M"}}};
  std::vector<Case> cases = {
      {"missing directory is created", false, [](auto&, auto&) {}, "", "",
       [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "keep"), "K"); }},
      {"non-empty unmanaged", false, [](auto&, const fs::path& d) { write_file(d / "other", "o"); }, "",
       "destination must be empty or a trelm-managed export", nullptr},
      {"deleted file and its empty parents", true,
       [](ExportFixture& f, auto&) { f.edit({{"dir/sub/gone", std::nullopt}}); }, "", "",
       [](ExportFixture&, const fs::path& d) {
         // Only parents left empty are removed: dir/sub goes, while dir still holds stay.
         EXPECT_FALSE(fs::exists(d / "dir/sub"));
         EXPECT_TRUE(fs::exists(d / "dir/stay"));
       }},
      {"user edit overwritten", true, [](auto&, const fs::path& d) { write_file(d / "keep", "user"); }, "", "",
       [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "keep"), "K"); }},
      {"untracked elsewhere left alone", true, [](auto&, const fs::path& d) { write_file(d / "mine", "u"); }, "",
       "", [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "mine"), "u"); }},
      {"untracked in the way", true,
       [](ExportFixture& f, const fs::path& d) {
         // The file on disk is not in the control file and its bytes differ from the workspace's,
         // so writing would lose the user's content. The next case has equal bytes, and there the
         // file is taken over.
         write_file(d / "newfile", "user");
         f.edit({{"newfile", File{"ws"}}});
       },
       "", "refusing to overwrite untracked physical path: newfile", nullptr},
      {"same bytes adopted, mode set", true,
       [](ExportFixture& f, const fs::path& d) {
         write_file(d / "newfile", "ws");
         // 0600 matches neither export mode, so finding 0755 afterwards proves that the mode is
         // set even when the bytes were already right.
         fs::permissions(d / "newfile", fs::perms(0600));
         f.edit({{"newfile", File{"ws", "100755"}}});
       },
       "", "",
       [](ExportFixture&, const fs::path& d) {
         EXPECT_EQ(fs::status(d / "newfile").permissions(), fs::perms(0755));
         EXPECT_NE(read_file(d / ".trelm-managed.json").find("\"newfile\""), std::string::npos);
       }},
      {"file a becomes a/b", true,
       [](ExportFixture& f, auto&) { f.edit({{"keep", std::nullopt}, {"keep/b", File{"B"}}}); }, "", "",
       [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "keep/b"), "B"); }},
      {"a/b becomes file a", true,
       [](ExportFixture& f, auto&) { f.edit({{"dir/sub/gone", std::nullopt}, {"dir/stay", std::nullopt},
                                             {"dir", File{"D"}}}); },
       "", "", [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "dir"), "D"); }},
      {"tracked path became directory", true,
       [](ExportFixture& f, const fs::path& d) {
         // The control file still lists keep as a file to be deleted, but a directory with a
         // user's file now stands there. Deleting it would take inner along, so the export is
         // refused.
         f.edit({{"keep", std::nullopt}});
         fs::remove(d / "keep");
         write_file(d / "keep/inner", "i");
       },
       "", "tracked path became directory: keep", nullptr},
      {"glob narrowing", true, [](auto&, auto&) {}, "src/**", "",
       [](ExportFixture&, const fs::path& d) {
         // A narrower glob gives up what it no longer covers: files owned from the earlier export
         // are deleted along with their empty directories, and the new control file no longer
         // lists them.
         EXPECT_FALSE(fs::exists(d / "keep"));
         EXPECT_FALSE(fs::exists(d / "dir"));
         EXPECT_EQ(read_file(d / "src/m.c"), "M");
         EXPECT_EQ(read_file(d / ".trelm-managed.json").find("keep"), std::string::npos);
       }},
      {"symlink inside the glob", true,
       [](ExportFixture& f, auto&) { f.edit({{"src/link", File{"target", "120000"}}}); }, "src/**",
       "cannot materialize symlink or submodule: src/link", nullptr},
      {"symlink outside the glob", true,
       [](ExportFixture& f, auto&) { f.edit({{"other/link", File{"target", "120000"}}}); }, "src/**", "",
       [](ExportFixture&, const fs::path& d) { EXPECT_FALSE(fs::exists(d / "other")); }},
      {"case collision", true, [](ExportFixture& f, auto&) { f.edit({{"KEEP", File{"k"}}}); }, "",
       "case-insensitive path collision: KEEP and keep", nullptr},
      {"another repository's control file", true,
       [](auto&, const fs::path& d) {
         std::string text = read_file(d / ".trelm-managed.json");
         // The searched text is exactly 14 characters long and depends on the pretty form with a
         // space after the colon. The home stays the same, so the repository alone causes the
         // refusal.
         text.replace(text.find("\"repo\": \"repo\""), 14, "\"repo\": \"else\"");
         std::ofstream(d / ".trelm-managed.json", std::ios::trunc) << text;
       },
       "", "export belongs to another trelm home or repository", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and directory, so nothing carries over from one to the next.
    ExportFixture f(base);
    const fs::path d = f.outside.path() / "out";
    if (c.first) ASSERT_TRUE(f.export_to(d).has_value());
    else fs::create_directories(d);
    c.prepare(f, d);
    // This case is picked out by its name, so the text here must change together with the one in
    // the table. The directory was created empty just above, which is why a plain remove is
    // enough.
    if (!c.first && c.name == "missing directory is created") fs::remove(d);
    // Taken after prepare, so a refused export must preserve the user's changes as well as the
    // earlier export.
    const std::string before = fs::exists(d) ? snapshot(d) : "";
    auto result = f.export_to(d, c.glob);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      if (c.check) c.check(f, d);
      // Whatever the export owns now matches the workspace, bytes and mode.
      auto files = f.workspace_files();
      for (const auto& [path, file] : files) {
        if (!c.glob.empty() && !path.starts_with("src/")) continue;
        if (file.mode == "120000") continue;
        EXPECT_EQ(read_file(d / path), file.bytes) << path;
        EXPECT_EQ(fs::status(d / path).permissions(), file.mode == "100755" ? fs::perms(0755) : fs::perms(0644));
      }
    } else {
      EXPECT_EQ(message_of(result), c.error);
      // The snapshot includes the control file, so a refused export must not have rewritten that
      // either.
      EXPECT_EQ(snapshot(d), before);
    }
  }
}

TEST(Export, RefusedDestinations) {
  ExportFixture f({{"a", File{"A"}}});
  StoreTempDir checkout;
  Repository other;
  other.id = "other";
  // A repository record with a path is what makes the directory a registered checkout.
  other.path = checkout.path();
  std::string text;
  ASSERT_TRUE(other.write_json(text).has_value());
  ASSERT_TRUE(store_record_bytes(f.db(), "r/other", text).has_value());
  // Overlap is refused in both directions: the checkout itself, a directory inside it, and a
  // parent that contains it. The home is likewise refused both as itself and for a path beneath
  // it.
  const struct {
    fs::path destination;
    std::string error;
  } cases[] = {
      {checkout.path(), "destination must not overlap any registered checkout"},
      {checkout.path() / "inside", "destination must not overlap any registered checkout"},
      {checkout.path().parent_path(), "destination must not overlap any registered checkout"},
      {f.engine->home, "explicit exports must be outside the trelm home"},
      {f.engine->home / "x", "explicit exports must be outside the trelm home"},
      {"relative/path", "physical path must be absolute"},
      {f.outside.path() / "a/../b", "physical path cannot contain dot components"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    EXPECT_EQ(message_of(f.export_to(c.destination)), c.error);
  }
  // These two destinations did not exist before, so this also shows that the refusal comes before
  // any directory is created.
  EXPECT_FALSE(fs::exists(checkout.path() / "inside"));
  EXPECT_FALSE(fs::exists(f.engine->home / "x"));
  // The destination is acceptable here, so the glob is the only reason to refuse.
  EXPECT_EQ(message_of(f.export_to(f.outside.path() / "g", "{a")),
            "invalid glob '{a': unclosed alternate group; missing '}'");
  nlohmann::json missing{{"workspace", "ws"}};
  EXPECT_EQ(message_of(workspace_export(*f.engine, f.context(), missing)), "missing string argument: destination");
  // The routine itself checks the form of the path it is handed.
  EXPECT_EQ(message_of(export_workspace(*f.engine, f.context().workspace, f.context().tree, "rel")),
            "destination must be absolute");
  // fs::path does not normalize when joining, so the dot component is still in the text that
  // export_workspace receives.
  EXPECT_EQ(message_of(export_workspace(*f.engine, f.context().workspace, f.context().tree,
                                        (f.outside.path() / "./x").string())),
            "destination cannot contain dot path components");
}

// A destination longer than the host can name is refused from its text, before its ancestors are
// walked or the tree is looked at; a tree that cannot be written is refused before the destination
// is walked. Nothing is created either way.
TEST(Export, OverlongDestinationsAndUnwritableTreesAreRefusedFirst) {
  // 100,000 times "/d" makes 200,000 bytes, far above the 4,095 allowed for a whole path.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/d";
  {
    ExportFixture f({{"a", File{"A"}}});
    const fs::path root = f.outside.path();
    EXPECT_EQ(message_of(f.export_to(root.string() + deep)), "physical path is longer than 4095 bytes");
    // One byte over the 255 allowed for a single name, while the path as a whole stays short, so
    // it is the second limit that answers.
    EXPECT_EQ(message_of(f.export_to(root.string() + "/" + std::string(256, 'n'))),
              "physical path has a name longer than 255 bytes");
    // The inner routine applies the same limit when it is called directly, without
    // workspace_export in front of it.
    EXPECT_EQ(message_of(export_workspace(*f.engine, f.context().workspace, f.context().tree, root.string() + deep)),
              "physical path is longer than 4095 bytes");
    EXPECT_TRUE(fs::is_empty(root));
  }
  {
    ExportFixture f({{"a", File{"A"}}, {"link", File{"a", "120000"}}});
    const fs::path root = f.outside.path();
    // The link points back at the directory that holds it. Walking a destination beneath it would
    // report the symlink, so getting the message about the tree instead shows that the tree was
    // checked first.
    fs::create_directory_symlink(root, root / "redirect");
    const std::string unwritable = "cannot materialize symlink or submodule: link";
    EXPECT_EQ(message_of(f.export_to(root / "redirect/out")), unwritable);
    EXPECT_EQ(message_of(f.export_to(root / "missing/out")), unwritable);
    // The same order holds for a destination inside the home: the unwritable entry is reported
    // before the location.
    EXPECT_EQ(message_of(f.export_to(f.engine->home / "x")), unwritable);
    // Leaving the unwritable entry out makes the destination's own refusals show again.
    EXPECT_EQ(message_of(f.export_to(root / "redirect/out", "a")), "symlink in physical path: " + (root / "redirect").string());
    EXPECT_EQ(message_of(f.export_to(f.engine->home / "x", "a")), "explicit exports must be outside the trelm home");
    // The refused export to missing/out must not leave its parent directory behind.
    EXPECT_FALSE(fs::exists(root / "missing"));
  }
}

// ---- hostile trees ----

TEST(Export, PlantedLinksAreNeverFollowed) {
  ExportFixture f({{"f", File{"F"}}, {"d/g", File{"G"}}});
  StoreTempDir secret_dir;
  const fs::path secret = secret_dir.path() / "secret";
  write_file(secret, "SECRET");
  // Has the same name as the exported d/g, so an export that followed the link planted at d would
  // overwrite this file and be noticed.
  write_file(secret_dir.path() / "g", "outside");
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());

  // A link at an owned file: replaced by the file, the link's target untouched.
  f.edit({{"f", File{"F2"}}});
  // The control file still lists f, so the link stands at an owned path; that is why it is
  // replaced, while the link at n further down is refused.
  fs::remove(d / "f");
  fs::create_symlink(secret, d / "f");
  ASSERT_TRUE(f.export_to(d).has_value());
  EXPECT_FALSE(fs::is_symlink(d / "f"));
  EXPECT_EQ(read_file(d / "f"), "F2");
  EXPECT_EQ(read_file(secret), "SECRET");

  // A link at an ancestor directory: the export stops there.
  f.edit({{"d/g", File{"G2"}}});
  fs::remove_all(d / "d");
  fs::create_directory_symlink(secret_dir.path(), d / "d");
  // The message names the link itself, not the file beneath it that was about to be written.
  EXPECT_EQ(message_of(f.export_to(d)), "symlink in physical path: " + (d / "d").string());
  EXPECT_EQ(read_file(secret_dir.path() / "g"), "outside");

  // A link at an untracked path in the way: refused, target untouched.
  fs::remove(d / "d");
  // n is new to the workspace and not in the control file, so whatever stands at that path belongs
  // to the user, a link included.
  f.edit({{"n", File{"N"}}});
  fs::create_symlink(secret, d / "n");
  EXPECT_EQ(message_of(f.export_to(d)), "refusing to overwrite untracked physical path: n");
  EXPECT_EQ(read_file(secret), "SECRET");

  // A destination reached through a link.
  const fs::path via = f.outside.path() / "via";
  // The link leads to a genuine export, yet it is refused all the same: the walk does not consider
  // where a link points.
  fs::create_directory_symlink(d, via);
  EXPECT_EQ(message_of(f.export_to(via / "x")), "symlink in physical path: " + via.string());
}

TEST(Import, PlantedLinksAndFifosAreRefused) {
  ExportFixture f({{"f", File{"F"}}, {"d/g", File{"G"}}, {"p", File{"P"}}});
  StoreTempDir secret_dir;
  const fs::path secret = secret_dir.path() / "secret";
  write_file(secret, "SECRET");
  write_file(secret_dir.path() / "g", "SECRET2");
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());
  const std::string head = f.head();

  fs::remove(d / "f");
  fs::create_symlink(secret, d / "f");
  EXPECT_EQ(message_of(f.import_from(d, {"f"})), "symlink in physical path: " + (d / "f").string());
  fs::remove_all(d / "d");
  fs::create_directory_symlink(secret_dir.path(), d / "d");
  EXPECT_EQ(message_of(f.import_from(d, {"d/g"})), "symlink in physical path: " + (d / "d").string());
  fs::remove(d / "p");
  // Opening a FIFO for reading normally blocks until a writer appears, and here there is none, so
  // an import that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo((d / "p").c_str(), 0644), 0);
  EXPECT_EQ(message_of(f.import_from(d, {"p"})), "import path is not a regular file");
  EXPECT_EQ(f.head(), head);
  // The search also matches SECRET2, so content from either outside file would be found.
  for (const auto& [path, file] : f.workspace_files()) EXPECT_EQ(file.bytes.find("SECRET"), std::string::npos);

  // The next export replaces the link and the FIFO at owned paths with the files, without
  // blocking on the FIFO (the ancestor link has to go first: it stops the export).
  fs::remove(d / "d");
  auto result = f.export_to(d);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(d / "p"), "P");
  EXPECT_EQ(read_file(d / "f"), "F");
  EXPECT_FALSE(fs::is_symlink(d / "f"));
  EXPECT_EQ(read_file(secret), "SECRET");
}

// ---- import ----

TEST(Import, RoundTrip) {
  // Each file is named for what happens to it: edited, deleted and listed, deleted but not listed,
  // left alone, made executable, or stripped of its executable bit.
  ExportFixture f({{"edit", File{"old"}},
                   {"gone", File{"G"}},
                   {"unlisted_gone", File{"U"}},
                   {"same", File{"S"}},
                   {"script", File{"#!/bin/sh\n"}},
                   {"was_exec", File{"X", "100755"}}});
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());
  EXPECT_EQ(fs::status(d / "was_exec").permissions(), fs::perms(0755));
  write_file(d / "edit", "new");
  write_file(d / "added", "A");
  write_file(d / "added_exec", "#!/bin/sh\n", true);
  fs::remove(d / "gone");
  fs::remove(d / "unlisted_gone");
  fs::permissions(d / "script", fs::perms(0755));
  fs::permissions(d / "was_exec", fs::perms(0644));
  const std::string head = f.head();
  // An import touches only listed paths. "gone" is listed and missing on disk, so it is deleted
  // from the workspace; unlisted_gone is just as missing but stays. "edit" is listed twice and
  // must count once.
  auto result = f.import_from(d, {"edit", "added", "added_exec", "gone", "same", "script", "was_exec", "edit"});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_NE((*result)["revision"], head);
  EXPECT_EQ(f.head(), (*result)["revision"]);
  const std::map<std::string, File> expected = {{"edit", File{"new"}},
                                                {"added", File{"A"}},
                                                {"added_exec", File{"#!/bin/sh\n", "100755"}},
                                                {"unlisted_gone", File{"U"}},
                                                {"same", File{"S"}},
                                                {"script", File{"#!/bin/sh\n", "100755"}},
                                                {"was_exec", File{"X", "100644"}}};
  EXPECT_EQ(f.workspace_files(), expected);
  Revision revision = *f.engine->load_revision(f.head());
  EXPECT_EQ(revision.message, "import explicit physical edits");
  // The six are edit, added, added_exec, gone, script and was_exec; a change of mode alone counts
  // as a change.
  EXPECT_EQ(revision.changes.size(), 6u);  // "same" and the unlisted deletion are not among them
  EXPECT_EQ(revision.changes.count("same"), 0u);

  // The directory still describes the revision it was exported from.
  EXPECT_EQ(message_of(f.import_from(d, {"edit"})),
            "export/revision mismatch; export again or resolve edits explicitly");
  // Exporting again finds the imported files in place.
  ASSERT_TRUE(f.export_to(d).has_value());
  // It was missing on disk but still in the workspace, so the export writes it again.
  EXPECT_EQ(read_file(d / "unlisted_gone"), "U");
  // Unchanged listed file only: an empty revision.
  const std::string before = f.head();
  result = f.import_from(d, {"same"});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // The head moves even though nothing changed, so a caller must take the new revision from the
  // result after each successful import.
  EXPECT_NE(f.head(), before);
  EXPECT_TRUE(f.engine->load_revision(f.head())->changes.empty());
}

TEST(Import, Refusals) {
  ExportFixture f({{"a", File{"A"}}, {"dir/b", File{"B"}}});
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());
  // 100 bytes, to exceed the limit of 50 that is set further down.
  write_file(d / "big", std::string(100, 'x'));
  const std::string head = f.head();
  const std::string mismatch = "export/revision mismatch; export again or resolve edits explicitly";
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  auto args = [&](nlohmann::json paths) {
    return nlohmann::json{{"workspace", "ws"}, {"source", d.string()}, {"expected_revision", head}, {"paths", paths}};
  };
  // Cases that pass {} for paths do not hold an array, yet they report a wrong or missing revision
  // or a bad source, so those checks come before the one on paths. The last source exists but
  // holds no control file, and the system's "no such file" text is passed on in the message.
  std::vector<Case> cases = {
      {args({"nothere"}), "missing untracked file: nothere"},
      {args({"dir"}), "import path is not a regular file"},
      {args("a"), "explicit paths array required; unknown generated files are never auto-imported"},
      {args({1}), "path must be string"},
      {args({"../a"}), "unsafe path component"},
      {args({"big"}), "file exceeds max_file_bytes"},
      {nlohmann::json{{"workspace", "ws"}, {"source", d.string()}, {"expected_revision", "r9"}, {"paths", {}}}, mismatch},
      {nlohmann::json{{"workspace", "ws"}, {"source", d.string()}, {"paths", {}}},
       "missing string argument: expected_revision"},
      {nlohmann::json{{"workspace", "ws"}, {"source", "rel"}, {"expected_revision", head}, {"paths", {}}},
       "source must be absolute"},
      {nlohmann::json{{"workspace", "ws"}, {"source", f.outside.path().string()}, {"expected_revision", head},
                      {"paths", {}}},
       "source must be a trelm export: No such file or directory (os error 2)"},
  };
  // Lowered only now, after the export and the fixture's files are in place, so that it affects
  // the imports alone.
  f.engine->config.max_file_bytes = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(message_of(workspace_import(*f.engine, f.context(), c.args)), c.error);
  }
  EXPECT_EQ(f.head(), head);
}

// Exactly one of an import and a concurrent edit on the same head commits.
TEST(Import, RaceWithConcurrentEditHasOneRevisionConflict) {
  ExportFixture f({{"a", File{"A"}}});
  const fs::path d = f.outside.path() / "out";
  const int rounds = 20 * static_cast<int>(test_support::test_scale());
  for (int round = 0; round < rounds; ++round) {
    // Each round moves the head, and an import needs a control file that describes the current
    // one. This export also overwrites whatever the previous round left in a.
    ASSERT_TRUE(f.export_to(d).has_value());
    write_file(d / "a", "import " + std::to_string(round));
    // Both threads start from this one context, so both expect the same head whichever of them
    // runs first.
    const WorkspaceContext ctx = f.context();
    const std::string head = ctx.workspace.head;
    // Prepared before the threads start, so that the edit has only its commit left to do and the
    // two overlap more often.
    BlobEntry blob = *f.engine->make_blob_entry("edit " + std::to_string(round), "100644");
    std::atomic<int> go{0};
    // Placeholder values. Each is assigned by a single thread and read only after both joins, so
    // they need no lock.
    Result<nlohmann::json> imported = nlohmann::json{};
    Result<Workspace> edited = ctx.workspace;
    std::thread importer([&] {
      // Both threads spin until the flag is set, which brings their starts closer together than
      // thread creation alone would.
      while (go.load() == 0) {}
      imported = workspace_import(*f.engine, ctx,
                                  {{"workspace", "ws"}, {"source", d.string()}, {"expected_revision", head},
                                   {"paths", {"a"}}});
    });
    std::thread editor([&] {
      while (go.load() == 0) {}
      edited = commit_revision(*f.engine, ctx.workspace, head, {{"a", blob.entry}},
                               {{blob.entry.oid, blob.compressed}}, "edit", false);
    });
    go = 1;
    importer.join();
    editor.join();
    // No failure would mean that one side silently overwrote the other; two would mean that
    // neither change got in.
    const int failures = int(!imported.has_value()) + int(!edited.has_value());
    ASSERT_EQ(failures, 1) << message_of(imported) << " / " << message_of(edited);
    const std::string error = !imported ? imported.error().to_string() : edited.error().to_string();
    EXPECT_TRUE(error.starts_with("revision conflict")) << error;
  }
}


// ---- the repository lock ----

TEST(Export, HoldsTheRepositoryLockAndRefusesAPoisonedOne) {
  ExportFixture f({{"a", File{"A"}}});
  const fs::path d = f.outside.path() / "out";
  std::shared_ptr<PoisonableMutex> lock = f.engine->repository_lock("repo");

  // While another holder (a fetch, a registration, a run) has the lock, the export waits.
  std::atomic<bool> done{false};
  Result<nlohmann::json> result = nlohmann::json{};
  // Loaded before the lock is taken, so the exporter thread has nothing to do but call the export.
  const WorkspaceContext ctx = f.context();
  {
    PoisonableMutex::Guard held(*lock);
    std::thread exporter([&] {
      result = workspace_export(*f.engine, ctx, {{"workspace", "ws"}, {"destination", d.string()}});
      done = true;
    });
    // The wait can only let a mistake slip through, when the thread is slow to start; it cannot
    // fail an export that honours the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(d / ".trelm-managed.json"));
    // Must come before the join: the exporter is waiting for this lock, so joining while still
    // holding it would never return.
    held.unlock();
    exporter.join();
  }
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(d / "a"), "A");

  // A poisoned lock: refused before anything is written, and released again.
  lock->poison();
  // Gives the export something to write, so an unchanged a below means it was refused and not
  // merely up to date.
  f.edit({{"a", File{"A2"}}});
  const fs::path fresh = f.outside.path() / "fresh";
  // Tried on a new directory and on an existing export, since the first must not be created and
  // the second must not be altered.
  EXPECT_EQ(message_of(f.export_to(fresh)), "build lock poisoned");
  EXPECT_EQ(message_of(f.export_to(d)), "build lock poisoned");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(read_file(d / "a"), "A");
  // A refused export that kept the lock would make this attempt fail. Poisoning does not prevent
  // taking the lock; it is the export that checks for it and refuses.
  PoisonableMutex::Guard again(*lock, std::try_to_lock);
  EXPECT_TRUE(again.owns());
}

// ---- hostile trees through the operations ----

// A thread keeps swapping an exported file for a link to a secret and an exported directory for
// a link to a directory outside, while exports and imports of the same directory run. The secret
// never enters the workspace, nothing outside is written, and every call either succeeds or fails
// cleanly.
TEST(Export, FlippingLinksDuringExportsAndImports) {
  ExportFixture f({{"a.txt", File{"A"}}, {"d/f", File{"F"}}, {"d/g", File{"G"}}, {"keep", File{"K"}}});
  StoreTempDir secret_dir;
  const fs::path secret = secret_dir.path() / "secret";
  const fs::path outside_dir = secret_dir.path() / "dir";
  write_file(secret, "SECRET");
  // Shares its name with d/f, so reading d/f through the swapped link would bring this text into
  // the workspace. There is no g here, so a d/g written through the link would appear as an extra
  // name at the end.
  write_file(outside_dir / "f", "SECRET-F");
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());
  // The spare names live inside the destination, so a directory that is swapped away while an
  // export holds it open stays inside too.
  fs::create_directory_symlink(outside_dir, d / "spare-dir");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // All swaps go through this one descriptor and names relative to it, so they keep hitting the
    // same directory throughout.
    const int dfd = ::open(d.c_str(), O_PATH | O_DIRECTORY);
    for (int k = 0; !stop.load(); ++k) {
      // A new regular file renamed over a.txt, then a link renamed over it.
      const std::string plain = "plain-" + std::to_string(k);
      ::unlinkat(dfd, "spare-file", 0);
      const int fd = ::openat(dfd, "spare-file", O_WRONLY | O_CREAT | O_EXCL, 0644);
      // If the file could not be created, this step is skipped and the loop goes on; a missed swap
      // only means less interference.
      if (fd >= 0) {
        (void)!::write(fd, plain.data(), plain.size());
        ::close(fd);
        ::renameat(dfd, "spare-file", dfd, "a.txt");
      }
      ::unlinkat(dfd, "spare-link", 0);
      // The rename puts the link over a.txt in one step, so exports and imports find either the
      // file or the link there and no gap between them.
      if (::symlinkat(secret.c_str(), dfd, "spare-link") == 0) ::renameat(dfd, "spare-link", dfd, "a.txt");
      // The directory d and the link to the outside directory change places, and back.
      ::renameat2(dfd, "d", dfd, "spare-dir", RENAME_EXCHANGE);
      // Gives the main thread a chance to run while d is the link. The second exchange restores
      // the directory, so each full turn of the loop ends with d as it began.
      std::this_thread::yield();
      ::renameat2(dfd, "d", dfd, "spare-dir", RENAME_EXCHANGE);
    }
    ::close(dfd);
  });

  // The seed fixes which calls are made and with which paths, but not how they interleave with the
  // swaps.
  std::mt19937 rng(static_cast<std::mt19937::result_type>(test_support::test_seed(29)));
  const int rounds = 1000 * static_cast<int>(test_support::test_scale());
  int exported = 0;
  int imported = 0;
  for (int round = 0; round < rounds; ++round) {
    if (rng() % 2 == 0) {
      auto result = f.export_to(d);
      // A failed call is expected whenever a link is met, so only successes are counted and no
      // single result is asserted.
      if (result) ++exported;
    } else {
      nlohmann::json paths = nlohmann::json::array();
      for (const char* p : {"a.txt", "d/f", "d/g", "keep"})
        if (rng() % 2 == 0) paths.push_back(p);
      auto result = f.import_from(d, paths);
      if (result) ++imported;
    }
  }
  stop = true;
  flipper.join();

  // Without a success of each kind, the checks below would hold simply because nothing had
  // happened.
  EXPECT_GT(exported, 0);
  EXPECT_GT(imported, 0);
  for (const auto& [path, file] : f.workspace_files()) {
    EXPECT_EQ(file.bytes.find("SECRET"), std::string::npos) << path;
  }
  // Uses the status of the entry itself, so a secret that had been replaced by a link would not
  // pass as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(secret)));
  EXPECT_EQ(read_file(secret), "SECRET");
  std::vector<std::string> outside_names;
  for (const auto& e : fs::recursive_directory_iterator(secret_dir.path()))
    outside_names.push_back(fs::relative(e.path(), secret_dir.path()).string());
  std::sort(outside_names.begin(), outside_names.end());
  EXPECT_EQ(outside_names, (std::vector<std::string>{"dir", "dir/f", "secret"}));
  EXPECT_EQ(read_file(outside_dir / "f"), "SECRET-F");
  EXPECT_EQ(fs::status(outside_dir / "f").permissions(), fs::perms(0644));
}

// Runs `body` in a child process without the privileges that let root ignore modes; the body
// answers an empty text on success, else what went wrong ("SKIP..." where privileges cannot be
// dropped).
std::string run_unprivileged(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  // Dropping root cannot be undone in the same process, so the body runs in a child and answers
  // through the pipe. Assertions that fail in the child do not count in the parent, which is why
  // the body must return its problem as text.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The user id goes last: once it is no longer root, the process may not change its groups any
    // more. A run that is not root to begin with needs none of this.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      const char msg[] = "SKIP: cannot drop privileges here";
      (void)!::write(pipe_fds[1], msg, sizeof msg - 1);
      ::_exit(1);
    }
    std::string problem;
    // An exception must not leave this block, or the child would unwind into its copy of the test
    // runner and carry on with the remaining tests. The child leaves through _exit for a similar
    // reason, skipping the exit handlers inherited from the parent.
    try {
      problem = body();
    } catch (const std::exception& e) {
      problem = std::string("exception: ") + e.what();
    }
    (void)!::write(pipe_fds[1], problem.data(), problem.size());
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // Reading ends when no write end is open any more, which is why the parent closed its own copy
  // first. It also comes before waitpid, so a long answer cannot block the child.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "unprivileged child crashed";
  // A non-zero exit normally comes with a text; without one the failure would look like success,
  // so it gets a text here.
  if (WEXITSTATUS(status) != 0 && out.empty()) return "unprivileged child failed";
  return out;
}

// Access errors met by an export or an import are errors, never a reason to delete a file on
// disk or in the workspace; read-only directories left by tools stop an export (it changes no
// modes) and are removed with the export directory. Root ignores modes, so this runs unprivileged.
TEST(Export, AccessErrorsAndReadOnlyDirectories) {
  std::string problem = run_unprivileged([]() -> std::string {
    ExportFixture f({{"keep", File{"K"}}, {"locked/g", File{"G"}}, {"ro/a/b", File{"B"}}, {"ro/c", File{"C"}}});
    const fs::path d = f.outside.path() / "out";
    auto first = f.export_to(d);
    if (!first) return "first export: " + first.error().to_string();
    // Kept to show later that a failed export does not rewrite the control file.
    const std::string control = read_file(d / ".trelm-managed.json");
    const std::string head = f.head();

    // An unreadable directory holding an owned file: the re-export that should delete the file
    // fails, and the import that lists it fails, instead of reading "nothing there".
    ::chmod((d / "locked").c_str(), 0);
    // A listed path that is missing on disk means "delete it". With mode 0 on the directory the
    // lookup is denied instead, and taking that for missing would delete locked/g from the
    // workspace.
    auto imported = f.import_from(d, {"locked/g"});
    if (imported || imported.error().to_string().find("Permission denied") == std::string::npos)
      return "import beneath an unreadable directory: " + message_of(imported);
    if (f.head() != head) return "a refused import moved the head";
    if (f.workspace_files().count("locked/g") != 1) return "a refused import deleted locked/g";
    f.edit({{"locked/g", std::nullopt}});
    auto second = f.export_to(d);
    if (second || second.error().to_string().find("Permission denied") == std::string::npos)
      return "export beneath an unreadable directory: " + message_of(second);
    ::chmod((d / "locked").c_str(), 0755);
    if (read_file(d / "locked/g") != "G") return "the unreadable owned file was touched";
    // The old control file still lists locked/g. That is how the third export knows the file is
    // its own and may delete it once access is back.
    if (read_file(d / ".trelm-managed.json") != control) return "a failed export rewrote the control file";
    auto third = f.export_to(d);
    if (!third) return "export after access came back: " + third.error().to_string();
    if (fs::exists(d / "locked")) return "locked/g and its directory were not removed";

    // A tool leaves the tree read-only: the export that must write there fails and changes no
    // mode; the export directory is then removed as a whole, read-only directories included.
    for (const char* p : {"ro/a", "ro"}) ::chmod((d / p).c_str(), 0555);
    f.edit({{"ro/a/b", File{"B2"}}});
    auto blocked = f.export_to(d);
    if (blocked || blocked.error().to_string().find("Permission denied") == std::string::npos)
      return "export into a read-only directory: " + message_of(blocked);
    // The failed export must leave the old bytes, B, and not a partly written B2.
    if (read_file(d / "ro/a/b") != "B") return "a file in a read-only directory was replaced";
    // Making the directory writable would have let the export through, so this checks that it did
    // not take that way out.
    if ((fs::status(d / "ro").permissions() & fs::perms::owner_write) != fs::perms::none)
      return "the export changed a directory's mode";
    auto parent = platform::TreeDir::open(f.outside.path().string());
    if (!parent) return parent.error().to_string();
    // The callback is handed the directory to be removed and can refuse by returning an error.
    // Here it demands a regular control file, read with a limit of 1,048,576 bytes.
    auto removed = parent->remove_tree("out", [](const platform::TreeDir& dir) -> Status {
      auto marker = dir.read_file(".trelm-managed.json", 1 << 20);
      if (!marker || marker->outcome != platform::TreeFileRead::Outcome::regular) return fail("not an export");
      return {};
    });
    if (!removed) return "removal: " + removed.error().to_string();
    // Entries cannot be unlinked from a directory with mode 0555 without root, so success here
    // shows that the removal, unlike an export, deals with such modes itself.
    if (fs::exists(d)) return "the read-only export directory is still there";
    return "";
  });
  // Checked first, because a skip text is not empty and would otherwise count as a failure.
  if (problem.starts_with("SKIP")) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}

// A path of more than 20,000 bytes (no system call ever sees a path of 4,096 bytes or more) is
// exported, edited on disk, imported, deleted by a re-export with its empty parents, and the
// export directory removed.
TEST(Export, VeryLongPathExportImportRemove) {
  std::string deep;
  // Each component takes 205 bytes with its slash: three digits, a dash, 200 letters. 97 of them
  // make 19,885, so the loop stops after 98 with 20,090, and every name stays below the 255-byte
  // limit.
  for (int i = 0; deep.size() < 20000; ++i) deep += fmt::format("{:03}-", i) + std::string(200, 'p') + "/";
  const std::string path = deep + "file.txt";
  ASSERT_GT(path.size(), 20000u);
  ExportFixture f({{path, File{"deep"}}, {"top", File{"T"}}});
  const fs::path d = f.outside.path() / "out";
  auto exported = f.export_to(d);
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  // std::filesystem would pass the whole path to the system and be refused for its length, so the
  // test reads and writes this file through TreeDir as well.
  auto root = platform::TreeDir::open(d.string());
  ASSERT_TRUE(root.has_value()) << root.error().to_string();
  auto on_disk = root->read_file(path, 100);
  ASSERT_TRUE(on_disk.has_value()) << on_disk.error().to_string();
  EXPECT_EQ(on_disk->bytes, "deep");

  // Changes both bytes and mode, so the import has to carry the two back along the long path.
  ASSERT_TRUE(root->write_file(path, "edited", platform::WriteOptions{.executable = true}).has_value());
  auto imported = f.import_from(d, {path});
  ASSERT_TRUE(imported.has_value()) << imported.error().to_string();
  EXPECT_EQ(f.workspace_files()[path], (File{"edited", "100755"}));

  f.edit({{path, std::nullopt}});
  exported = f.export_to(d);
  ASSERT_TRUE(exported.has_value()) << exported.error().to_string();
  // A single remaining first-level directory would show here, so the exact list proves that all 98
  // emptied parents are gone.
  auto names = root->list_names();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{".trelm-managed.json", "top"}));

  // Put it back, then remove the whole directory.
  f.edit({{path, File{"again"}}});
  ASSERT_TRUE(f.export_to(d).has_value());
  auto parent = platform::TreeDir::open(f.outside.path().string());
  ASSERT_TRUE(parent.has_value());
  // This check accepts whatever it is given; the point here is the depth of the tree, not the
  // decision to remove it.
  auto removed = parent->remove_tree("out", [](const platform::TreeDir&) -> Status { return {}; });
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(d));
}

}  // namespace
}  // namespace trelm
