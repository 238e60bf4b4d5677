#include "leases/copy_status.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "git/git_error.hpp"
#include "operations/export_ops.hpp"
#include "operations/file_edit_ops.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeEntryInfo;
using platform::TreeEntryKind;
using StatusListPtr = GitPtr<git_status_list, git_status_list_free>;
using PathSet = std::set<std::string, std::less<>>;

constexpr std::array<std::string_view, 7> EXCLUDED_NAMES = {
    ".git", ".venv", "target", "cdk.out", "__pycache__", "node_modules", EXPORT_CONTROL_FILE,
};

// The paths of a status answer, each checked as it is added.
struct Reported {
  std::set<std::string> paths;

  Status add(std::string path) {
    if (std::optional<std::string> bad = utf8_error_text(path)) {
      return fail(Error("Git status path is not valid UTF-8", {std::move(*bad)}));
    }
    // Git reports an untracked directory as a whole (a trailing "/") only where it would not
    // enter it even when asked to: a nested repository, whose files belong to that repository.
    if (!path.empty() && path.back() == '/') return {};
    paths.insert(std::move(path));
    return {};
  }
};

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// libgit2's status: untracked files included, untracked directories recursed into, ignored files
// left out, HEAD compared with the index and the index with the work tree. Nothing, when
// `fall_back`, where its walk refuses the work tree's depth.
Result<std::optional<std::set<std::string>>> git_status_paths(git_repository* repository, bool fall_back) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* raw_list = nullptr;
  if (int rc = git_status_list_new(&raw_list, repository, &options); rc < 0) {
    // The refusal has no code of its own: it is told by its class and text.
    const git_error* error = git_error_last();
    if (fall_back && rc == GIT_ERROR && error != nullptr && error->klass == GIT_ERROR_REPOSITORY &&
        error->message != nullptr && std::string_view(error->message).starts_with("directory nesting too deep")) {
      return std::optional<std::set<std::string>>();
    }
    return git_fail(rc);
  }
  StatusListPtr list(raw_list);

  Reported reported;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    const git_diff_delta* delta = entry->head_to_index != nullptr ? entry->head_to_index : entry->index_to_workdir;
    if (delta == nullptr || delta->old_file.path == nullptr) continue;
    TRELM_TRY_VOID(reported.add(delta->old_file.path));
  }
  return std::optional<std::set<std::string>>(std::move(reported.paths));
}

// One entry of the index that the capture does not compare itself.
struct IndexedFile {
  std::string path;
  std::uint32_t mode;
  std::uint32_t size;
  git_oid id;
};

// The same answer from the program's own walk of the copy, which has no depth limit: HEAD
// against the index by libgit2's diff (trees and the index are not walked as directories), the
// index against the work tree by the index entries' sizes, modes and object ids, and every file
// or link found that the index does not hold, unless libgit2's ignore rules ignore it or it lies
// in a nested repository. A tracked entry of `revision` is not compared with the work tree: the
// capture reads every such path anyway.
class OwnStatus {
 public:
  OwnStatus(git_repository* repository, const TreeDir& dir, const VirtualTree& revision)
      : repository_(repository), dir_(dir), revision_(revision) {}

