#include "operations/export_ops.hpp"

#include <algorithm>
#include <charconv>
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

// The text of the previous export's control file in `dir`, or nothing when there is none.
Result<std::optional<std::string>> read_control_file(const TreeDir& dir, std::uint64_t max_bytes) {
  TreeFileRead read = TRELM_TRY(dir.read_file(EXPORT_CONTROL_FILE, max_bytes));
  switch (read.outcome) {
    case TreeFileRead::Outcome::missing:
      return std::optional<std::string>{};
    case TreeFileRead::Outcome::not_regular:
      if (read.kind == TreeEntryKind::symlink) return fail(platform::symlink_error(dir.physical_path(EXPORT_CONTROL_FILE)));
      return fail("{} is not a regular file", dir.physical_path(EXPORT_CONTROL_FILE));
    case TreeFileRead::Outcome::regular:
      break;
  }
  if (read.exceeds) return fail("{} is too large", dir.physical_path(EXPORT_CONTROL_FILE));
  return std::optional<std::string>{std::move(read.bytes)};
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

constexpr std::string_view STAMPS_HEADER = "trelm export stamps 1 ";

// Splits `absolute` into its directory and final name.
std::pair<std::string_view, std::string_view> split_last(std::string_view absolute) {
  const std::size_t slash = absolute.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), absolute};
  return {slash == 0 ? absolute.substr(0, 1) : absolute.substr(0, slash), absolute.substr(slash + 1)};
}

// A field of the stamps file: no separator, line end or other control character in it.
bool plain_field(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7F;
  });
}

// Reads the next space-ended field of `line` as a number.
template <class Number>
bool take_number(std::string_view& line, Number& out) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const auto [end, error] = std::from_chars(line.data(), line.data() + space, out);
  if (error != std::errc() || end != line.data() + space) return false;
  line.remove_prefix(space + 1);
  return true;
}

bool take_field(std::string_view& line, std::string& out) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  out.assign(line.substr(0, space));
  line.remove_prefix(space + 1);
  return true;
}

}  // namespace

ExportStamps ExportStamps::load(const std::string& path) {
  const auto [directory, name] = split_last(path);
  auto dir = TreeDir::open(directory);
  if (!dir) return {};
  auto read = dir->read_file(name, UINT64_MAX);
  if (!read || read->outcome != TreeFileRead::Outcome::regular) return {};
  std::string_view text = read->bytes;
  ExportStamps out;
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || !text.starts_with(STAMPS_HEADER)) return {};
  const std::string_view header = text.substr(STAMPS_HEADER.size(), end - STAMPS_HEADER.size());
  const auto [header_end, header_error] = std::from_chars(header.data(), header.data() + header.size(), out.seal_ns_);
  if (header_error != std::errc() || header_end != header.data() + header.size()) return {};
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\n');
    if (end == std::string_view::npos) return {};
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    Stamped file;
    platform::FileStamp& stamp = file.stamp;
    if (!take_number(line, stamp.device) || !take_number(line, stamp.inode) || !take_number(line, stamp.mode) ||
        !take_number(line, stamp.size) || !take_number(line, stamp.modified_ns) ||
        !take_number(line, stamp.changed_ns) || !take_field(line, file.entry.source) ||
        !take_field(line, file.entry.oid) || !take_field(line, file.entry.mode) || !take_number(line, file.entry.size) ||
        line.empty()) {
      return {};
    }
    if (!out.files_.empty() && out.files_.back().first >= line) return {};
    out.files_.emplace_back(std::string(line), std::move(file));
  }
  return out;
}

Status ExportStamps::save(const std::string& path) const {
  std::string text(STAMPS_HEADER);
  text += fmt::format("{}\n", seal_ns_);
  for (const auto& [file, stamped] : files_) {
    const platform::FileStamp& stamp = stamped.stamp;
    const Entry& entry = stamped.entry;
    text += fmt::format("{} {} {} {} {} ", platform::stamp_text(stamp), entry.source, entry.oid, entry.mode,
                        entry.size);
    text += file;
    text += '\n';
  }
  const auto [directory, name] = split_last(path);
  const TreeDir dir = TRELM_TRY(TreeDir::open(directory));
  return dir.write_file(name, text, platform::WriteOptions{});
}

void ExportStamps::add(std::string path, const Entry& entry, const platform::FileStamp& stamp) {
  // What the file cannot hold on one line of its own is left unstamped, and so read next time.
  if (path.find('\n') != std::string::npos || !plain_field(entry.source) || !plain_field(entry.oid) ||
      !plain_field(entry.mode)) {
    return;
  }
  if (!files_.empty() && files_.back().first >= path) return;
  files_.emplace_back(std::move(path), Stamped{entry, stamp});
}

bool ExportStamps::vouches_for(std::string_view path, const Entry& entry, const platform::FileStamp& now) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const auto& file, std::string_view wanted) { return file.first < wanted; });
  if (it == files_.end() || it->first != path) return false;
  const Stamped& file = it->second;
  return file.entry == entry && file.stamp == now && file.stamp.modified_ns < seal_ns_ &&
         file.stamp.changed_ns < seal_ns_;
}

