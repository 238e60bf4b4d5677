#include "leases/recovery.hpp"

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/git_error.hpp"
#include "leases/copy_status.hpp"
#include "leases/lease_ids.hpp"
#include "leases/leases.hpp"
#include "operations/commit_revision.hpp"
#include "operations/export_ops.hpp"
#include "operations/file_edit_ops.hpp"
#include "platform/system.hpp"
#include "platform/tree_fs.hpp"
#include "util/blake3.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeEntryKind;
using platform::TreeFileRead;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> random_hex8() {
  const auto bytes = TRELM_TRY(platform::random_uuid_v4());
  return platform::to_hex(bytes).substr(0, 8);
}

// Whether `bytes` are the content an entry names, judged by the entry's own object id: the Git
// blob id for content kept in the repository, the BLAKE3 digest for content kept as a blob
// record. An unchanged file then costs one hash of the bytes already read, not a read and a
// decompression of the stored content. None for a source this cannot judge.
Result<std::optional<bool>> same_content_by_id(const Entry& entry, std::string_view bytes) {
  if (entry.source == "git") {
    git_oid oid;
    if (const int code = git_odb_hash(&oid, bytes.data(), bytes.size(), GIT_OBJECT_BLOB); code != 0) {
      return git_fail(code);
    }
    return std::optional<bool>(oid_hex(oid) == entry.oid);
  }
  if (entry.source == "blob") return std::optional<bool>(blake3_hex(bytes) == entry.oid);
  return std::optional<bool>();
}

// What one capture collects: the changed paths, their new blobs and the bytes read so far.
struct Capture {
  const Engine& engine;
  const TreeDir& dir;
  const Repository& repository;
  // What the last preparation wrote: a file still as it left it is unchanged without a read.
  const ExportStamps& written;
  GitReaderContext git;
  ChangeMap changes;
  BlobMap blobs;
  std::uint64_t total = 0;

  ParentDirs parents{dir};

  // Whether the file at `path` is still what the last preparation wrote for `entry`. A path
  // that cannot be looked at is not: reading it below reports why.
  bool still_as_written(std::string_view path, const Entry& entry) {
    auto parent = parents.parent_of(path, false);
    if (!parent || !*parent) return false;
    auto now = (*parent)->first->stamp((*parent)->second);
    return now && *now && written.vouches_for(path, entry, **now);
  }

  // One candidate path; `entry` is its entry in the lease's revision, or null.
  Status visit(const std::string& path, const Entry* entry) {
    if (entry == nullptr && has_excluded_copy_component(path)) return {};
    TRELM_TRY(validate_relative_path(path));
    if (entry != nullptr && written.size() != 0 && still_as_written(path, *entry)) return {};
    const Config& config = engine.config;
    // Read from the work tree's descriptor without following a link at any level: a link on
    // the way fails as a link, whatever was checked before.
    TreeFileRead read = TRELM_TRY(dir.read_file(path, config.max_file_bytes));
    if (read.outcome == TreeFileRead::Outcome::missing) {
      if (entry != nullptr) changes[path] = std::nullopt;
      return {};
    }
    if (read.outcome == TreeFileRead::Outcome::not_regular) {
      if (read.kind == TreeEntryKind::symlink) return fail(platform::symlink_error(dir.physical_path(path)));
      return fail("recovery source became a directory: {}", path);
    }
    if (read.exceeds) return fail("recovery file too large: {}; import or explicitly discard before release", path);
    // The mode follows the owner-execute bit, so a script made executable in the copy comes
    // back as one; a file is unchanged only when both bytes and mode agree.
    const std::string_view mode = read.executable ? "100755" : "100644";
    if (entry != nullptr && entry->mode == mode && entry->size == read.bytes.size()) {
      const std::optional<bool> same = TRELM_TRY(same_content_by_id(*entry, read.bytes));
      if (same.has_value()) {
        if (*same) return {};
      } else {
        const std::string stored = TRELM_TRY(engine.read_entry_content(repository.id, *entry, git));
        if (stored == read.bytes) return {};
      }
    }
    total = saturating_add(total, read.bytes.size());
    if (total > config.max_recovery_bytes || changes.size() >= config.max_results) {
      return fail("source recovery limit exceeded; import or explicitly discard before release");
    }
    BlobEntry blob = TRELM_TRY(engine.make_blob_entry(std::move(read.bytes), mode));
    changes[path] = blob.entry;
    blobs.emplace(std::move(blob.entry.oid), std::move(blob.compressed));
    return {};
  }
};

}  // namespace

