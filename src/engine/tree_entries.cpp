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

Status validate_tree_entries(const VirtualTree& tree, bool strict) {
  // Lower-cased prefix -> the prefix as first seen.
  std::unordered_map<std::string, std::string> seen;
  std::string previous;
  std::string lowered;
  for (const auto& [path, entry] : tree) {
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
        lowered += unicode_lower(std::string_view(path).substr(start, end - start));
        if (end > shared) {
          std::string_view prefix = std::string_view(path).substr(0, end);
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
      std::string_view prefix = std::string_view(path).substr(0, slash);
      if (tree.get(prefix) != nullptr) return fail("file/directory conflict: {}", prefix);
    }
    previous = path;
  }
  return {};
}

}  // namespace trelm
