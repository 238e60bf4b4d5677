// Export into managed directories and import back: the layout checked against git's own archive,
// the ownership rules of re-exports (each refusal leaves the directory as it was), modes both
// ways, hostile trees (links planted at files and directories, FIFOs), and the import's checks
// and its single commit against a concurrent edit.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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
#include "tests/engine/store_fixture.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using test_support::message_of;
using test_support::StoreFixture;
using test_support::StoreTempDir;

constexpr std::string_view BASE_COMMIT = "cccccccccccccccccccccccccccccccccccccccc";

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::pair<int, std::string> shell(const std::string& command) {
  std::pair<int, std::string> r{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.second.append(buf, n);
  int st = pclose(p);
  r.first = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(p, executable ? fs::perms(0755) : fs::perms(0644));
}

// Every entry beneath `root` as "mode path" lines (links described, never followed), and file
// contents, so that "unchanged" can be asserted exactly.
std::string snapshot(const fs::path& root) {
  std::map<std::string, std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string line = fmt::format("{:o}", st.st_mode);
    if (S_ISREG(st.st_mode)) line += " " + read_file(it->path());
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).string();
    lines[fs::relative(it->path(), root).string()] = line;
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

struct File {
  std::string bytes;
  std::string mode = "100644";
};

// A store with one repository "repo" and a workspace "ws" whose base commit holds `files`, its
// contents served by the fake Git side.
struct ExportFixture : StoreFixture {
  StoreTempDir outside;  // destinations live here, outside the home
  int next_oid = 1;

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

  WorkspaceContext context() {
    Workspace ws = *engine->load_workspace("ws");
    Repository repository = *engine->load_repository(ws.repo);
    WorkspaceTree loaded = *engine->workspace_tree(ws);
    return WorkspaceContext{ws, repository, loaded.head, loaded.tree};
  }
  std::string head() { return engine->load_workspace("ws")->head; }

  Result<nlohmann::json> export_to(const fs::path& destination, std::string glob = "") {
    nlohmann::json args{{"workspace", "ws"}, {"destination", destination.string()}};
    if (!glob.empty()) args["glob"] = glob;
    return workspace_export(*engine, context(), args);
  }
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
        changes[path] = std::nullopt;
        continue;
      }
      BlobEntry blob = *engine->make_blob_entry(file->bytes, file->mode);
      blobs[blob.entry.oid] = blob.compressed;
      changes[path] = blob.entry;
    }
    Workspace ws = *engine->load_workspace("ws");
    auto committed = commit_revision(*engine, ws, ws.head, changes, blobs, "edit", false);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  }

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

bool operator==(const File& a, const File& b) { return a.bytes == b.bytes && a.mode == b.mode; }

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
  const std::string git = "env GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@e "
                          "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@e git -C " + quote(repo) + " ";
  ASSERT_EQ(shell(git + "init -q && " + git + "add -A && " + git + "commit -qm init").first, 0);

  // The commit's tree as the fake Git side serves it.
  std::map<std::string, File> files;
  std::string listing = shell(git + "ls-tree -r HEAD").second;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::string mode = line.substr(0, 6);
    std::string path = line.substr(line.find('\t') + 1);
    files[path] = File{read_file(repo / path), mode};
  }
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
  ASSERT_EQ(shell(git + "-c tar.umask=0022 archive HEAD | tar -x --no-same-permissions -C " + quote(archive)).first, 0);
  auto diff = shell("diff -r -x .trelm-managed.json " + quote(archive) + " " + quote(out));
  EXPECT_EQ(diff.first, 0) << diff.second;
  EXPECT_EQ(modes(out), modes(archive));
  EXPECT_NE(modes(out).find("755 bin/run.sh"), std::string::npos);

  // After edits: the same edits committed in git and archived.
  f.edit({{"README", File{"changed\n", "100644"}},
          {"src/a/deep/x.c", std::nullopt},
          {"new/script", File{"#!/bin/sh\n", "100755"}},
          {"tool", File{"#!/bin/sh\n", "100644"}}});
  write_file(repo / "README", "changed\n");
  fs::remove(repo / "src/a/deep/x.c");
  write_file(repo / "new/script", "#!/bin/sh\n", true);
  fs::permissions(repo / "tool", fs::perms(0644));
  ASSERT_EQ(shell(git + "add -A && " + git + "commit -qm edits").first, 0);
  result = f.export_to(out);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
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
         EXPECT_FALSE(fs::exists(d / "dir/sub"));
         EXPECT_TRUE(fs::exists(d / "dir/stay"));
       }},
      {"user edit overwritten", true, [](auto&, const fs::path& d) { write_file(d / "keep", "user"); }, "", "",
       [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "keep"), "K"); }},
      {"untracked elsewhere left alone", true, [](auto&, const fs::path& d) { write_file(d / "mine", "u"); }, "",
       "", [](ExportFixture&, const fs::path& d) { EXPECT_EQ(read_file(d / "mine"), "u"); }},
      {"untracked in the way", true,
       [](ExportFixture& f, const fs::path& d) {
         write_file(d / "newfile", "user");
         f.edit({{"newfile", File{"ws"}}});
       },
       "", "refusing to overwrite untracked physical path: newfile", nullptr},
      {"same bytes adopted, mode set", true,
       [](ExportFixture& f, const fs::path& d) {
         write_file(d / "newfile", "ws");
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
         f.edit({{"keep", std::nullopt}});
         fs::remove(d / "keep");
         write_file(d / "keep/inner", "i");
       },
       "", "tracked path became directory: keep", nullptr},
      {"glob narrowing", true, [](auto&, auto&) {}, "src/**", "",
       [](ExportFixture&, const fs::path& d) {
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
         text.replace(text.find("\"repo\": \"repo\""), 14, "\"repo\": \"else\"");
         std::ofstream(d / ".trelm-managed.json", std::ios::trunc) << text;
       },
       "", "export belongs to another trelm home or repository", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportFixture f(base);
    const fs::path d = f.outside.path() / "out";
    if (c.first) ASSERT_TRUE(f.export_to(d).has_value());
    else fs::create_directories(d);
    c.prepare(f, d);
    if (!c.first && c.name == "missing directory is created") fs::remove(d);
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
      EXPECT_EQ(snapshot(d), before);
    }
  }
}

