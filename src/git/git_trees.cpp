/*
 * Flattens a commit's nested Git trees into one map of paths and writes such a map back as nested
 * trees; it also reads single blobs and lists changed work-tree paths. Reading walks the trees
 * with a stack of frames. Writing splits each path into components, builds DirectoryNode objects
 * from them and turns those into Git trees from the leaves up, since a tree entry needs the id of
 * what it names. Modes travel between the two directions as octal text. libgit2 handles go
 * straight into owning pointers, so an early return frees them.
 */
#include "git/git_trees.hpp"

#include <charconv>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

// The parse error texts of an integer read.
Result<std::int32_t> parse_octal_mode(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::int32_t value = 0;
  // Base 8 without a prefix: "100644" becomes 33188. from_chars stops at the first character that
  // is not an octal digit, so success alone does not mean that the whole text was read.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  // Comparing `end` refuses trailing characters, as in "10064x". The sign test is needed for '-',
  // which from_chars accepts for a signed type: "-1" would otherwise come out as a negative mode.
  if (ec != std::errc() || end != text.data() + text.size() || text[0] == '-' || text[0] == '+')
    return fail("invalid digit found in string");
  return value;
}

}  // namespace

Result<VirtualTree> commit_to_virtual_tree(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                           std::string_view commit) {
  if (!repository.stored) return fail("repository has not been imported into kelb");
  // One read transaction for the whole conversion: a large tree asks for thousands of headers.
  RepositoryPtr repo = TRELM_TRY(open_database_snapshot_repository(std::move(database), repository.id));
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, commit.data(), commit.size()); rc < 0) return git_fail(rc);
  git_commit* commit_raw = nullptr;
  if (int rc = git_commit_lookup(&commit_raw, repo.get(), &id); rc < 0) return git_fail(rc);
  CommitPtr c(commit_raw);
  git_tree* tree_raw = nullptr;
  if (int rc = git_commit_tree(&tree_raw, c.get()); rc < 0) return git_fail(rc);
  TreePtr tree(tree_raw);
  VirtualTree out;
  TRELM_TRY_VOID(git_tree_to_virtual_tree(repo.get(), tree.get(), "", out));
  return out;
}

// Files are gathered in a local list and `out` is changed only after the whole walk has succeeded,
// so a failure on the way leaves it as it was.
Status git_tree_to_virtual_tree(git_repository* repository, const git_tree* root, std::string_view prefix,
                                VirtualTree& out) {
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, repository); rc < 0) return git_fail(rc);
  OdbPtr odb(odb_raw);

  // Depth first, each subtree's entries before the next sibling's, as a recursive walk would.
  struct Frame {
    TreePtr owned;  // null for the caller's root
    const git_tree* tree;
    std::string prefix;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{nullptr, root, std::string(prefix)});
  std::vector<std::pair<std::string, Entry>> files;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.index >= git_tree_entrycount(top.tree)) {
      stack.pop_back();
      continue;
    }
    // The index moves on before a subtree is pushed, so when that subtree's frame is popped its
    // parent resumes at the next sibling.
    const git_tree_entry* entry = git_tree_entry_byindex(top.tree, top.index++);
    std::string_view name = git_tree_entry_name(entry);
    if (!is_valid_utf8(name)) return fail("non-UTF8 Git paths are unsupported");
    std::string path = top.prefix;
    path.append(name);
    TRELM_TRY_VOID(validate_relative_path(path));
    const git_oid* id = git_tree_entry_id(entry);
    git_object_t type = git_tree_entry_type(entry);
    if (type == GIT_OBJECT_TREE) {
      git_tree* sub = nullptr;
      if (int rc = git_tree_lookup(&sub, repository, id); rc < 0) return git_fail(rc);
      path.push_back('/');
      Frame frame{TreePtr(sub), sub, std::move(path)};
      stack.push_back(std::move(frame));  // `top` is not used past this point
      continue;
    }
    // Only a blob's length is read. A submodule entry names a commit of another repository, which
    // need not exist in this one, so it keeps size 0.
    std::uint64_t size = 0;
    if (type == GIT_OBJECT_BLOB) {
      std::size_t length = 0;
      git_object_t header_type;
      if (int rc = git_odb_read_header(&length, &header_type, odb.get(), id); rc < 0) return git_fail(rc);
      size = length;
    }
    files.emplace_back(std::move(path),
                       Entry{"git", oid_hex(*id), fmt::format("{:o}", static_cast<unsigned>(git_tree_entry_filemode(entry))),
                             size});
  }
  if (out.empty()) {
    // Git orders a tree as if directory names ended in "/", so this walk yields full paths in byte
    // order: "a.txt", "a/x", "a0" for a directory "a" between two files. A map that already has
    // entries may need the new ones in between, hence the single inserts below.
    out = VirtualTree::from_sorted(std::move(files));
  } else {
    for (auto& [path, entry] : files) out.insert(std::move(path), std::move(entry));
  }
  return {};
}

