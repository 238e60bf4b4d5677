/*
 * Walks the registered repositories and turns each marked tree under the home's build folder into
 * a lease directory, handling one repository completely before the next. Checks and loads come
 * first, so a bad marker or an unloadable revision fails before anything is moved. Then the lease
 * is stored as "creating", the folders are renamed into place, the Git view is built and the lease
 * is stored again as "ready". Each rename is skipped when its work is already done, which lets a
 * later run continue from a partly filled lease directory.
 */
#include "leases/legacy_builds.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/temporary_view.hpp"
#include "leases/lease_ids.hpp"
#include "leases/leases.hpp"
#include "operations/export_ops.hpp"
#include "platform/files.hpp"
#include "platform/snapshot_files.hpp"
#include "platform/tree_fs.hpp"
#include "util/json_reader.hpp"

namespace trelm {

namespace {

namespace fs = std::filesystem;

// Looks at the path itself, so a link counts as existing even when its target is gone. A failed
// lookup is returned as an error, not taken for absence.
Result<bool> exists_unfollowed(const fs::path& path) {
  std::optional<platform::FileInfo> info = TRELM_TRY(platform::link_info(path));
  return info.has_value();
}

// Renames `from` to `to`, which must not exist; the parent of `to` is made when missing.
Status move_into(const fs::path& from, const fs::path& to) {
  TRELM_TRY(platform::TreeDir::create(to.parent_path().string()));
  const bool moved = TRELM_TRY(platform::rename_no_replace(from, to));
  if (!moved) return fail("legacy build target already exists: {}", to.string());
  return {};
}

// A missing member or one of another type gives false; the type test must precede get_ref, which
// throws on a mismatch.
bool string_member_is(const nlohmann::json& object, std::string_view name, std::string_view value) {
  auto it = object.find(std::string(name));
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

Status adopt(Engine& engine, const Repository& repository) {
  const std::string& repo = repository.id;
  const fs::path legacy = engine.home / "build" / repo;
  TRELM_TRY_VOID(reject_reparse_points(legacy.string()));
  // The lease id must stay an identifier, or the lease could be written but never released.
  const std::string id = fit_identifier("legacy-", repo, "");
  TRELM_TRY_VOID(validate_identifier(id));
  const fs::path dir = lease_directory(engine, id);
  const fs::path moved_tree = dir / "tree";

  const bool legacy_exists = TRELM_TRY(exists_unfollowed(legacy));
  if (!legacy_exists) {
    TRELM_TRY_VOID(reject_reparse_points(moved_tree.string()));
    if (!TRELM_TRY(exists_unfollowed(moved_tree))) return {};
  }
  // The marker travels with the tree, so after an interrupted run it is read from the lease
  // directory instead.
  const fs::path source = legacy_exists ? legacy : moved_tree;

  const fs::path marker_path = source / EXPORT_CONTROL_FILE;
  TRELM_TRY_VOID(reject_reparse_points(marker_path.string()));
  std::optional<platform::FileInfo> marker_info = TRELM_TRY(platform::link_info(marker_path));
  // A tree without a regular marker file is left where it is and counts as success; a marker that
  // names another home or repository is an error.
  if (!marker_info || marker_info->type != platform::FileInfo::Type::regular) return {};
  const std::string text = TRELM_TRY(platform::read_file(marker_path));
  const nlohmann::json marker = TRELM_TRY(json::read_json_value(text));
  if (!marker.is_object() || !string_member_is(marker, "home", engine.home.string()) ||
      !string_member_is(marker, "repo", repo))
    return fail("legacy build ownership mismatch");
  auto workspace = marker.find("workspace");
  if (workspace == marker.end() || !workspace->is_string()) return fail("legacy workspace missing");
  auto revision_id = marker.find("revision");
  if (revision_id == marker.end() || !revision_id->is_string()) return fail("legacy revision missing");
  const Revision revision = TRELM_TRY(engine.load_revision(revision_id->get<std::string>()));

  Lease lease;
  lease.id = id;
  lease.workspace = workspace->get<std::string>();
  lease.repo = repo;
  lease.revision = revision_id->get<std::string>();
  lease.purpose = std::string(LEGACY_PURPOSE);
  lease.build = true;
  lease.expires_at = unix_time_seconds();  // due at once
  lease.state = "creating";
  TRELM_TRY_VOID(reject_reparse_points(dir.string()));
  // The record is stored before the directory is made, so a stop between the two leaves a record
  // without a directory, and the next run takes this branch again.
  if (!TRELM_TRY(exists_unfollowed(dir))) {
    TRELM_TRY_VOID(store_lease(engine, lease));
    platform::TreeDir root = TRELM_TRY(platform::TreeDir::create(temporary_root(engine).string()));
    platform::TreeDir made = TRELM_TRY(root.create_new_dir(id));
    TRELM_TRY_VOID(made.write_file("owner", id, platform::WriteOptions{}));
  } else {
    TRELM_TRY_VOID(check_temporary_ownership(engine, lease));
  }

  if (!TRELM_TRY(exists_unfollowed(moved_tree))) TRELM_TRY_VOID(move_into(legacy, moved_tree));
  for (std::string_view name : std::array<std::string_view, 4>{"build-git", "targets", "environments", "artifacts"}) {
    const fs::path from = engine.home / std::string(name) / repo;
    TRELM_TRY_VOID(reject_reparse_points(from.string()));
    // For repository "abc", build-git/abc becomes git, while targets/abc becomes targets/abc
    // inside the lease directory. A folder moved by an earlier run is no longer at its old place
    // and is passed over.
    const fs::path to = name == "build-git" ? dir / "git" : dir / std::string(name) / repo;
    if (TRELM_TRY(exists_unfollowed(from))) TRELM_TRY_VOID(move_into(from, to));
  }
  // An old Git directory may borrow objects from the checkout; the view brings its own.
  const fs::path alternates = dir / "git" / "objects" / "info" / "alternates";
  TRELM_TRY_VOID(reject_reparse_points(alternates.string()));
  TRELM_TRY(platform::remove_file(alternates));

  // The tree is that of the revision the marker names, wherever the workspace's head stands now.
  const WorkspaceTree tree = TRELM_TRY(engine.workspace_tree(Workspace{lease.workspace, repo, lease.revision}));
  GitReaderContext git;
  {
    // The inner scope releases the view before the lease is marked ready.
    RepositoryPtr view = TRELM_TRY(materialize_temporary_view(*engine.database, repository, dir / "git", moved_tree,
                                                              revision.base, tree.tree,
                                                              engine_content_reader(engine, repository, git)));
  }
  lease.state = "ready";
  return store_lease(engine, lease);
}

}  // namespace

Status reclaim_legacy_builds(Engine& engine) {
  for (const auto& [key, value] : TRELM_TRY(list_records(*engine.database, "r/"))) {
    const Repository repository = TRELM_TRY(Repository::from_json_text(value));
    // Repositories adopted before a failure stay adopted, since each stores its own lease.
    TRELM_TRY_VOID(adopt(engine, repository));
  }
  return {};
}

}  // namespace trelm
