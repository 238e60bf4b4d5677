#include "leases/recovery.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "engine/paths.hpp"
#include "lease_fixture.hpp"
#include "leases/lease_ids.hpp"
#include "util/base64.hpp"

namespace trelm {
namespace {

using namespace lease_test;
namespace fs = std::filesystem;

// `text` is exactly `digits` lower-case hex digits.
bool lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string b3sum_of(const fs::path& file) {
  std::string out = sh("b3sum --no-names " + quote(file));
  return out.substr(0, 64);
}

std::string b3sum_text(const std::string& text) {
  TempDir scratch;
  write_file(scratch.path() / "t", text);
  return b3sum_of(scratch.path() / "t");
}

class RecoveryTest : public LeaseTest {
 protected:
  // The records a capture may write, counted.
  std::size_t written() { return count("w/") + count("v/") + count("b/"); }

  // A fresh ready copy of workspace `w`.
  Lease fresh_copy(const std::string& workspace = "w", const std::string& id = "") {
    Lease lease = make_lease(workspace, id, "fix the build");
    prepare(lease);
    return lease;
  }

  // Captures the copy's changes; answers the head revision of the workspace they were saved to,
  // or nothing (the failure recorded) when nothing was saved.
  std::optional<Revision> captured_revision(const Lease& lease) {
    auto name = capture_lease_changes(*engine_, lease);
    EXPECT_TRUE(name) << name.error().to_string();
    if (!name) return std::nullopt;
    EXPECT_TRUE(name->has_value());
    if (!name->has_value()) return std::nullopt;
    auto workspace = engine_->load_workspace(**name);
    EXPECT_TRUE(workspace) << workspace.error().to_string();
    if (!workspace) return std::nullopt;
    auto revision = engine_->load_revision(workspace->head);
    EXPECT_TRUE(revision) << revision.error().to_string();
    if (!revision) return std::nullopt;
    return std::move(*revision);
  }
};

// One copy holding every kind of edit at once: what is saved, with which mode, what is left
// out, and that the saved contents are the bytes on disk.
TEST_F(RecoveryTest, CapturesEditsWithModesAndLeavesOutIgnoredAndDependencyFiles) {
  create("w");
  commit_files("w", {{"tool.sh", FileSpec{"#!/bin/sh\necho tool\n", true}},
                     {"node_modules/kept.js", FileSpec{"kept\n"}},
                     {".gitignore", FileSpec{"*.log\n"}}});
  Lease lease = fresh_copy();
  const fs::path c = copy_of(lease);
  put_file(c, "a.txt", {"edited a\n"});
  put_file(c, "tool.sh", {"#!/bin/sh\necho edited\n", true});
  fs::remove(c / "d/e.txt");
  put_file(c, "new.txt", {"new file\n"});
  put_file(c, "new.sh", {"#!/bin/sh\necho new\n", true});
  put_file(c, "b.txt", {"bee\n", true});  // same bytes, now executable
  put_file(c, "debug.log", {"ignored by the copy's rules\n"});
  put_file(c, "node_modules/kept.js", {"kept edited\n"});
  for (const char* path : {"node_modules/pkg/index.js", ".venv/x", "target/debug/y", "cdk.out/z",
                           "__pycache__/m.pyc", "src/.git/config", "lib/node_modules/deep.js",
                           "lib/.trelm-managed.json"})
    put_file(c, path, {"left out\n"});
  // Names that only resemble an excluded one are saved.
  put_file(c, "targets/kept.txt", {"near miss\n"});
  put_file(c, "lib/node_modules.txt", {"near miss too\n"});

  const auto before = snapshot(lease_dir(lease));
  const std::size_t records_before = count("b/");
  auto name = capture_lease_changes(*engine_, lease);
  ASSERT_TRUE(name) << name.error().to_string();
  ASSERT_TRUE(name->has_value());
  EXPECT_EQ(snapshot(lease_dir(lease)), before);  // the copy is not touched

  const std::string stem = "recovery-" + lease.id + "-";
  EXPECT_EQ(name->value().substr(0, stem.size()), stem);
  EXPECT_TRUE(lower_hex(std::string_view(**name).substr(stem.size()), 8)) << **name;
  auto workspace = engine_->load_workspace(**name);
  ASSERT_TRUE(workspace) << workspace.error().to_string();
  EXPECT_EQ(workspace->repo, "r1");
  auto revision = engine_->load_revision(workspace->head);
  ASSERT_TRUE(revision) << revision.error().to_string();
  auto leased = engine_->load_revision(lease.revision);
  ASSERT_TRUE(leased);
  EXPECT_EQ(revision->parent, lease.revision);
  EXPECT_EQ(revision->base, leased->base);
  EXPECT_EQ(revision->message, "Recovered temporary copy " + lease.id + " (fix the build)");

  const std::map<std::string, std::optional<std::string>> expected_modes = {
      {"a.txt", "100644"},       {"b.txt", "100755"},        {"d/e.txt", std::nullopt},
      {"lib/node_modules.txt", "100644"}, {"new.sh", "100755"}, {"new.txt", "100644"},
      {"node_modules/kept.js", "100644"}, {"targets/kept.txt", "100644"}, {"tool.sh", "100755"},
  };
  std::map<std::string, std::optional<std::string>> modes;
  for (const auto& [path, entry] : revision->changes) modes[path] = entry ? std::optional(entry->mode) : std::nullopt;
  EXPECT_EQ(modes, expected_modes);

  // Contents: the blob id is the BLAKE3 of the file on disk, and reading the recovery
  // workspace's file answers the file's bytes.
  std::size_t blobs = 0;
  for (const auto& [path, entry] : revision->changes) {
    if (!entry) continue;
    ++blobs;
    EXPECT_EQ(entry->source, "blob") << path;
    EXPECT_EQ(entry->oid, b3sum_of(c / path)) << path;
    EXPECT_EQ(entry->size, fs::file_size(c / path)) << path;
    nlohmann::json read = ok("files_read", {{"workspace", **name}, {"path", path}, {"binary", true}});
    auto bytes = base64_decode(read.value("base64", std::string()));
    ASSERT_TRUE(bytes) << path;
    std::ifstream in(c / path, std::ios::binary);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string(std::istreambuf_iterator<char>(in), {})) << path;
  }
  // Each saved file has its own new blob record.
  EXPECT_EQ(count("b/"), records_before + blobs);
  bool listed = false;
  for (const auto& w : ok("workspace_list", nlohmann::json::object())) listed |= w["id"] == **name;
  EXPECT_TRUE(listed);
}

// A file of the same size with other bytes is an edit whether the revision keeps its content
// in the repository or as a blob record; the same bytes in the same mode are no edit.
TEST_F(RecoveryTest, SameSizeEditsAreSeenForBothContentSources) {
  create("w");
  commit_files("w", {{"kept.txt", FileSpec{"blob one\n"}}, {"edited.txt", FileSpec{"blob two\n"}}});
  std::map<std::string, std::string> sources;
  const nlohmann::json listed = ok("files_list", {{"workspace", "w"}});
  for (const auto& entry : listed["entries"])
    sources[entry["path"].get<std::string>()] = entry["source"].get<std::string>();
  ASSERT_EQ(sources["a.txt"], "git");
  ASSERT_EQ(sources["b.txt"], "git");
  ASSERT_EQ(sources["kept.txt"], "blob");
  ASSERT_EQ(sources["edited.txt"], "blob");

  Lease lease = fresh_copy();
  const fs::path c = copy_of(lease);
  put_file(c, "a.txt", {"TWO\n"});
  put_file(c, "edited.txt", {"blob TWO\n"});
  put_file(c, "b.txt", {"bee\n"});          // rewritten with the same bytes
  put_file(c, "kept.txt", {"blob one\n"});  // likewise
  auto revision = captured_revision(lease);
  ASSERT_TRUE(revision);
  std::map<std::string, std::string> saved;
  for (const auto& [path, entry] : revision->changes) {
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(entry->oid, b3sum_of(c / path)) << path;
    saved[path] = entry->mode;
  }
  EXPECT_EQ(saved, (std::map<std::string, std::string>{{"a.txt", "100644"}, {"edited.txt", "100644"}}));
}

// Edits made right after preparation, even ones that leave size and modification time as they
// were, are saved; Git's diff in the copy (the executable bit honoured) names the same files.
TEST_F(RecoveryTest, EditsRightAfterPreparationAreSavedAndSeenByGit) {
  create("w");
  commit_files("w", {{"tool.sh", FileSpec{"#!/bin/sh\necho tool\n", true}}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::set<std::string> saved;
  };
  const Case cases[] = {
      {"same size at once", [](const fs::path& c) { put_file(c, "a.txt", {"ONE\n"}); }, {"a.txt"}},
      {"same size, time put back",
       [](const fs::path& c) {
         const auto time = fs::last_write_time(c / "a.txt");
         put_file(c, "a.txt", {"ONE\n"});
         fs::last_write_time(c / "a.txt", time);
       },
       {"a.txt"}},
      {"other size", [](const fs::path& c) { put_file(c, "a.txt", {"one and more\n"}); }, {"a.txt"}},
      {"executable bit added", [](const fs::path& c) { fs::permissions(c / "a.txt", fs::perms(0755)); }, {"a.txt"}},
      {"executable bit removed", [](const fs::path& c) { fs::permissions(c / "tool.sh", fs::perms(0644)); }, {"tool.sh"}},
      {"deleted", [](const fs::path& c) { fs::remove(c / "d/e.txt"); }, {"d/e.txt"}},
  };
  for (bool twice : {false, true}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (twice ? ", prepared twice" : ""));
      Lease lease = fresh_copy();
      if (twice) prepare(lease);
      const fs::path c = copy_of(lease);
      test.edit(c);
      auto revision = captured_revision(lease);
      ASSERT_TRUE(revision);
      std::set<std::string> saved;
      for (const auto& [path, entry] : revision->changes) saved.insert(path);
      EXPECT_EQ(saved, test.saved);
      std::set<std::string> seen;
      // The index holds the copy's revision, so its difference from the work tree is the edit.
      std::istringstream diff(sh("git -C " + quote(c) + " -c core.filemode=true diff --name-only"));
      for (std::string line; std::getline(diff, line);) seen.insert(line);
      EXPECT_EQ(seen, test.saved);
    }
  }
}

