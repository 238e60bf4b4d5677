// The rules every name and path passes before it is used: identifiers that become parts of
// record keys, relative paths inside virtual trees (and whether they can be written on Windows),
// and physical paths on the host. The checks are pure apart from read-only file-system queries
// and answer with fixed messages; the clock reading used by records lives here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace trelm {

inline constexpr size_t MAX_IDENTIFIER_BYTES = 100;
inline constexpr size_t MAX_RELATIVE_PATH_BYTES = 30000;

// 1 to 100 bytes of ASCII letters, digits, "-", "." and "_", neither "." nor "..".
Status validate_identifier(std::string_view text);

// A forward-slash path inside a virtual tree: no empty, ".", ".." or ".git" component, none
// starting with ".trelm-", no control characters. Returns the path unchanged.
Result<std::string> validate_relative_path(std::string_view text);

// A relative path whose every component is also a valid, non-reserved Windows file name.
Status check_windows_portable_path(std::string_view text);

// Whole seconds since 1970-01-01T00:00:00 UTC; 0 for a clock set before then.
uint64_t unix_time_seconds();
// The same reading for a given instant.
uint64_t unix_seconds_at(std::chrono::system_clock::time_point when);

// The checks of `normalize_physical_path` that read only the text: absolute, no NUL byte, no "."
// or ".." component, no longer than the host's path limit and no name longer than its name limit.
Status check_physical_path_text(std::string_view text);

// The canonical form of the path's nearest existing ancestor followed by the names below it,
// after `check_physical_path_text` and `reject_reparse_points`. Nothing is created on disk.
Result<std::string> normalize_physical_path(std::string_view text);

// Fails when the path or any of its ancestors is a link (or another redirecting entry);
// names that do not exist are passed over.
Status reject_reparse_points(std::string_view path);

}  // namespace trelm