Result<std::optional<std::string>> capture_lease_changes(Engine& engine, const Lease& lease) {
  // The id names a directory under the home: never anything but one plain name.
  TRELM_TRY_VOID(validate_identifier(lease.id));
  const std::string work_tree = (lease_directory(engine, lease.id) / "tree").string();
  std::optional<TreeDir> opened = TRELM_TRY(TreeDir::open_if_exists(work_tree));
  if (!opened) return std::nullopt;
  const TreeDir& dir = *opened;
  if (!TRELM_TRY(dir.info(EXPORT_CONTROL_FILE))) return std::nullopt;

  const WorkspaceTree revision = TRELM_TRY(engine.workspace_tree(Workspace{lease.workspace, lease.repo, lease.revision}));
  const Repository repository = TRELM_TRY(engine.load_repository(lease.repo));

  std::set<std::string> reported;
  if (TRELM_TRY(dir.info(".git"))) reported = TRELM_TRY(copy_status_paths(work_tree, dir, revision.tree));

  // Candidates in byte order: the revision's paths merged with those Git reported.
  const ExportStamps written = ExportStamps::load(lease_stamps_path(engine, lease.id).string());
  Capture capture{engine, dir, repository, written, {}, {}, {}, 0};
  auto tracked = revision.tree.begin();
  auto other = reported.begin();
  while (tracked != revision.tree.end() || other != reported.end()) {
    if (other == reported.end() || (tracked != revision.tree.end() && std::string_view(tracked->first) <= *other)) {
      const std::string path(tracked->first);
      if (other != reported.end() && *other == path) ++other;
      TRELM_TRY_VOID(capture.visit(path, &tracked->second));
      ++tracked;
    } else {
      TRELM_TRY_VOID(capture.visit(*other, revision.tree.get(*other)));
      ++other;
    }
  }
  if (capture.changes.size() > engine.config.max_results) {
    return fail("source recovery limit exceeded; import or intentionally discard before release");
  }
  if (capture.changes.empty()) return std::nullopt;

  Revision recovered;
  recovered.id = TRELM_TRY(new_revision_id());
  recovered.repo = lease.repo;
  recovered.parent = lease.revision;
  recovered.base = revision.head.base;
  recovered.changes = std::move(capture.changes);
  recovered.message = fmt::format("Recovered temporary copy {} ({})", lease.id, lease.purpose);
  recovered.timestamp = unix_time_seconds();
  std::string revision_text;
  recovered.write_json(revision_text);

  std::string name;
  TRELM_TRY_VOID(write_records(*engine.database, [&](RecordWriter& records) -> Status {
    // The random part keeps names of one lease apart; should it ever meet a workspace that
    // exists, another is drawn rather than replacing that workspace's record.
    do {
      name = fit_identifier("recovery-", lease.id, "-" + TRELM_TRY(random_hex8()));
      TRELM_TRY_VOID(validate_identifier(name));
    } while (TRELM_TRY(records.get(record_key("w", name))).has_value());
    for (const auto& [id, compressed] : capture.blobs) TRELM_TRY_VOID(records.put(blob_key(id), compressed));
    TRELM_TRY_VOID(records.put(record_key("v", recovered.id), revision_text));
    std::string workspace_text;
    Workspace{name, lease.repo, recovered.id}.write_json(workspace_text);
    return records.put(record_key("w", name), workspace_text);
  }));
  return name;
}

}  // namespace trelm