DirectoryNode::~DirectoryNode() {
  // Children are detached into a list and destroyed one level at a time, never recursively.
  std::vector<std::unique_ptr<DirectoryNode>> pending;
  for (auto& [name, child] : directories) pending.push_back(std::move(child));
  directories.clear();
  while (!pending.empty()) {
    std::unique_ptr<DirectoryNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, child] : node->directories) pending.push_back(std::move(child));
    // With its map emptied, the node destroyed at the end of this pass has no children left, and
    // its own destructor finds nothing to do.
    node->directories.clear();
  }
}

Status insert_tree_path(DirectoryNode& root, const std::vector<std::string_view>& components, const Entry& entry) {
  DirectoryNode* node = &root;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    std::string_view name = components[i];
    // With a file "a" present, "a/b" stops here; the reverse order, "a/b" and then "a", is caught
    // after the loop. A conflict leaves the tree unchanged, because a directory created on the way
    // is empty and nothing below it can clash.
    if (node->files.find(name) != node->files.end()) return fail("file/directory conflict");
    auto it = node->directories.find(name);
    if (it == node->directories.end())
      it = node->directories.emplace(std::string(name), std::make_unique<DirectoryNode>()).first;
    node = it->second.get();
  }
  if (components.empty()) return fail("file/directory conflict");
  std::string_view name = components.back();
  if (node->directories.find(name) != node->directories.end()) return fail("file/directory conflict");
  // The same path given twice is no conflict: the later id and mode replace the earlier ones.
  node->files.insert_or_assign(std::string(name), std::make_pair(entry.oid, entry.mode));
  return {};
}

Result<git_oid> write_git_tree(git_repository* repository, const DirectoryNode& root) {
  struct Frame {
    const DirectoryNode* node;
    // The subdirectory being written or next in line. It stays put until that child's id is in the
    // builder, because the entry's name is taken from it.
    std::map<std::string, std::unique_ptr<DirectoryNode>, std::less<>>::const_iterator next;
    TreeBuilderPtr builder;
  };
  // A builder holding the node's files; its subdirectories are added as they are written.
  auto open = [&](const DirectoryNode* node) -> Result<Frame> {
    git_treebuilder* raw = nullptr;
    if (int rc = git_treebuilder_new(&raw, repository, nullptr); rc < 0) return git_fail(rc);
    Frame frame{node, node->directories.begin(), TreeBuilderPtr(raw)};
    for (const auto& [name, file] : node->files) {
      git_oid id;
      if (int rc = git_oid_fromstrn(&id, file.first.data(), file.first.size()); rc < 0) return git_fail(rc);
      std::int32_t mode = TRELM_TRY(parse_octal_mode(file.second));
      if (int rc = git_treebuilder_insert(nullptr, frame.builder.get(), name.c_str(), &id,
                                          static_cast<git_filemode_t>(mode));
          rc < 0)
        return git_fail(rc);
    }
    return frame;
  };
  std::vector<Frame> stack;
  stack.push_back(TRELM_TRY(open(&root)));
  while (true) {
    Frame& top = stack.back();
    if (top.next != top.node->directories.end()) {
      const DirectoryNode* child = top.next->second.get();
      stack.push_back(TRELM_TRY(open(child)));
      continue;
    }
    git_oid id;
    if (int rc = git_treebuilder_write(&id, top.builder.get()); rc < 0) return git_fail(rc);
    stack.pop_back();
    // An empty stack means that the tree just written was the root. For a single file "a/b/f" the
    // trees are written in the order b, a, root.
    if (stack.empty()) return id;
    Frame& parent = stack.back();
    if (int rc = git_treebuilder_insert(nullptr, parent.builder.get(), parent.next->first.c_str(), &id,
                                        GIT_FILEMODE_TREE);
        rc < 0)
      return git_fail(rc);
    ++parent.next;
  }
}

