#include "engine/paths.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "platform/links.hpp"
#include "util/utf8.hpp"

namespace trelm {
namespace {

constexpr std::string_view NOT_RELATIVE = "path must be a relative, forward-slash path";
constexpr std::string_view UNSAFE_COMPONENT = "unsafe path component";
constexpr std::string_view CONTROL_CHARACTERS = "control characters in path";
constexpr std::string_view NOT_UTF8 = "path is not valid UTF-8";

char fold_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char fold_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (fold_lower(text[i]) != lower[i]) return false;
  return true;
}

bool is_identifier_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

Status check_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return fail(std::string(UNSAFE_COMPONENT));
  if (equals_folded(component, ".git")) return fail(std::string(UNSAFE_COMPONENT));
  if (component.size() >= 7 && equals_folded(component.substr(0, 7), ".trelm-"))
    return fail(std::string(UNSAFE_COMPONENT));
  for (size_t pos = 0; pos < component.size();) {
    std::optional<char32_t> cp = decode_utf8(component, pos);
    if (!cp) return fail(std::string(NOT_UTF8));
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return fail(std::string(CONTROL_CHARACTERS));
  }
  return {};
}

// Calls `visit` with each component (the pieces between "/"), stopping at the first failure.
template <class Visit>
Status for_each_component(std::string_view text, Visit&& visit) {
  size_t start = 0;
  while (true) {
    size_t end = text.find('/', start);
    std::string_view component = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    TRELM_TRY_VOID(visit(component));
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

bool is_reserved_windows_stem(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(fold_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

// The host path of `text` after the checks that read nothing but the text, in this order: absolute,
// no NUL byte, no dot component, within the host's limits for a path and for a name.
Result<platform::HostPath> checked_host_path(std::string_view text) {
  platform::HostPath host = platform::split_host_path(text);
  if (!host.is_absolute()) return fail("physical path must be absolute");
  // The host's calls end a path at a NUL byte, so such a text would name another path.
  if (text.find('\0') != std::string_view::npos) return fail("physical path contains a NUL byte");
  size_t joined_bytes = host.root.size();
  for (const std::string& name : host.names) {
    if (name == "." || name == "..") return fail("physical path cannot contain dot components");
    joined_bytes += name.size() + 1;
  }
  // Checked on the path as it will be used (doubled separators and "." names dropped), before any
  // walk of it: a longer path cannot be opened, made or named to the host in one piece.
  if (!host.names.empty()) joined_bytes -= 1;
  if (joined_bytes > platform::MAX_PATH_BYTES)
    return fail("physical path is longer than {} bytes", platform::MAX_PATH_BYTES);
  for (const std::string& name : host.names)
    if (name.size() > platform::MAX_NAME_BYTES)
      return fail("physical path has a name longer than {} bytes", platform::MAX_NAME_BYTES);
  return host;
}

}  // namespace

Status validate_identifier(std::string_view text) {
  bool ok = !text.empty() && text.size() <= MAX_IDENTIFIER_BYTES;
  for (size_t i = 0; ok && i < text.size(); ++i) ok = is_identifier_byte(static_cast<unsigned char>(text[i]));
  if (!ok || text == "." || text == "..") return fail("invalid identifier");
  return {};
}

Result<std::string> validate_relative_path(std::string_view text) {
  if (text.empty() || text.size() > MAX_RELATIVE_PATH_BYTES || text.front() == '/')
    return fail(std::string(NOT_RELATIVE));
  if (text.find('\\') != std::string_view::npos) return fail(std::string(NOT_RELATIVE));
  if (text.find('\0') != std::string_view::npos) return fail(std::string(NOT_RELATIVE));
  TRELM_TRY_VOID(for_each_component(text, check_component));
  return std::string(text);
}

Status check_windows_portable_path(std::string_view text) {
  TRELM_TRY_VOID(validate_relative_path(text));
  return for_each_component(text, [&](std::string_view component) -> Status {
    if (component.find_first_of("<>:|?*\"") != std::string_view::npos ||
        component.back() == ' ' || component.back() == '.')
      return fail("path is not Windows-portable: {}", text);
    if (is_reserved_windows_stem(component)) return fail("reserved Windows path: {}", text);
    return {};
  });
}

uint64_t unix_time_seconds() { return unix_seconds_at(std::chrono::system_clock::now()); }

uint64_t unix_seconds_at(std::chrono::system_clock::time_point when) {
  auto since_epoch = when.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  // duration_cast truncates towards zero, which for a non-negative span drops the fraction.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Status check_physical_path_text(std::string_view text) {
  TRELM_TRY(checked_host_path(text));
  return {};
}

Status reject_reparse_points(std::string_view path) {
  const platform::HostPath host = platform::split_host_path(path);
  std::vector<size_t> ends;
  std::string candidate = host.joined(ends);
  // Every ancestor is examined, not only the existing ones: a link above a missing name
  // still redirects whatever is later created below it.
  for (size_t count = host.names.size() + 1; count-- > 0;) {
    if (count == 0 && !host.is_absolute()) break;
    candidate.resize(ends[count]);
    // The host cannot read a longer path's attributes at all: it is passed over unasked.
    if (candidate.size() > platform::MAX_PATH_BYTES) continue;
    switch (platform::link_kind(candidate)) {
      case platform::LinkKind::name_surrogate:
        return fail("symlink in physical path: {}", candidate);
      case platform::LinkKind::other_reparse:
        return fail("reparse point in physical path: {}", candidate);
      case platform::LinkKind::plain:
      case platform::LinkKind::unreadable:
        break;
    }
  }
  return {};
}

Result<std::string> normalize_physical_path(std::string_view text) {
  const platform::HostPath host = TRELM_TRY(checked_host_path(text));
  TRELM_TRY_VOID(reject_reparse_points(text));
  std::vector<size_t> ends;
  std::string candidate = host.joined(ends);
  std::optional<size_t> existing;
  for (size_t count = host.names.size() + 1; count-- > 0;) {
    candidate.resize(ends[count]);
    if (platform::attributes_readable(candidate)) {
      existing = count;
      break;
    }
  }
  if (!existing) return fail("no existing ancestor");
  std::string result = TRELM_TRY(platform::canonical_path(candidate));
  for (size_t i = *existing; i < host.names.size(); ++i) {
    if (result.empty() || result.back() != platform::PATH_SEPARATOR) result.push_back(platform::PATH_SEPARATOR);
    result += host.names[i];
  }
  return result;
}

}  // namespace trelm
