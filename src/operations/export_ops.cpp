#include "operations/export_ops.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <git2.h>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_entries.hpp"
#include "platform/tree_fs.hpp"
#include "util/blake3.hpp"
#include "util/glob.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeEntryInfo;
using platform::TreeEntryKind;
using platform::TreeFileRead;

constexpr std::uint32_t EXECUTABLE_FILE_MODE = 0755;
constexpr std::uint32_t REGULAR_FILE_MODE = 0644;

bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (name == "." || name == "..") return true;
    start = end + 1;
  }
  return false;
}

// Parent directories of a relative path, deepest first ("a/b/c" gives "a/b", "a").
void add_ancestors(std::string_view relative, std::set<std::string>& out) {
  for (std::size_t slash = relative.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = relative.rfind('/', slash - 1)) {
    out.emplace(relative.substr(0, slash));
  }
}

// The previous export's control file in `dir`, or nothing when there is none.
Result<std::optional<nlohmann::json>> read_control_file(const TreeDir& dir, std::uint64_t max_bytes) {
  TreeFileRead read = TRELM_TRY(dir.read_file(EXPORT_CONTROL_FILE, max_bytes));
  switch (read.outcome) {
    case TreeFileRead::Outcome::missing:
      return std::optional<nlohmann::json>{};
    case TreeFileRead::Outcome::not_regular:
      if (read.kind == TreeEntryKind::symlink) return fail(platform::symlink_error(dir.physical_path(EXPORT_CONTROL_FILE)));
      return fail("{} is not a regular file", dir.physical_path(EXPORT_CONTROL_FILE));
    case TreeFileRead::Outcome::regular:
      break;
  }
  if (read.exceeds) return fail("{} is too large", dir.physical_path(EXPORT_CONTROL_FILE));
  return std::optional<nlohmann::json>{TRELM_TRY(json::read_json_value(read.bytes))};
}

