#include "engine/tree_entries.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/paths.hpp"
#include "util/unicode_case.hpp"

namespace trelm {
namespace {

// Length of the longest prefix of both texts that ends right before a "/" in each: the
// directories two neighbouring paths share.
std::size_t shared_directory_length(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t shared = 0;
  for (std::size_t i = 0; i < n && a[i] == b[i]; ++i)
    if (a[i] == '/') shared = i;
  return shared;
}

}  // namespace

namespace {

// The checks of every entry of a tree. `each(f)` calls f(path, entry) for every entry in
// ascending path order until one fails; `has(prefix)` tells whether the tree holds a file there.
template <class Each, class Has>
Status check_entries(const Each& each, const Has& has, bool strict) {
  // Lower-cased prefix -> the prefix as first seen.
  std::unordered_map<std::string, std::string> seen;
  std::string previous;
  std::string lowered;
  return each([&](std::string_view path, const Entry& entry) -> Status {
    TRELM_TRY(validate_relative_path(path));
    // Directory prefixes shared with the previous path were checked with it: their outcome
    // cannot change, so only the rest of the path is looked at.
    const std::size_t shared = shared_directory_length(previous, path);
    if (strict) {
      TRELM_TRY_VOID(check_windows_portable_path(path));
      // Components are lower-cased one at a time: "/" is neither cased nor ignorable, so the
      // lower-cased prefix is the lower-cased components joined by "/".
      lowered.clear();
      std::size_t start = 0;
      while (true) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (start > 0) lowered.push_back('/');
        lowered += unicode_lower(path.substr(start, end - start));
        if (end > shared) {
          std::string_view prefix = path.substr(0, end);
          auto [it, inserted] = seen.try_emplace(lowered, prefix);
          if (!inserted && it->second != prefix)
            return fail("case-insensitive path collision: {} and {}", it->second, prefix);
        }
        if (end == path.size()) break;
        start = end + 1;
      }
      if (entry.mode != "100644" && entry.mode != "100755")
        return fail("cannot materialize symlink or submodule: {}", path);
    }
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > shared;
         slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
      std::string_view prefix = path.substr(0, slash);
      if (has(prefix)) return fail("file/directory conflict: {}", prefix);
    }
    previous = path;
    return {};
  });
}

}  // namespace

Status validate_tree_entries(const VirtualTree& tree, bool strict) {
  const auto each = [&](const auto& f) -> Status {
    for (const auto& [path, entry] : tree) TRELM_TRY_VOID(f(path, entry));
    return {};
  };
  return check_entries(each, [&](std::string_view prefix) { return tree.get(prefix) != nullptr; }, strict);
}

namespace {

// The walk of `base` with changes applied, for check_entries: the changes run from `change` to
// `end` in ascending path order, `path_of(c)` is a change's path and `entry_of(c)` its new entry,
// or null for a deletion. A change replaces or removes the base's entry of its path.
template <class Iterator, class PathOf, class EntryOf>
auto changed_walk(const VirtualTree& base, Iterator change, Iterator end, PathOf path_of, EntryOf entry_of) {
  return [&base, change, end, path_of, entry_of](const auto& f) -> Status {
    auto b = base.begin();
    for (auto c = change; b != base.end() || c != end;) {
      if (c == end || (b != base.end() && std::string_view(b->first) < path_of(*c))) {
        TRELM_TRY_VOID(f(b->first, b->second));
        ++b;
        continue;
      }
      if (b != base.end() && b->first == path_of(*c)) ++b;
      if (const Entry* entry = entry_of(*c)) TRELM_TRY_VOID(f(path_of(*c), *entry));
      ++c;
    }
    return {};
  };
}

}  // namespace

Status validate_changed_tree(const VirtualTree& base, const ChangeMap& changes, bool strict) {
  const auto each = changed_walk(
      base, changes.begin(), changes.end(), [](const auto& change) -> std::string_view { return change.first; },
      [](const auto& change) { return change.second ? &*change.second : nullptr; });
  const auto has = [&](std::string_view prefix) {
    if (auto change = changes.find(std::string(prefix)); change != changes.end()) return change->second.has_value();
    return base.get(prefix) != nullptr;
  };
  return check_entries(each, has, strict);
}

Status validate_changed_tree(const VirtualTree& base, const ChangeList& changes, bool strict) {
  Entry scratch;
  const auto each = changed_walk(
      base, changes.begin(), changes.end(), [](const ChangeList::Change& change) { return change.path; },
      [&scratch](const ChangeList::Change& change) -> const Entry* {
        if (change.deleted) return nullptr;
        ChangeList::entry_of(change, scratch);
        return &scratch;
      });
  const auto has = [&](std::string_view prefix) {
    if (const ChangeList::Change* change = changes.find(prefix)) return !change->deleted;
    return base.get(prefix) != nullptr;
  };
  return check_entries(each, has, strict);
}

}  // namespace trelm
