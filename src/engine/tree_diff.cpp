/*
 * Virtual trees are walked in path order, and the chosen entries are copied into results that keep
 * that order. Comparisons and filters work on the entries alone; only entries_equal loads stored
 * content, through the caller's reader slot. The recursive deletion filter and the listing filter
 * share path_or_descendant, so both agree on what lies below a path.
 */
#include "engine/tree_diff.hpp"

#include <cstring>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "util/utf8.hpp"

namespace trelm {

ChangeMap diff_trees(const VirtualTree& from, const VirtualTree& to) {
  // One walk over both trees side by side, in their common path order: the same selection as
  // walking each tree and looking every path up in both, without the lookups.
  ChangeMap changes;
  auto a = from.begin();
  auto b = to.begin();
  const auto a_end = from.end();
  const auto b_end = to.end();
  while (a != a_end || b != b_end) {
    // One three-way comparison per step; the ends count as above every path.
    const int order = a == a_end ? 1 : b == b_end ? -1 : a->first.compare(b->first);
    if (order < 0) {
      // Paths come up in ascending order, so the end is the right hint for each insertion.
      changes.emplace_hint(changes.end(), a->first, std::nullopt);
      ++a;
    } else if (order > 0) {
      changes.emplace_hint(changes.end(), b->first, b->second);
      ++b;
    } else {
      // Trees that share structure share their unchanged entries too: equal addresses are equal.
      if (&*a != &*b && !(a->second == b->second)) changes.emplace_hint(changes.end(), b->first, b->second);
      ++a;
      ++b;
    }
  }
  return changes;
}

bool entry_changed(const VirtualTree& from, const VirtualTree& to, std::string_view path) {
  const Entry* old_entry = from.get(path);
  const Entry* new_entry = to.get(path);
  // The pointers are equal here only when both are null, so a path held by neither tree counts as
  // unchanged.
  if (old_entry == nullptr || new_entry == nullptr) return old_entry != new_entry;
  return !(*old_entry == *new_entry);
}

Result<bool> Engine::entries_equal(std::string_view repo, const Entry* a, const Entry* b,
                                   GitReaderContext& git) const {
  if (a == nullptr || b == nullptr) return a == b;
  if (*a == *b) return true;
  // Different mode or size: different files, whatever the bytes; nothing is read.
  if (a->mode != b->mode || a->size != b->size) return false;
  // This is Git's mode for a submodule: its oid names a commit, not a blob, so there is no content
  // to read and the oids decide.
  if (a->mode == "160000") return a->oid == b->oid;
  // Reached only with equal mode and size. A failed read returns its error rather than counting as
  // a difference.
  const std::string first = TRELM_TRY(read_entry_content(repo, *a, git));
  const std::string second = TRELM_TRY(read_entry_content(repo, *b, git));
  return first == second;
}

bool path_or_descendant(std::string_view candidate, std::string_view path, bool recursive) {
  if (candidate == path) return true;
  // For path "src", "src/a.cpp" matches but "src2/a.cpp" does not. The size test comes first so
  // that the index is in range.
  return recursive && candidate.size() > path.size() && candidate.starts_with(path) && candidate[path.size()] == '/';
}

SelectedEntries filter_path_or_descendants(const VirtualTree& tree, std::string_view path,
                                           const nlohmann::json& arguments) {
  const bool recursive = optional_flag_argument(arguments, "recursive");
  SelectedEntries selected;
  if (!recursive) {
    if (const Entry* entry = tree.get(path)) selected.emplace_back(std::string(path), *entry);
    return selected;
  }
  for (const auto& [candidate, entry] : tree) {
    if (path_or_descendant(candidate, path, true)) selected.emplace_back(candidate, entry);
  }
  return selected;
}

SelectedEntries filter_absent_from_tree(const VirtualTree& tree, const VirtualTree& other) {
  SelectedEntries selected;
  for (const auto& [path, entry] : tree) {
    // Only the path counts: an entry whose path is in both trees with different content is not
    // selected.
    if (other.get(path) == nullptr) selected.emplace_back(path, entry);
  }
  return selected;
}

VirtualTree filter_tree_by_globs(const VirtualTree& tree, const GlobSet& globs) {
  std::vector<std::pair<std::string, Entry>> kept;
  for (const auto& [path, entry] : tree) {
    if (globs.matches(path)) kept.emplace_back(path, entry);
  }
  return VirtualTree::from_sorted(std::move(kept));  // already in order: built in linear time
}

bool path_filter_matches(std::string_view path, const GlobSet& globs, std::string_view prefix) {
  if (!globs.matches(path)) return false;
  // The empty prefix needs its own test: path_or_descendant would accept only an empty path or one
  // starting with a slash.
  return prefix.empty() || path_or_descendant(path, prefix, true);
}

SelectedEntries path_filter_matches(const VirtualTree& tree, const GlobSet& globs, std::string_view prefix) {
  SelectedEntries selected;
  for (const auto& [path, entry] : tree) {
    if (path_filter_matches(path, globs, prefix)) selected.emplace_back(path, entry);
  }
  return selected;
}

std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view text) {
  const std::size_t at = text.find('=');
  if (at == std::string_view::npos) return std::nullopt;
  // "a=b=c" gives "a" and "b=c", and "=x" an empty key. Both parts are views into the caller's
  // text.
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

bool contains_nul_byte(std::string_view bytes) {
  // An empty view may hold a null pointer, which memchr must not be given.
  return !bytes.empty() && std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

// A zero byte is valid UTF-8, so the second test alone would let it pass as text.
bool is_binary(std::string_view bytes) { return contains_nul_byte(bytes) || !is_valid_utf8(bytes); }

}  // namespace trelm
