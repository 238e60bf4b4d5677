// Build copies left by versions before 0.3: a work tree in <home>/build/<repo> with sibling folders
// for its Git directory, targets, package environments and artifacts. At start-up each one that
// carries this home's export marker is adopted as an expired build lease "legacy-<repo>" (the
// folders moved into the lease directory, a fresh Git view built), so the lease sweep that follows
// saves its edits and removes it like any other copy. An adoption interrupted half-way is taken
// up again at the next start.
#pragma once

#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view LEGACY_PURPOSE = "reclaim pre-0.3 build outputs";

// Adopts every legacy build copy of every registered repository; the first error ends it.
Status reclaim_legacy_builds(Engine& engine);

}  // namespace trelm