TEST_F(RecoveryTest, NothingToSave) {
  create("w");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
  };
  const Case cases[] = {
      {"unchanged copy", [](const fs::path&) {}},
      {"only ignored and left-out files",
       [](const fs::path& c) {
         put_file(c, "node_modules/x.js", {"x\n"});
         // Ignored through the copy's own Git directory.
         write_file(c.parent_path() / "git" / "info" / "exclude", "*.tmp\n");
         put_file(c, "scratch.tmp", {"x\n"});
       }},
      {"no export marker",
       [](const fs::path& c) {
         fs::remove(c / ".trelm-managed.json");
         put_file(c, "a.txt", {"edited\n"});
       }},
      {"no copy at all", [](const fs::path& c) { fs::remove_all(c); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Lease lease = fresh_copy();
    test.edit(copy_of(lease));
    const std::size_t before = written();
    auto name = capture_lease_changes(*engine_, lease);
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_FALSE(name->has_value());
    EXPECT_EQ(written(), before);
  }
}

// Without the ".git" file no status is read: changed and deleted tracked files are still found,
// new files are not.
TEST_F(RecoveryTest, WithoutGitFileOnlyTrackedPathsAreCompared) {
  create("w");
  Lease lease = fresh_copy();
  const fs::path c = copy_of(lease);
  fs::remove(c / ".git");
  put_file(c, "a.txt", {"edited\n"});
  fs::remove(c / "b.txt");
  put_file(c, "new.txt", {"new\n"});
  auto name = capture_lease_changes(*engine_, lease);
  ASSERT_TRUE(name && name->has_value());
  auto revision = engine_->load_revision(engine_->load_workspace(**name)->head);
  ASSERT_TRUE(revision);
  std::set<std::string> paths;
  for (const auto& [path, entry] : revision->changes) paths.insert(path + (entry ? "" : " deleted"));
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "b.txt deleted"}));
}