  Result<std::set<std::string>> run() {
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repository_); rc < 0) return git_fail(rc);
    IndexPtr index(raw_index);
    std::vector<IndexedFile> compared;
    const std::size_t count = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_index_entry* entry = git_index_get_byindex(index.get(), i);
      if (entry == nullptr || entry->path == nullptr) continue;
      const std::string_view path = entry->path;
      indexed_.emplace(path);
      for (std::string_view dir = parent_of(path); !dir.empty() && indexed_dirs_.emplace(dir).second;
           dir = parent_of(dir)) {
      }
      if (GIT_INDEX_ENTRY_STAGE(entry) != 0) {
        TRELM_TRY_VOID(reported_.add(std::string(path)));  // a conflict
      } else if (revision_.get(path) == nullptr) {
        compared.push_back(IndexedFile{std::string(path), entry->mode, entry->file_size, entry->id});
      }
    }
    TRELM_TRY_VOID(head_against_index(index.get()));
    TRELM_TRY_VOID(read_file_mode_setting());
    for (const IndexedFile& file : compared)
      if (!reported_.paths.contains(file.path) && TRELM_TRY(differs(file))) TRELM_TRY_VOID(reported_.add(file.path));

    std::vector<std::string> untracked;
    TRELM_TRY_VOID(dir_.walk_tree([&](const std::string& path, const TreeEntryInfo& info) -> Result<bool> {
      const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
      if (name == ".git") {
        // Beside files of an untracked directory it makes that directory a repository of its
        // own; at the top it is the copy's own Git link.
        const std::string_view parent = parent_of(path);
        if (!parent.empty() && !indexed_dirs_.contains(parent)) nested_.emplace(parent);
        return false;
      }
      if (info.kind == TreeEntryKind::directory) {
        if (is_excluded_copy_name(name)) return false;  // nothing new beneath it is saved
        if (indexed_dirs_.contains(path)) return true;
        return !TRELM_TRY(ignored(path + "/"));
      }
      // Git's walk passes over FIFOs, sockets and devices.
      if (info.kind != TreeEntryKind::other && !indexed_.contains(path)) untracked.push_back(path);
      return true;
    }));
    for (std::string& path : untracked) {
      if (in_nested_repository(path) || TRELM_TRY(ignored(path))) continue;
      TRELM_TRY_VOID(reported_.add(std::move(path)));
    }
    return std::move(reported_.paths);
  }

 private:
  Status head_against_index(git_index* index) {
    TreePtr head;
    git_object* raw_tree = nullptr;
    if (int rc = git_revparse_single(&raw_tree, repository_, "HEAD^{tree}"); rc < 0) {
      if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) return git_fail(rc);
    } else {
      head.reset(reinterpret_cast<git_tree*>(raw_tree));
    }
    git_diff* raw_diff = nullptr;
    if (int rc = git_diff_tree_to_index(&raw_diff, repository_, head.get(), index, nullptr); rc < 0) {
      return git_fail(rc);
    }
    DiffPtr diff(raw_diff);
    const std::size_t deltas = git_diff_num_deltas(diff.get());
    for (std::size_t i = 0; i < deltas; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
      if (delta != nullptr && delta->old_file.path != nullptr) TRELM_TRY_VOID(reported_.add(delta->old_file.path));
    }
    return {};
  }

  // Whether the executable bit counts, as the copy's configuration says (Git's default: yes).
  Status read_file_mode_setting() {
    git_config* raw = nullptr;
    if (int rc = git_repository_config_snapshot(&raw, repository_); rc < 0) return git_fail(rc);
    ConfigPtr config(raw);
    int value = 1;
    if (int rc = git_config_get_bool(&value, config.get(), "core.filemode"); rc < 0 && rc != GIT_ENOTFOUND)
      return git_fail(rc);
    file_mode_ = value != 0;
    return {};
  }

  // Whether the work tree's file differs from its index entry as status would see it: gone, of
  // another kind, size or (when it counts) executable bit, or with other bytes. A link in the
  // index met by a link on disk counts as unchanged: its target is not compared.
  Result<bool> differs(const IndexedFile& file) const {
    auto found = dir_.info(file.path);
    if (!found) return true;  // unreadable on the way there: the capture reports why
    if (!*found) return true;
    const TreeEntryInfo& info = **found;
    if (file.mode == GIT_FILEMODE_LINK) return info.kind != TreeEntryKind::symlink;
    if (file.mode == GIT_FILEMODE_COMMIT) return false;  // a submodule's own state is not looked at
    if (info.kind != TreeEntryKind::regular) return true;
    if (file_mode_ && info.executable() != (file.mode == GIT_FILEMODE_BLOB_EXECUTABLE)) return true;
    if (static_cast<std::uint32_t>(info.size) != file.size) return true;
    platform::TreeFileRead read = TRELM_TRY(dir_.read_file(file.path, info.size));
    if (read.outcome != platform::TreeFileRead::Outcome::regular || read.exceeds) return true;
    git_oid oid;
    if (int rc = git_odb_hash(&oid, read.bytes.data(), read.bytes.size(), GIT_OBJECT_BLOB); rc < 0) return git_fail(rc);
    return git_oid_equal(&oid, &file.id) == 0;
  }

  Result<bool> ignored(const std::string& path) const {
    int ignored = 0;
    if (int rc = git_ignore_path_is_ignored(&ignored, repository_, path.c_str()); rc < 0) return git_fail(rc);
    return ignored != 0;
  }

  bool in_nested_repository(std::string_view path) const {
    if (nested_.empty()) return false;
    for (std::string_view dir = parent_of(path); !dir.empty(); dir = parent_of(dir))
      if (nested_.contains(dir)) return true;
    return false;
  }

  git_repository* repository_;
  const TreeDir& dir_;
  const VirtualTree& revision_;
  Reported reported_;
  PathSet indexed_;       // every path of the index
  PathSet indexed_dirs_;  // every directory holding one
  PathSet nested_;        // untracked directories holding a ".git": repositories of their own
  bool file_mode_ = true;
};

}  // namespace

bool is_excluded_copy_name(std::string_view name) {
  for (std::string_view excluded : EXCLUDED_NAMES)
    if (name == excluded) return true;
  return false;
}

bool has_excluded_copy_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (is_excluded_copy_name(path.substr(start, end == std::string_view::npos ? end : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Result<std::set<std::string>> copy_status_paths(const std::string& work_tree, const TreeDir& dir,
                                                const VirtualTree& revision, StatusWalk how) {
  ensure_libgit2();
  git_repository* raw_repository = nullptr;
  if (int rc = git_repository_open(&raw_repository, work_tree.c_str()); rc < 0) return git_fail(rc);
  RepositoryPtr repository(raw_repository);
  if (how != StatusWalk::own) {
    std::optional<std::set<std::string>> paths =
        TRELM_TRY(git_status_paths(repository.get(), how == StatusWalk::automatic));
    if (paths) return std::move(*paths);
  }
  return OwnStatus(repository.get(), dir, revision).run();
}

}  // namespace trelm