Result<git_oid> virtual_tree_to_git_tree(git_repository* repository, const VirtualTree& tree) {
  DirectoryNode root;
  std::vector<std::string_view> components;
  for (const auto& [path, entry] : tree) {
    // No tree is written until every entry has been placed, so one entry from another source stops
    // the conversion before the first write.
    if (entry.source != "git") return fail("unconverted virtual blob");
    components.clear();
    std::string_view rest = path;
    while (true) {
      std::size_t slash = rest.find('/');
      // With no slash left, substr takes the whole rest: "a/b.txt" gives "a", then "b.txt". The
      // views point into the map's key; insert_tree_path copies the names it keeps.
      components.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    TRELM_TRY_VOID(insert_tree_path(root, components, entry));
  }
  return write_git_tree(repository, root);
}

Result<std::string> load_repository_blob(const GitReadSnapshot& snapshot, std::string_view repository,
                                         std::string_view oid, std::uint64_t limit, DecodedObjects* decoded,
                                         bool keep) {
  git_oid id;
  if (int rc = git_oid_fromstrn(&id, oid.data(), oid.size()); rc < 0) return git_fail(rc);
  // The object read below is not told the repository, so this check is what ties the id to it and
  // has to come first.
  if (!TRELM_TRY(snapshot.has_member(repository, id))) return fail("Git object does not belong to repository");
  LoadedGitObject object = TRELM_TRY(snapshot.object(id, decoded, keep));
  if (object.type != GIT_OBJECT_BLOB || object.content.size() > limit)
    return fail("not a blob or exceeds max_file_bytes");
  return std::move(object.content);
}

Result<std::string> load_repository_blob(kelb::Database& database, std::string_view repository, std::string_view oid,
                                         std::uint64_t limit, DecodedObjects* decoded, bool keep) {
  const std::shared_ptr<GitReadSnapshot> snapshot = TRELM_TRY(GitReadSnapshot::begin(database));
  return load_repository_blob(*snapshot, repository, oid, limit, decoded, keep);
}

Result<std::vector<std::string>> changed_worktree_paths(git_repository* repository) {
  git_diff_options options;
  if (int rc = git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION); rc < 0) return git_fail(rc);
  // OR-ing keeps the defaults set by the init call. Untracked files stay out because no flag here
  // asks for them.
  options.flags |= GIT_DIFF_IGNORE_SUBMODULES;
  git_diff* raw = nullptr;
  if (int rc = git_diff_index_to_workdir(&raw, repository, nullptr, &options); rc < 0) return git_fail(rc);
  DiffPtr diff(raw);
  std::vector<std::string> paths;
  std::size_t n = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    const char* path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (!path) continue;
    std::string_view text = path;
    // A path that is not text cannot be reported faithfully; dropping it would hide a change.
    if (!is_valid_utf8(text)) return fail("non-UTF8 Git paths are unsupported");
    paths.emplace_back(text);
  }
  return paths;
}

}  // namespace trelm
