/*
 * Splits host paths into names, joins them again, and asks the host what a path leads to. The
 * splitter and the joiner work on text alone; the three queries call the host and first refuse
 * text holding a NUL byte.
 */
#include "platform/links.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/system.hpp"

namespace trelm::platform {

std::string HostPath::joined(std::vector<size_t>& ends) const {
  std::string out = root;
  // For root "/" and names "a" and "bc" the text becomes "/a/bc" and `ends` 1, 2, 5; a relative
  // path starts with 0 instead.
  ends.assign(1, out.size());
  ends.reserve(names.size() + 1);
  for (const std::string& name : names) {
    if (!out.empty() && out.back() != PATH_SEPARATOR) out.push_back(PATH_SEPARATOR);
    out += name;
    ends.push_back(out.size());
  }
  return out;
}

HostPath split_host_path(std::string_view text) {
  HostPath path;
  size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    path.root.push_back(PATH_SEPARATOR);
    pos = 1;
  }
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") path.names.emplace_back(name);
    // Stepping past the end stops the loop: "a/" gives "a", then an empty name at position 2,
    // which is dropped, then position 3.
    pos = end + 1;
  }
  return path;
}

namespace {
// The host's calls stop at a NUL byte and would examine a different path.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
}  // namespace

LinkKind link_kind(const std::string& path) {
  struct stat st {};
  if (has_nul(path)) return LinkKind::unreadable;
  if (::lstat(path.c_str(), &st) != 0) return LinkKind::unreadable;
  return S_ISLNK(st.st_mode) ? LinkKind::name_surrogate : LinkKind::plain;
}

bool attributes_readable(const std::string& path) {
  struct stat st {};
  if (has_nul(path)) return false;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> canonical_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(errno_error(EINVAL));
  // With a null buffer realpath allocates its result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(errno_error(errno));
  }
  return std::string(resolved.get());
}

}  // namespace trelm::platform
