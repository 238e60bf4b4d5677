// The check a tree passes before it is committed (non-strict) or laid out as real files
// (strict). It walks the entries in path order and answers the first broken rule; it changes
// nothing. Both forms: every path is a valid relative path and no entry sits where another
// entry needs a directory. The strict form adds what a Windows or case-insensitive file system
// needs: portable names, no two paths equal after Unicode lower-casing (compared directory by
// directory), and only regular files ("100644", "100755").
#pragma once

#include "engine/change_list.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

// Errors: those of validate_relative_path and check_windows_portable_path,
// "case-insensitive path collision: {first seen} and {current}",
// "cannot materialize symlink or submodule: {path}", "file/directory conflict: {prefix}".
Status validate_tree_entries(const VirtualTree& tree, bool strict);
// The same check of the tree that `base` becomes with `changes` applied (each path's entry added
// or replaced, or removed for none), without making that tree: the same error for the same tree.
Status validate_changed_tree(const VirtualTree& base, const ChangeMap& changes, bool strict);
// The same with the changes held as a sorted ChangeList.
Status validate_changed_tree(const VirtualTree& base, const ChangeList& changes, bool strict);

}  // namespace trelm
