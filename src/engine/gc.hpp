// Garbage collection of the workspace store: one write transaction that keeps every revision and
// blob reachable from a workspace head, an export pin or a lease, and removes the rest, together
// with Git memberships of repositories that are gone and Git objects no repository holds.
#pragma once

#include <string_view>

namespace trelm {

// The fixed note of the "gc" result: removing records frees pages but never shrinks the file.
inline constexpr std::string_view GC_NOTE =
    "freed pages are reused; stop daemon and run compact to shrink the database file; Git objects and base "
    "manifests remain in kelb";

// Names of the Git tables as the Git store defines them (text keys, byte values). The collection
// opens them by name so the engine needs nothing of the Git library.
inline constexpr std::string_view GC_GIT_OBJECTS_TABLE = "git_objects_v1";
inline constexpr std::string_view GC_GIT_MEMBERS_TABLE = "git_members_v1";

}  // namespace trelm
