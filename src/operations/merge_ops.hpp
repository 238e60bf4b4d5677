// Bringing the edits of one workspace into another of the same repository by a three-way,
// path-by-path comparison over their shared virtual history. Whole file entries are merged,
// never lines inside a file; conflicting paths are an answer, not an error, and write nothing.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

Result<nlohmann::json> workspace_merge(Engine& engine, const WorkspaceContext& context,
                                       const nlohmann::json& arguments);

}  // namespace trelm
