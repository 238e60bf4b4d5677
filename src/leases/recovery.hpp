// Saving the edits made in a temporary copy before the copy goes: the copy's work tree is
// compared with the revision it was made from, and every changed, deleted or new (non-ignored,
// non-dependency) file is written, bounded in size and number, into a new recovery workspace
// whose single revision sits on top of the lease's revision. The copy itself is never changed;
// any failure writes nothing.
#pragma once

#include <optional>
#include <string>

#include "records/lease.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Compares `<home>/temporary/<id>/tree` with the lease's revision and writes the recovery
// workspace (blobs, revision and workspace record in one transaction). Answers its name, or
// nothing when the copy holds no change or carries no export marker. Fails, writing nothing,
// when a file is too large, the limits of the configuration are exceeded, a tracked file became
// a directory, Git status cannot be read, or the records cannot be loaded or written.
Result<std::optional<std::string>> capture_lease_changes(Engine& engine, const Lease& lease);

}  // namespace trelm