TEST(Export, RefusedDestinations) {
  ExportFixture f({{"a", File{"A"}}});
  StoreTempDir checkout;
  Repository other;
  other.id = "other";
  other.path = checkout.path();
  std::string text;
  ASSERT_TRUE(other.write_json(text).has_value());
  ASSERT_TRUE(store_record_bytes(f.db(), "r/other", text).has_value());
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
  EXPECT_FALSE(fs::exists(checkout.path() / "inside"));
  EXPECT_FALSE(fs::exists(f.engine->home / "x"));
  EXPECT_EQ(message_of(f.export_to(f.outside.path() / "g", "{a")),
            "invalid glob '{a': unclosed alternate group; missing '}'");
  nlohmann::json missing{{"workspace", "ws"}};
  EXPECT_EQ(message_of(workspace_export(*f.engine, f.context(), missing)), "missing string argument: destination");
  // The routine itself checks the form of the path it is handed.
  EXPECT_EQ(message_of(export_workspace(*f.engine, f.context().workspace, f.context().tree, "rel")),
            "destination must be absolute");
  EXPECT_EQ(message_of(export_workspace(*f.engine, f.context().workspace, f.context().tree,
                                        (f.outside.path() / "./x").string())),
            "destination cannot contain dot path components");
}

// ---- hostile trees ----

TEST(Export, PlantedLinksAreNeverFollowed) {
  ExportFixture f({{"f", File{"F"}}, {"d/g", File{"G"}}});
  StoreTempDir secret_dir;
  const fs::path secret = secret_dir.path() / "secret";
  write_file(secret, "SECRET");
  write_file(secret_dir.path() / "g", "outside");
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());

  // A link at an owned file: replaced by the file, the link's target untouched.
  f.edit({{"f", File{"F2"}}});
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
  EXPECT_EQ(message_of(f.export_to(d)), "symlink in physical path: " + (d / "d").string());
  EXPECT_EQ(read_file(secret_dir.path() / "g"), "outside");

  // A link at an untracked path in the way: refused, target untouched.
  fs::remove(d / "d");
  f.edit({{"n", File{"N"}}});
  fs::create_symlink(secret, d / "n");
  EXPECT_EQ(message_of(f.export_to(d)), "refusing to overwrite untracked physical path: n");
  EXPECT_EQ(read_file(secret), "SECRET");

  // A destination reached through a link.
  const fs::path via = f.outside.path() / "via";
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
  ASSERT_EQ(::mkfifo((d / "p").c_str(), 0644), 0);
  EXPECT_EQ(message_of(f.import_from(d, {"p"})), "import path is not a regular file");
  EXPECT_EQ(f.head(), head);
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
  EXPECT_EQ(revision.changes.size(), 6u);  // "same" and the unlisted deletion are not among them
  EXPECT_EQ(revision.changes.count("same"), 0u);

  // The directory still describes the revision it was exported from.
  EXPECT_EQ(message_of(f.import_from(d, {"edit"})),
            "export/revision mismatch; export again or resolve edits explicitly");
  // Exporting again finds the imported files in place.
  ASSERT_TRUE(f.export_to(d).has_value());
  EXPECT_EQ(read_file(d / "unlisted_gone"), "U");
  // Unchanged listed file only: an empty revision.
  const std::string before = f.head();
  result = f.import_from(d, {"same"});
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_NE(f.head(), before);
  EXPECT_TRUE(f.engine->load_revision(f.head())->changes.empty());
}

TEST(Import, Refusals) {
  ExportFixture f({{"a", File{"A"}}, {"dir/b", File{"B"}}});
  const fs::path d = f.outside.path() / "out";
  ASSERT_TRUE(f.export_to(d).has_value());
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
    ASSERT_TRUE(f.export_to(d).has_value());
    write_file(d / "a", "import " + std::to_string(round));
    const WorkspaceContext ctx = f.context();
    const std::string head = ctx.workspace.head;
    BlobEntry blob = *f.engine->make_blob_entry("edit " + std::to_string(round), "100644");
    std::atomic<int> go{0};
    Result<nlohmann::json> imported = nlohmann::json{};
    Result<Workspace> edited = ctx.workspace;
    std::thread importer([&] {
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
    const int failures = int(!imported.has_value()) + int(!edited.has_value());
    ASSERT_EQ(failures, 1) << message_of(imported) << " / " << message_of(edited);
    const std::string error = !imported ? imported.error().to_string() : edited.error().to_string();
    EXPECT_TRUE(error.starts_with("revision conflict")) << error;
  }
}

}  // namespace
}  // namespace trelm
