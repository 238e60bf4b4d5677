// Base manifests and workspace trees. A commit's file list is stored once per repository and
// commit ("t/{repo}/{commit}/{path}" records, then the marker "m/{repo}/{commit}" in the same
// commit, so a manifest is whole or absent); a workspace's tree is that base tree, from the
// engine's small base cache or read from the manifest, with the change sets of its revision
// chain applied oldest first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelm {

// Resolving a workspace follows at most this many revisions; one more fails with "revision chain
// too deep; create a compacted workspace".
inline constexpr std::size_t MAX_REVISION_CHAIN = 100000;

// "t/{repo}/{commit}/": the prefix of every file record of a manifest, and its cache key.
std::string base_key(std::string_view repo, std::string_view commit);
// "m/{repo}/{commit}": present (a JSON boolean) once the manifest is complete.
std::string manifest_marker_key(std::string_view repo, std::string_view commit);

}  // namespace trelm