// The limits and the failures, each of which writes nothing. The small repository holds a.txt
// (4 bytes), b.txt (4), d/e.txt (5) and run.sh (10).
TEST_F(RecoveryTest, LimitsAndFailures) {
  create("w");
  struct Case {
    const char* name;
    std::function<void(Config&)> limits;
    std::function<void(const fs::path&)> edit;
    std::string error;              // empty: the capture succeeds
    std::set<std::string> changes;  // on success: the changed paths, deletions marked
  };
  const std::string explicitly = "source recovery limit exceeded; import or explicitly discard before release";
  const std::string intentionally = "source recovery limit exceeded; import or intentionally discard before release";
  auto edit = [](std::initializer_list<const char*> paths) {
    return [paths = std::vector<std::string>(paths.begin(), paths.end())](const fs::path& c) {
      for (const std::string& p : paths) {
        if (p.front() == '-') fs::remove(c / p.substr(1));
        else put_file(c, p, {"edit\n"});
      }
    };
  };
  const Case cases[] = {
      {"tracked file became a directory", [](Config&) {},
       [](const fs::path& c) {
         fs::remove(c / "a.txt");
         put_file(c, "a.txt/inner.txt", {"x\n"});
       },
       "recovery source became a directory: a.txt", {}},
      {"tracked file became a link", [](Config&) {},
       [](const fs::path& c) {
         fs::remove(c / "a.txt");
         fs::create_symlink("b.txt", c / "a.txt");
       },
       "", {}},  // error text filled below: it names the physical path
      {"file of exactly max_file_bytes", [](Config& k) { k.max_file_bytes = 10; },
       [](const fs::path& c) { put_file(c, "big.txt", {"0123456789"}); }, "", {"big.txt"}},
      {"one byte over max_file_bytes", [](Config& k) { k.max_file_bytes = 10; },
       [](const fs::path& c) { put_file(c, "big.txt", {"0123456789X"}); },
       "recovery file too large: big.txt; import or explicitly discard before release", {}},
      {"total exactly max_recovery_bytes", [](Config& k) { k.max_recovery_bytes = 10; }, edit({"a.txt", "b.txt"}),
       "", {"a.txt", "b.txt"}},
      {"total over max_recovery_bytes", [](Config& k) { k.max_recovery_bytes = 9; }, edit({"a.txt", "b.txt"}),
       explicitly, {}},
      {"deletions are not counted in bytes", [](Config& k) { k.max_recovery_bytes = 5; }, edit({"a.txt", "-run.sh"}),
       "", {"a.txt", "run.sh deleted"}},
      {"two edits within max_results 2", [](Config& k) { k.max_results = 2; }, edit({"a.txt", "b.txt"}), "",
       {"a.txt", "b.txt"}},
      {"three edits over max_results 2", [](Config& k) { k.max_results = 2; }, edit({"a.txt", "b.txt", "c.txt"}),
       explicitly, {}},
      {"two edits then a deletion", [](Config& k) { k.max_results = 2; }, edit({"a.txt", "b.txt", "-d/e.txt"}),
       intentionally, {}},
      {"a deletion then two edits", [](Config& k) { k.max_results = 2; }, edit({"-a.txt", "b.txt", "run.sh"}),
       explicitly, {}},
      {"an untracked path that is not UTF-8", [](Config&) {},
       [](const fs::path& c) { put_file(c, "bad\xff.txt", {"x\n"}); },
       "Git status path is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3", {}},
      {"a path Git lists but the tree rule refuses", [](Config&) {},
       [](const fs::path& c) { put_file(c, "tab\tname.txt", {"x\n"}); }, "control characters in path", {}},
  };
  const Config original = engine_->config;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Lease lease = fresh_copy();
    const fs::path c = copy_of(lease);
    test.edit(c);
    engine_->config = original;
    test.limits(engine_->config);
    std::string error = test.error;
    if (std::string(test.name) == "tracked file became a link") error = "symlink in physical path: " + (c / "a.txt").string();
    const std::size_t before = written();
    auto name = capture_lease_changes(*engine_, lease);
    engine_->config = original;
    if (!error.empty()) {
      ASSERT_FALSE(name) << "saved " << (name && *name ? **name : "nothing");
      EXPECT_EQ(name.error().to_string(), error);
      EXPECT_EQ(written(), before);
      continue;
    }
    ASSERT_TRUE(name) << name.error().to_string();
    ASSERT_TRUE(name->has_value());
    auto revision = engine_->load_revision(engine_->load_workspace(**name)->head);
    ASSERT_TRUE(revision);
    std::set<std::string> paths;
    for (const auto& [path, entry] : revision->changes) paths.insert(path + (entry ? "" : " deleted"));
    EXPECT_EQ(paths, test.changes);
  }
}

