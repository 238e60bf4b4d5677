// The host's path syntax and the link-related queries the path rules need. On Linux the only
// reparse points are symbolic links; they are detected with lstat and never followed while a
// path and its ancestors are examined.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace trelm::platform {

// The separator placed between names when a host path is assembled.
inline constexpr char PATH_SEPARATOR = '/';

// The longest path text the host's calls take (its terminating NUL not counted) and the longest
// name in it; the host refuses anything longer with "file name too long".
inline constexpr size_t MAX_PATH_BYTES = PATH_MAX - 1;
inline constexpr size_t MAX_NAME_BYTES = NAME_MAX;

// A host path split by the host's rules: a root ("/" for an absolute path, empty for a relative
// one) and its names. Empty names (doubled or trailing separators) and "." names carry no
// meaning on this host and are dropped by the splitter; ".." is kept as written.
struct HostPath {
  std::string root;
  std::vector<std::string> names;

  bool is_absolute() const { return !root.empty(); }
  // The whole path, the root and the names joined by the separator, assembled once; `ends[count]`
  // is the length of its prefix made of the root and the first `count` names. A walk over the
  // prefixes shortens this one text instead of assembling each prefix anew.
  std::string joined(std::vector<size_t>& ends) const;
};

HostPath split_host_path(std::string_view text);

// What the path's own directory entry is, without following a final link.
enum class LinkKind {
  unreadable,      // absent, access denied, or otherwise unreadable
  plain,           // a file, directory or other entry that redirects nowhere
  name_surrogate,  // an entry that names another location: a symbolic link
  other_reparse,   // a redirecting entry of another kind (none exist on this host)
};

LinkKind link_kind(const std::string& path);

// True when the path's attributes can be read, following links.
bool attributes_readable(const std::string& path);

// The canonical absolute form of an existing path (links resolved, no "." or ".." names).
Result<std::string> canonical_path(const std::string& path);

}  // namespace trelm::platform