Result<std::optional<std::pair<const TreeDir*, std::string_view>>> ParentDirs::parent_of(std::string_view path,
                                                                                         bool create) {
  using Found = std::optional<std::pair<const TreeDir*, std::string_view>>;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return Found({&root_, path});
  const std::string_view parent = path.substr(0, slash);
  if (!open_ || open_path_ != parent) {
    open_.reset();
    open_path_.clear();
    if (create) {
      open_ = TRELM_TRY(root_.create_dirs(parent));
    } else {
      open_ = TRELM_TRY(root_.open_dir(parent));
      if (!open_) return Found();
    }
    open_path_ = parent;
  }
  return Found({&*open_, path.substr(slash + 1)});
}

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
                          std::string_view destination, const std::string& stamps_file) {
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

  const std::string text = export_control_text(home, repository.id, workspace.head, workspace.id, tree);
  VirtualTree read_previous;
  // What the previous export wrote: this very tree when the control file describes it.
  const VirtualTree* previous = &read_previous;
  const std::optional<std::string> control = TRELM_TRY(read_control_file(dir, UINT64_MAX));
  if (!control) {
    if (!TRELM_TRY(dir.list_names()).empty()) return fail("destination must be empty or a trelm-managed export");
  } else if (*control == text) {
    // The same export again (as every run on a reused copy makes): the file describes this very
    // tree, whose check has just passed.
    previous = &tree;
  } else {
    const nlohmann::json parsed = TRELM_TRY(json::read_json_value(*control));
    if (!string_member_equals(parsed, "home", home) || !string_member_equals(parsed, "repo", repository.id)) {
      return fail("export belongs to another trelm home or repository");
    }
    auto entries = parsed.find("entries");
    if (entries == parsed.end()) return fail("missing field `entries`");
    read_previous = TRELM_TRY(VirtualTree::from_json_value(*entries));
    if (!(read_previous == tree)) TRELM_TRY_VOID(validate_tree_entries(read_previous, true));
  }

  // What the previous export wrote and this one does not: removed whatever it holds now, then
  // the directories that removal left empty, deepest first.
  std::set<std::string> emptied;
  for (const auto& [path, entry] : *previous) {
    if (previous == &tree) break;
    if (tree.get(path) != nullptr) continue;
    std::optional<TreeEntryInfo> info = TRELM_TRY(dir.info(path));
    if (info && info->kind == TreeEntryKind::directory) return fail("tracked path became directory: {}", path);
    if (info) TRELM_TRY(dir.remove_file(path));
    add_ancestors(path, emptied);
  }
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) TRELM_TRY(dir.remove_empty_dir(*it));

  // A first export starts from an empty directory: nothing can be in the way of its files.
  const bool fresh = !control;
  const bool stamping = !stamps_file.empty();
  const ExportStamps earlier = stamping && !fresh ? ExportStamps::load(stamps_file) : ExportStamps();
  ExportStamps stamps;
  // Records the file just written or checked at `name` of `parent` as holding `entry`.
  const auto stamp_file = [&](const TreeDir& parent, std::string_view name, const std::string& path,
                              const Entry& entry) -> Status {
    if (!stamping) return {};
    std::optional<platform::FileStamp> now = TRELM_TRY(parent.stamp(name));
    if (now) stamps.add(path, entry, *now);
    return {};
  };
  const std::uint64_t max_file_bytes = engine.config.max_file_bytes;
  GitReaderContext git;
  ParentDirs parents(dir);
  for (const auto& [path, entry] : tree) {
    // Refused before anything is looked at or written, as reading the content would refuse it.
    if (entry.mode == "160000" || entry.size > max_file_bytes) {
      TRELM_TRY(engine.read_entry_content(repository.id, entry, git));
    }
    // Missing directories are made here, which writing the file would do anyway: a file in a
    // directory that does not exist is always written.
    const auto [parent_dir, name] = *TRELM_TRY(parents.parent_of(path, true));
    const TreeDir& parent = *parent_dir;

    // Still as the last export left it: the recorded stamp vouches for its bytes and mode.
    if (earlier.size() != 0) {
      std::optional<platform::FileStamp> now = TRELM_TRY(parent.stamp(name));
      if (now && earlier.vouches_for(path, entry, *now)) {
        stamps.add(path, entry, *now);
        continue;
      }
    }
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
      TRELM_TRY_VOID(stamp_file(parent, name, path, entry));
      continue;
    }
    if (present.outcome != TreeFileRead::Outcome::missing && previous->get(path) == nullptr) {
      return fail("refusing to overwrite untracked physical path: {}", path);
    }
    TRELM_TRY_VOID(parent.write_file(name, bytes, platform::WriteOptions{.executable = executable, .create_new = fresh}));
    TRELM_TRY_VOID(stamp_file(parent, name, path, entry));
  }

  TRELM_TRY_VOID(dir.write_file(EXPORT_CONTROL_FILE, text, platform::WriteOptions{}));
  if (!stamping) return {};
  // Written after every file was stamped, the control file's time seals the stamps.
  std::optional<platform::FileStamp> control_stamp = TRELM_TRY(dir.stamp(EXPORT_CONTROL_FILE));
  if (!control_stamp) return fail("{} vanished after it was written", dir.physical_path(EXPORT_CONTROL_FILE));
  stamps.seal(control_stamp->modified_ns);
  return stamps.save(stamps_file);
}

}  // namespace

Status export_workspace(Engine& engine, const Workspace& workspace, const VirtualTree& tree,
                        std::string_view destination, const std::string& stamps_file) {
  TRELM_TRY_VOID(validate_tree_entries(tree, true));
  return write_checked_tree(engine, workspace, tree, destination, stamps_file);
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
  TRELM_TRY_VOID(write_checked_tree(engine, context.workspace, tree, destination, {}));
  return nlohmann::json{{"destination", destination},
                        {"files", tree.size()},
                        {"revision", context.workspace.head}};
}

}  // namespace trelm