// A failing Git status ends the capture with Git's error and writes nothing.
TEST_F(RecoveryTest, GitStatusFailureEndsTheCapture) {
  create("w");
  Lease lease = fresh_copy();
  const fs::path c = copy_of(lease);
  put_file(c, "a.txt", {"edited\n"});
  write_file(c / ".git", "gitdir: " + (lease_dir(lease) / "nowhere").string() + "\n");
  const std::size_t before = written();
  auto name = capture_lease_changes(*engine_, lease);
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().to_string().find("class="), std::string::npos) << name.error().to_string();
  EXPECT_EQ(written(), before);
}

// A lease id long enough that "recovery-{id}-{8 hex}" breaks the identifier rule gets a
// shortened, still readable name whose fixed part depends only on the id.
TEST_F(RecoveryTest, LongLeaseIdsGiveValidRecoveryNames) {
  create("w");
  const std::string id = "legacy-" + std::string(93, 'r');  // 100 bytes
  Lease lease = fresh_copy("w", id);
  put_file(copy_of(lease), "a.txt", {"edited\n"});
  auto first = capture_lease_changes(*engine_, lease);
  auto second = capture_lease_changes(*engine_, lease);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().to_string());
  ASSERT_TRUE(second && second->has_value());
  const std::string fixed = "recovery-" + id.substr(0, 65) + "-" + b3sum_text(id).substr(0, 16) + "-";
  for (const std::string& name : {**first, **second}) {
    EXPECT_EQ(name.size(), 100u);
    EXPECT_EQ(name.substr(0, fixed.size()), fixed);
    EXPECT_TRUE(lower_hex(std::string_view(name).substr(fixed.size()), 8)) << name;
    EXPECT_TRUE(validate_identifier(name));
    EXPECT_TRUE(engine_->load_workspace(name)) << name;
  }
  EXPECT_NE(**first, **second);
}

