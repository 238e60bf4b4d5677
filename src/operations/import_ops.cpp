/*
 * Turns files edited in an export directory into one new workspace revision. The directory's
 * control file is read first and must agree with the workspace, the expected revision, the
 * repository and the engine's home before a listed path is looked at. Each path is then read
 * through the same directory handle and compared with the workspace tree, which fills a map of
 * changes and a map of compressed blobs. Both maps reach the commit only after the whole list has
 * passed, so one bad path rejects the entire import.
 */
#include "operations/import_ops.hpp"

#include <string>
#include <utility>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_entries.hpp"
#include "operations/commit_revision.hpp"
#include "operations/export_ops.hpp"
#include "platform/links.hpp"
#include "platform/tree_fs.hpp"
#include "util/json_reader.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeEntryKind;
using platform::TreeFileRead;

constexpr std::string_view MISMATCH = "export/revision mismatch; export again or resolve edits explicitly";

// A non-object, an absent key and a non-string value all count as unequal. The type test must
// precede `get_ref`, which throws on another type, so a malformed control file ends as a mismatch
// error.
bool string_member_equals(const nlohmann::json& object, const char* name, std::string_view expected) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The control file of the export directory, read on the directory's descriptor.
Result<nlohmann::json> read_control(const TreeDir& dir) {
  const std::string physical = dir.physical_path(EXPORT_CONTROL_FILE);
  // UINT64_MAX leaves the control file without a practical size limit, unlike the listed files,
  // which are read with `max_file_bytes`.
  Result<TreeFileRead> read = dir.read_file(EXPORT_CONTROL_FILE, UINT64_MAX);
  if (!read) return fail(std::move(read).error().context("source must be a trelm export"));
  // A missing file arrives as an outcome of a successful read, not as an error, so the system's
  // wording is built here.
  if (read->outcome == TreeFileRead::Outcome::missing) {
    return fail(Error("No such file or directory (os error 2)").context("source must be a trelm export"));
  }
  if (read->outcome == TreeFileRead::Outcome::not_regular) {
    Error cause = read->kind == TreeEntryKind::symlink ? platform::symlink_error(physical)
                                                       : Error(physical + " is not a regular file");
    return fail(std::move(cause).context("source must be a trelm export"));
  }
  return json::read_json_value(read->bytes);
}

}  // namespace

Result<nlohmann::json> workspace_import(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments) {
  const Workspace& workspace = context.workspace;
  const std::string source = TRELM_TRY(required_string_argument(arguments, "source"));
  // The empty test has to come first, because `front()` on an empty string is undefined.
  if (source.empty() || source.front() != '/') return fail("source must be absolute");
  TRELM_TRY_VOID(reject_reparse_points(source));
  const std::string canonical = TRELM_TRY(platform::canonical_path(source));
  // Every read below starts from this descriptor and never follows a link, so a path swapped
  // for a link after any check cannot lead a read out of the directory.
  const TreeDir dir = TRELM_TRY(TreeDir::open(canonical));
  const nlohmann::json control = TRELM_TRY(read_control(dir));

  if (!string_member_equals(control, "workspace", workspace.id)) return fail(std::string(MISMATCH));
  const std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  // `expected` is compared with the export's revision here and handed to `commit_revision` again
  // below.
  if (!string_member_equals(control, "revision", expected) || !string_member_equals(control, "repo", workspace.repo) ||
      !string_member_equals(control, "home", engine.home.string())) {
    return fail(std::string(MISMATCH));
  }
  const Repository& repository = *context.repository;

  const nlohmann::json* paths = array_argument(arguments, "paths");
  if (paths == nullptr) return fail("explicit paths array required; unknown generated files are never auto-imported");

  const std::uint64_t max_bytes = engine.config.max_file_bytes;
  ChangeMap changes;
  BlobMap blobs;
  GitReaderContext git;
  for (const nlohmann::json& element : *paths) {
    if (!element.is_string()) return fail("path must be string");
    const std::string path = TRELM_TRY(validate_relative_path(element.get_ref<const std::string&>()));
    const Entry* current = context.tree.get(path);
    TreeFileRead read = TRELM_TRY(dir.read_file(path, max_bytes));
    // Absence means deletion only for a path the tree holds; for an unknown one, such as a
    // misspelled name, the import fails.
    if (read.outcome == TreeFileRead::Outcome::missing) {
      if (current == nullptr) return fail("missing untracked file: {}", path);
      changes[path] = std::nullopt;
      continue;
    }
    if (read.outcome == TreeFileRead::Outcome::not_regular) {
      if (read.kind == TreeEntryKind::symlink) return fail(platform::symlink_error(dir.physical_path(path)));
      return fail("import path is not a regular file");
    }
    // The mode follows the file's owner-execute bit, so a script made executable on disk comes
    // back as one; a path is unchanged only when bytes and mode both agree.
    const std::string mode = read.executable ? "100755" : "100644";
    if (current != nullptr) {
      const std::string bytes = TRELM_TRY(engine.read_entry_content(repository.id, *current, git));
      // Content that exceeded the limit never counts as unchanged, even if the bytes compare
      // equal. A script going from 100644 to 100755 with the same bytes is still a change.
      if (!read.exceeds && bytes == read.bytes && current->mode == mode) {
        // A path may be listed twice and its file may change between the two reads; the later read
        // wins, so an earlier recorded change is dropped.
        changes.erase(path);
        continue;
      }
    }
    // This moves the bytes out of `read`, so the comparison above must come before it.
    BlobEntry blob = TRELM_TRY(engine.make_blob_entry(std::move(read.bytes), mode));
    // The oid is used as key before the next line moves the entry away.
    blobs.emplace(blob.entry.oid, std::move(blob.compressed));
    changes[path] = std::move(blob.entry);
  }

  // Runs on the complete set, and before `changes` is moved into the commit.
  TRELM_TRY_VOID(validate_changed_tree(context.tree, changes, false));

  const Workspace committed = TRELM_TRY(commit_revision(engine, workspace, expected, std::move(changes),
                                                        std::move(blobs), "import explicit physical edits", false));
  return nlohmann::json{{"revision", committed.head}};
}

}  // namespace trelm
