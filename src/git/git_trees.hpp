// Conversion between Git trees and virtual trees (a flat ordered map from relative path to
// Entry), in both directions, with explicit stacks so that trees of any depth a path may reach
// convert without deep recursion. Also the two small readers over Git data that the workspace
// store and task runs use: a repository's blob content and a work tree's changed paths.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class DecodedObjects;
class GitReadSnapshot;


// The file list of a commit of an imported repository (read through the database alone).
Result<VirtualTree> commit_to_virtual_tree(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                           std::string_view commit);

// Adds every file below `tree` to `out`, each path prefixed with `prefix` (empty, or ending in "/").
Status git_tree_to_virtual_tree(git_repository* repository, const git_tree* tree, std::string_view prefix,
                                VirtualTree& out);

// A directory while a virtual tree is written to Git: files (name -> oid text, mode text) and
// subdirectories, both in byte order of their names. Destroying a node never recurses.
struct DirectoryNode {
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> files;
  std::map<std::string, std::unique_ptr<DirectoryNode>, std::less<>> directories;

  DirectoryNode() = default;
  DirectoryNode(const DirectoryNode&) = delete;
  DirectoryNode& operator=(const DirectoryNode&) = delete;
  ~DirectoryNode();
};

// Places one file at the path made of `components`; "file/directory conflict" when a file and a
// directory would share a name.
Status insert_tree_path(DirectoryNode& node, const std::vector<std::string_view>& components, const Entry& entry);

// Writes the node and everything below it as Git trees (children first); the root tree's id.
Result<git_oid> write_git_tree(git_repository* repository, const DirectoryNode& node);

// Writes a virtual tree whose entries are all Git objects as Git trees; the root tree's id.
Result<git_oid> virtual_tree_to_git_tree(git_repository* repository, const VirtualTree& tree);

// The content of blob `oid` of the repository, at most `limit` bytes; its membership and its
// record are read in one read transaction. With `decoded`, the content is taken from there when
// the record is the one decoded before (see DecodedObjects), and kept there otherwise, unless
// `keep` is false.
Result<std::string> load_repository_blob(kelb::Database& database, std::string_view repository, std::string_view oid,
                                         std::uint64_t limit, DecodedObjects* decoded = nullptr, bool keep = true);
// The same, read from a snapshot that a caller keeps for several reads.
Result<std::string> load_repository_blob(const GitReadSnapshot& snapshot, std::string_view repository,
                                         std::string_view oid, std::uint64_t limit,
                                         DecodedObjects* decoded = nullptr, bool keep = true);

// Paths of tracked files whose work-tree state differs from the index (untracked files left out).
Result<std::vector<std::string>> changed_worktree_paths(git_repository* repository);

}  // namespace trelm