TEST(FitIdentifier, KeepsWhatFitsAndShortensTheRestDeterministically) {
  const std::string fits(93, 'a');   // "legacy-" + 93 = 100 bytes
  const std::string over(94, 'a');   // 101 bytes
  const std::string other = std::string(93, 'a') + "b";
  EXPECT_EQ(fit_identifier("legacy-", fits, ""), "legacy-" + fits);
  EXPECT_EQ(fit_identifier("recovery-", "0123abcd", "-1234abcd"), "recovery-0123abcd-1234abcd");
  const std::string shortened = fit_identifier("legacy-", over, "");
  EXPECT_EQ(shortened, "legacy-" + over.substr(0, 76) + "-" + b3sum_text(over).substr(0, 16));
  EXPECT_EQ(shortened.size(), 100u);
  EXPECT_TRUE(validate_identifier(shortened));
  EXPECT_EQ(fit_identifier("legacy-", over, ""), shortened);
  // Ids that share their first bytes still differ once shortened.
  EXPECT_NE(fit_identifier("legacy-", other, ""), shortened);
  const std::string with_suffix = fit_identifier("recovery-", "legacy-" + over, "-0badcafe");
  EXPECT_EQ(with_suffix.size(), 100u);
  EXPECT_EQ(with_suffix.substr(with_suffix.size() - 26), "-" + b3sum_text("legacy-" + over).substr(0, 16) + "-0badcafe");
}

}  // namespace
}  // namespace trelm
