// Preparing a copy again after a tool changed it: whatever the tool did to a file, the capture
// sees the change and the re-prepared copy is byte for byte and mode for mode what a fresh copy
// of the same revision holds, with the same Git index, HEAD and references. The copy's files are
// first left to age past the stamps' seal, so that the stamps really vouch for them and a skip
// that trusted a stale stamp would show.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "leases/recovery.hpp"
#include "operations/export_ops.hpp"
#include "platform/tree_fs.hpp"
#include "temporary_fixture.hpp"

namespace trelm::temporary_test {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` but the ".git" link file (which names its own copy's Git directory):
// its kind, permission bits and, for a file, its bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = fs::relative(it->path(), root).string();
    if (path == ".git") continue;
    const auto status = it->symlink_status();
    std::string value = std::to_string(static_cast<int>(status.type())) + " " +
                        std::to_string(static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) value += " " + slurp(it->path());
    out[path] = value;
  }
  return out;
}

// Keeps the modification time of `path` across `change`.
void keeping_mtime(const fs::path& path, const std::function<void()>& change) {
  const fs::file_time_type before = fs::last_write_time(path);
  change();
  fs::last_write_time(path, before);
}

// Writes `bytes` over the file in place (same inode).
void overwrite(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(out) << path;
  out << bytes;
}

struct TaskCase {
  const char* name;
  // What the tool does in the copy's work tree.
  std::function<void(const fs::path& tree)> task;
  // What the workspace does meanwhile: path -> new content (the copy is then refreshed to it).
  std::map<std::string, std::string> workspace_writes;
  // The capture's answer: path -> "deleted" or "<mode> <bytes>"; an empty map: nothing saved.
  std::map<std::string, std::string> captured;
  // The capture's error and the preparation's error, when they fail.
  std::string capture_error;
  std::string prepare_error;
  // Files the tool made that the refresh leaves in place (the export removes only its own).
  std::set<std::string> left;
};

class ReprepareTest : public TemporaryCopyTest {
 protected:
  std::shared_ptr<Engine> engine() { return engine_; }

  // How many files of the copy the stamps of its last preparation vouch for.
  std::size_t vouched(const Lease& lease) {
    const ExportStamps stamps = ExportStamps::load(lease_stamps_path(*engine_, lease.id).string());
    auto w = engine_->load_workspace("w");
    auto tree = engine_->workspace_tree(*w);
    auto dir = platform::TreeDir::open((this->dir(lease.id) / "tree").string());
    EXPECT_TRUE(dir);
    std::size_t count = 0;
    for (const auto& [path, entry] : tree->tree) {
      auto now = dir->stamp(path);
      if (now && *now && stamps.vouches_for(path, entry, **now)) ++count;
    }
    return count;
  }

  // A fresh lease whose files are older than its stamps' seal: prepared again (which changes
  // nothing) until the stamps vouch for every file.
  Lease aged_lease() {
    Lease lease = load_lease(this->lease()["id"]);
    const std::size_t files = engine_->workspace_tree(*engine_->load_workspace("w"))->tree.size();
    for (int attempt = 0; attempt < 400 && vouched(lease) != files; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(prepare_again(lease), "");
    }
    EXPECT_EQ(vouched(lease), files) << "the stamps never came to vouch for the copy";
    return lease;
  }

  // The recovery workspace's changes as "deleted" or "<mode> <bytes>" per path.
  std::map<std::string, std::string> changes_of(const std::string& workspace) {
    std::map<std::string, std::string> out;
    auto w = engine_->load_workspace(workspace);
    EXPECT_TRUE(w);
    auto revision = engine_->load_revision(w->head);
    EXPECT_TRUE(revision);
    for (const auto& [path, entry] : revision->changes) {
      out[path] = entry ? entry->mode + " " + content(workspace, path) : "deleted";
    }
    return out;
  }

  // A fresh copy of each head the cases reach, made once: its files and its Git state.
  struct Reference {
    std::map<std::string, std::string> files, git;
  };
  std::map<std::string, Reference> references_;
  const Reference& reference_of(const std::string& revision) {
    auto found = references_.find(revision);
    if (found != references_.end()) return found->second;
    Lease fresh = load_lease(lease()["id"]);
    const fs::path tree = dir(fresh.id) / "tree";
    Reference made{files_of(tree), git_state_of(tree)};
    EXPECT_TRUE(release_lease(*engine_, fresh, true));
    return references_.emplace(revision, std::move(made)).first->second;
  }

  // Lets the tool do what the case says in the aged copy, then checks the capture and the
  // copy prepared again against a fresh copy.
  void check_case(const TaskCase& c, Lease& copy) {
    const fs::path tree = dir(copy.id) / "tree";
    c.task(tree);
    for (const auto& [path, bytes] : c.workspace_writes)
      ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", path}, {"content", bytes}});

    auto captured = capture_lease_changes(*engine_, copy);
    if (!c.capture_error.empty()) {
      ASSERT_FALSE(captured);
      EXPECT_NE(captured.error().to_string().find(c.capture_error), std::string::npos) << captured.error().to_string();
    } else {
      ASSERT_TRUE(captured) << captured.error().to_string();
      EXPECT_EQ(captured->has_value(), !c.captured.empty());
      if (*captured) {
        EXPECT_EQ(changes_of(**captured), c.captured);
      }
    }

    const std::string prepared = prepare_again(copy);
    if (!c.prepare_error.empty()) {
      EXPECT_NE(prepared.find(c.prepare_error), std::string::npos) << prepared;
      EXPECT_TRUE(fs::is_directory(tree / "a.txt"));
    } else {
      ASSERT_EQ(prepared, "");
      const Reference& reference = reference_of(head());
      std::map<std::string, std::string> actual = files_of(tree);
      for (const std::string& path : c.left) {
        EXPECT_EQ(actual.erase(path), 1u) << path;
      }
      EXPECT_EQ(actual, reference.files);
      EXPECT_EQ(slurp(tree / ".git"), "gitdir: " + (dir(copy.id) / "git").string() + "\n");
      std::map<std::string, std::string> git_expected = reference.git;
      std::set<std::string> others(c.left);
      others.insert(std::string(EXPORT_CONTROL_FILE));
      std::string untracked;
      for (const std::string& path : others) untracked += (untracked.empty() ? "" : "\n") + path;
      git_expected["untracked"] = untracked;
      EXPECT_EQ(git_state_of(tree), git_expected);
      EXPECT_EQ(run(git(tree) + "fsck --strict 2>&1").status, 0);
    }
  }
};

TEST_F(ReprepareTest, EveryChangeATaskMakesIsCapturedAndRepaired) {
  config_.max_temporary_copies = 8;
  open();
  // Two files of one size, for a rename that keeps the size.
  ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "d/same.txt"}, {"content", "same\n"}});

  const std::vector<TaskCase> cases = {
      {"nothing", [](const fs::path&) {}, {}, {}, "", "", {}},
      {"edited in place, size and modification time kept",
       [](const fs::path& t) { keeping_mtime(t / "a.txt", [&] { overwrite(t / "a.txt", "EDITED\n"); }); },
       {}, {{"a.txt", "100644 EDITED\n"}}, "", "", {}},
      {"replaced by a new file of the same size and modification time",
       [](const fs::path& t) {
         write_file(t / "d/replacement", "DEEP\n");
         fs::last_write_time(t / "d/replacement", fs::last_write_time(t / "d/e.txt"));
         fs::rename(t / "d/replacement", t / "d/e.txt");
       },
       {}, {{"d/e.txt", "100644 DEEP\n"}}, "", "", {}},
      {"made executable",
       [](const fs::path& t) { fs::permissions(t / "a.txt", fs::perms(0755)); },
       {}, {{"a.txt", "100755 edited\n"}}, "", "", {}},
      {"made not executable",
       [](const fs::path& t) { fs::permissions(t / "run.sh", fs::perms(0644)); },
       {}, {{"run.sh", "100644 #!/bin/sh\necho run\n"}}, "", "", {}},
      {"deleted", [](const fs::path& t) { fs::remove(t / "new.txt"); }, {}, {{"new.txt", "deleted"}}, "", "", {}},
      {"a file added", [](const fs::path& t) { write_file(t / "d/added.txt", "added\n"); },
       {}, {{"d/added.txt", "100644 added\n"}}, "", "", {"d/added.txt"}},
      {"renamed away",
       [](const fs::path& t) { fs::rename(t / "new.txt", t / "moved.txt"); },
       {}, {{"moved.txt", "100644 new\n"}, {"new.txt", "deleted"}}, "", "", {"moved.txt"}},
      {"renamed over a tracked file of the same size and modification time",
       [](const fs::path& t) {
         const auto mtime = fs::last_write_time(t / "d/e.txt");
         fs::rename(t / "d/same.txt", t / "d/e.txt");
         fs::last_write_time(t / "d/e.txt", mtime);
       },
       {}, {{"d/e.txt", "100644 same\n"}, {"d/same.txt", "deleted"}}, "", "", {}},
      {"replaced by a link to a file of the same bytes",
       [](const fs::path& t) {
         write_file(t / "elsewhere", "edited\n");
         fs::remove(t / "a.txt");
         fs::create_symlink("elsewhere", t / "a.txt");
       },
       {}, {}, "symlink in physical path", "", {"elsewhere"}},
      {"replaced by a directory",
       [](const fs::path& t) {
         fs::remove(t / "a.txt");
         write_file(t / "a.txt" / "inner", "x\n");
       },
       {}, {}, "recovery source became a directory: a.txt", "Is a directory", {}},
      {"the workspace moved on to bytes of the same size",
       [](const fs::path&) {}, {{"a.txt", "EDITED\n"}}, {}, "", "", {}},
  };

  for (const TaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    Lease copy = aged_lease();
    check_case(c, copy);
    EXPECT_TRUE(release_lease(*engine_, copy, true));
  }
}

}  // namespace
}  // namespace trelm::temporary_test
