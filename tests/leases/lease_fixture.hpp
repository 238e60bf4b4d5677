// A home over the small repository "r1" (see operations_fixture.hpp) with temporary copies laid
// out by hand: a lease record made here, its directory `<home>/temporary/<id>` with the owner
// marker, the work tree written by the export and the Git directory by the temporary view, as
// lease preparation does. Tests of recovery and of leases share it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

// The shared Git fixture names the source folder for its benchmark repository, which these tests
// do not use; a build that does not define it gets an empty one.
#ifndef TRELM_SOURCE_DIR_FALLBACK
#define TRELM_SOURCE_DIR_FALLBACK ""
#endif

#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/temporary_view.hpp"
#include "operations/commit_revision.hpp"
#include "operations/export_ops.hpp"
#include "operations_fixture.hpp"
#include "records/lease.hpp"

namespace trelm::lease_test {

using namespace ops_test;

// One file of a copy as a test writes or expects it.
struct FileSpec {
  std::string content;
  bool executable = false;
};

class LeaseTest : public OperationsTest {
 protected:
  // Adds one revision to `workspace` writing `files` (path -> content and mode; an absent
  // content deletes); answers the new head.
  std::string commit_files(const std::string& workspace, const std::map<std::string, std::optional<FileSpec>>& files) {
    auto loaded = engine_->load_workspace(workspace);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    ChangeMap changes;
    BlobMap blobs;
    for (const auto& [path, spec] : files) {
      if (!spec) {
        changes[path] = std::nullopt;
        continue;
      }
      auto blob = engine_->make_blob_entry(spec->content, spec->executable ? "100755" : "100644");
      EXPECT_TRUE(blob) << blob.error().to_string();
      changes[path] = blob->entry;
      blobs[blob->entry.oid] = blob->compressed;
    }
    auto committed = commit_revision(*engine_, *loaded, loaded->head, changes, blobs, "test edit", false);
    EXPECT_TRUE(committed) << committed.error().to_string();
    return committed ? committed->head : std::string();
  }

  // A lease of the workspace's head, its record stored, its directory not yet made.
  Lease make_lease(const std::string& workspace, std::string id = "", const std::string& purpose = "tests") {
    auto loaded = engine_->load_workspace(workspace);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    if (id.empty()) id = *new_revision_id();
    Lease lease{id, loaded->id, loaded->repo, loaded->head, purpose, false, 4000000000, "creating", std::nullopt};
    std::string text;
    lease.write_json(text);
    EXPECT_TRUE(store_record_bytes(*engine_->database, "lease/" + id, text));
    return lease;
  }

  std::filesystem::path lease_dir(const Lease& lease) { return engine_->home / "temporary" / lease.id; }
  std::filesystem::path copy_of(const Lease& lease) { return lease_dir(lease) / "tree"; }

  // Lays out the copy as preparation does: owner marker, export, temporary view.
  void prepare(Lease& lease) {
    const std::filesystem::path dir = lease_dir(lease);
    std::filesystem::create_directories(dir);
    write_file(dir / "owner", lease.id);
    auto workspace = engine_->load_workspace(lease.workspace);
    ASSERT_TRUE(workspace) << workspace.error().to_string();
    auto tree = engine_->workspace_tree(*workspace);
    ASSERT_TRUE(tree) << tree.error().to_string();
    ASSERT_TRUE(export_workspace(*engine_, *workspace, tree->tree, (dir / "tree").string()));
    auto repository = engine_->load_repository(workspace->repo);
    ASSERT_TRUE(repository) << repository.error().to_string();
    GitReaderContext git;
    auto view = materialize_temporary_view(*engine_->database, *repository, dir / "git", dir / "tree",
                                           tree->head.base, tree->tree,
                                           engine_content_reader(*engine_, *repository, git));
    ASSERT_TRUE(view) << view.error().to_string();
    lease.state = "ready";
  }

  // Writes a file into a copy with the given mode bits.
  static void put_file(const std::filesystem::path& root, const std::string& path, const FileSpec& spec) {
    write_file(root / path, spec.content);
    std::filesystem::permissions(root / path,
                                 spec.executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
  }

  // Every entry under `root` with its kind, permission bits and content: a fingerprint that
  // shows any change made to a copy.
  static std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
      const auto status = it->symlink_status();
      std::string value = std::to_string(static_cast<int>(status.type())) + " " +
                          std::to_string(static_cast<unsigned>(status.permissions()));
      if (status.type() == std::filesystem::file_type::regular) {
        std::ifstream in(it->path(), std::ios::binary);
        value += " " + std::string(std::istreambuf_iterator<char>(in), {});
      }
      out[std::filesystem::relative(it->path(), root).string()] = value;
    }
    return out;
  }
};

}  // namespace trelm::lease_test