// True when `bytes` hash to `entry`'s id the way that id was made: the Git blob id for content
// read from Git, BLAKE3 for content stored here.
bool content_has_id(const Entry& entry, std::string_view bytes) {
  if (entry.source == "git") {
    git_oid oid;
    if (git_odb_hash(&oid, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return false;
    char hex[GIT_OID_HEXSZ];
    git_oid_fmt(hex, &oid);
    return entry.oid == std::string_view(hex, sizeof hex);
  }
  if (entry.source == "blob") return entry.oid == blake3_hex(bytes);
  return false;
}

bool string_member_equals(const nlohmann::json& object, const char* name, std::string_view expected) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool path_within(std::string_view path, std::string_view ancestor) {
  while (ancestor.size() > 1 && ancestor.back() == '/') ancestor.remove_suffix(1);
  if (path == ancestor) return true;
  if (ancestor == "/") return !path.empty() && path.front() == '/';
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

std::string export_control_text(std::string_view home, std::string_view repo, std::string_view revision,
                                std::string_view workspace, const VirtualTree& entries) {
  std::string out = "{\n  \"entries\": {";
  bool first = true;
  for (const auto& [path, entry] : entries) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::write_string(out, path);
    out += ": {\n      \"mode\": ";
    json::write_string(out, entry.mode);
    out += ",\n      \"oid\": ";
    json::write_string(out, entry.oid);
    out += ",\n      \"size\": ";
    json::write_u64(out, entry.size);
    out += ",\n      \"source\": ";
    json::write_string(out, entry.source);
    out += "\n    }";
  }
  out += first ? "}" : "\n  }";
  const std::pair<const char*, std::string_view> members[] = {
      {"home", home}, {"repo", repo}, {"revision", revision}, {"workspace", workspace}};
  for (const auto& [name, value] : members) {
    out += ",\n  \"";
    out += name;
    out += "\": ";
    json::write_string(out, value);
  }
  out += "\n}";
  return out;
}

namespace {

// Everything of `export_workspace` after the check of the tree, which the caller has made.
Status write_checked_tree(Engine& engine, const Workspace& workspace, const VirtualTree& tree,
                          std::string_view destination) {
  if (destination.empty() || destination.front() != '/') return fail("destination must be absolute");
  if (has_dot_component(destination)) return fail("destination cannot contain dot path components");
  // The host's limits are checked before the destination and its ancestors are walked.
  TRELM_TRY_VOID(check_physical_path_text(destination));
  TRELM_TRY_VOID(reject_reparse_points(destination));
  const Repository repository = TRELM_TRY(engine.load_repository(workspace.repo));
  const std::string normalized = TRELM_TRY(normalize_physical_path(destination));

  for (const auto& [key, value] : TRELM_TRY(list_records(*engine.database, "r/"))) {
    const Repository registered = TRELM_TRY(Repository::from_json_text(value));
    const std::string checkout = registered.path.string();
    if (checkout.empty() || checkout.front() != '/') continue;
    if (path_within(normalized, checkout) || path_within(checkout, normalized)) {
      return fail("destination must not overlap any registered checkout");
    }
  }

  // Created (or opened) without following a link at any level: from here on every access goes
  // through this descriptor, so what was checked is what is written.
  const TreeDir dir = TRELM_TRY(TreeDir::create(normalized));
  const std::string home = engine.home.string();

  VirtualTree previous;
  std::optional<nlohmann::json> control = TRELM_TRY(read_control_file(dir, UINT64_MAX));
  if (!control) {
    if (!TRELM_TRY(dir.list_names()).empty()) return fail("destination must be empty or a trelm-managed export");
  } else {
    if (!string_member_equals(*control, "home", home) || !string_member_equals(*control, "repo", repository.id)) {
      return fail("export belongs to another trelm home or repository");
    }
    auto entries = control->find("entries");
    if (entries == control->end()) return fail("missing field `entries`");
    previous = TRELM_TRY(VirtualTree::from_json_value(*entries));
  }
  TRELM_TRY_VOID(validate_tree_entries(previous, true));

  // What the previous export wrote and this one does not: removed whatever it holds now, then
  // the directories that removal left empty, deepest first.
  std::set<std::string> emptied;
  for (const auto& [path, entry] : previous) {
    if (tree.get(path) != nullptr) continue;
    std::optional<TreeEntryInfo> info = TRELM_TRY(dir.info(path));
    if (info && info->kind == TreeEntryKind::directory) return fail("tracked path became directory: {}", path);
    if (info) TRELM_TRY(dir.remove_file(path));
    add_ancestors(path, emptied);
  }
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) TRELM_TRY(dir.remove_empty_dir(*it));

  // A first export starts from an empty directory: nothing can be in the way of its files.
  const bool fresh = !control;
  const std::uint64_t max_file_bytes = engine.config.max_file_bytes;
  GitReaderContext git;
  // The directory of the files being exported, kept open while consecutive paths share it.
  std::string open_parent;
  std::optional<TreeDir> parent_dir;
  for (const auto& [path, entry] : tree) {
    // Refused before anything is looked at or written, as reading the content would refuse it.
    if (entry.mode == "160000" || entry.size > max_file_bytes) {
      TRELM_TRY(engine.read_entry_content(repository.id, entry, git));
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view parent_path = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (!parent_path.empty() && (!parent_dir || open_parent != parent_path)) {
      parent_dir.reset();
      // Missing directories are made here, which writing the file would do anyway: a file in a
      // directory that does not exist is always written.
      parent_dir = TRELM_TRY(dir.create_dirs(parent_path));
      open_parent = parent_path;
    }
    const TreeDir& parent = parent_path.empty() ? dir : *parent_dir;

    const bool executable = entry.mode == "100755";
    const std::uint32_t wanted_mode = executable ? EXECUTABLE_FILE_MODE : REGULAR_FILE_MODE;
    TreeFileRead present;
    if (!fresh) present = TRELM_TRY(parent.read_file(name, entry.size));
    const bool same_size = present.outcome == TreeFileRead::Outcome::regular && !present.exceeds &&
                           present.bytes.size() == entry.size;
    // The file in place is compared with the entry's id first (hashed the way the id was
    // made), so the stored content is read only for files that must be written.
    bool same = same_size && content_has_id(entry, present.bytes);
    std::string bytes;
    if (!same) {
      bytes = TRELM_TRY(engine.read_entry_content(repository.id, entry, git));
      same = same_size && present.bytes == bytes;
    }
    if (same) {
      // Left in place and owned from now on; only its mode is brought to the entry's.
      if (present.mode != wanted_mode) TRELM_TRY(parent.set_file_mode(name, executable));
      continue;
    }
    if (present.outcome != TreeFileRead::Outcome::missing && previous.get(path) == nullptr) {
      return fail("refusing to overwrite untracked physical path: {}", path);
    }
    TRELM_TRY_VOID(parent.write_file(name, bytes, platform::WriteOptions{.executable = executable, .create_new = fresh}));
  }

  const std::string text = export_control_text(home, repository.id, workspace.head, workspace.id, tree);
  return dir.write_file(EXPORT_CONTROL_FILE, text, platform::WriteOptions{});
}

}  // namespace

Status export_workspace(Engine& engine, const Workspace& workspace, const VirtualTree& tree,
                        std::string_view destination) {
  TRELM_TRY_VOID(validate_tree_entries(tree, true));
  return write_checked_tree(engine, workspace, tree, destination);
}

Result<nlohmann::json> workspace_export(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments) {
  const std::string requested = TRELM_TRY(required_string_argument(arguments, "destination"));
  // The checks that read only the arguments and the tree come first; the destination and its
  // ancestors are walked on disk only for an export that can be written.
  TRELM_TRY_VOID(check_physical_path_text(requested));
  const std::string pattern = optional_string_argument(arguments, "glob", "**");
  const Glob glob = TRELM_TRY(Glob::compile(pattern));
  std::vector<std::pair<std::string, Entry>> kept;
  for (const auto& [path, entry] : context.tree) {
    if (glob.matches(path)) kept.emplace_back(path, entry);
  }
  const VirtualTree tree = VirtualTree::from_sorted(std::move(kept));
  TRELM_TRY_VOID(validate_tree_entries(tree, true));

  const std::string destination = TRELM_TRY(normalize_physical_path(requested));
  if (path_within(destination, engine.home.string())) return fail("explicit exports must be outside the trelm home");

  // The repository's lock is shared with fetch, registration and the runs and leases that also
  // write physical copies of this repository; it is held until the export ends.
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(context.workspace.repo);
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("build lock poisoned");
  }
  TRELM_TRY_VOID(write_checked_tree(engine, context.workspace, tree, destination));
  return nlohmann::json{{"destination", destination},
                        {"files", tree.size()},
                        {"revision", context.workspace.head}};
}

}  // namespace trelm
