// Comparing and selecting the files of virtual trees. Two notions stay apart: a structural
// difference (`entry_changed`, `diff_trees`) compares the four fields of two entries and reads
// nothing; content equality (`Engine::entries_equal`) reads both contents when only the place
// they are stored differs. Also two small byte helpers shared by other subsystems.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/glob.hpp"

namespace trelm {

// The change set that turns `from` into `to`: every path whose entries differ (in any of the
// four fields) or that only one tree holds, mapped to the entry of `to` or to nothing where `to`
// lacks it. Applying it to `from` in path order gives `to`.
ChangeMap diff_trees(const VirtualTree& from, const VirtualTree& to);

// True when `path` is in only one of the trees, or in both with entries that differ in `size`,
// `source`, `oid` or `mode`.
bool entry_changed(const VirtualTree& from, const VirtualTree& to, std::string_view path);

// The entries of a tree, selected in path order (copies that outlive the tree).
using SelectedEntries = std::vector<std::pair<std::string, Entry>>;

// The deletion filter: `path` itself and, when the arguments' member "recursive" is the JSON
// value true (nothing else counts), every path below it ("path/...").
bool path_or_descendant(std::string_view candidate, std::string_view path, bool recursive);
SelectedEntries filter_path_or_descendants(const VirtualTree& tree, std::string_view path,
                                           const nlohmann::json& arguments);

// The entries of `tree` whose path `other` does not hold.
SelectedEntries filter_absent_from_tree(const VirtualTree& tree, const VirtualTree& other);

// A new tree of the entries of `tree` whose path matches the glob set (paths offered exactly as
// stored, with "/" separators).
VirtualTree filter_tree_by_globs(const VirtualTree& tree, const GlobSet& globs);

// The listing filter: the path matches the glob set and, unless `prefix` is empty, equals the
// prefix or lies below it ("prefix/...").
bool path_filter_matches(std::string_view path, const GlobSet& globs, std::string_view prefix);
SelectedEntries path_filter_matches(const VirtualTree& tree, const GlobSet& globs, std::string_view prefix);

// The text before and after the first "=", or nothing without one ("key=value" lines).
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view text);

// Whether any byte is zero: binary content, not text.
bool contains_nul_byte(std::string_view bytes);
// Whether content counts as binary: it holds a zero byte or is not valid UTF-8.
bool is_binary(std::string_view bytes);

}  // namespace trelm
