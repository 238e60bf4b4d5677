// Import of explicitly named files from a managed export directory back into the workspace it
// was exported from: each listed path either sets the workspace file to the bytes and mode on
// disk or, when it is gone from disk, deletes it; all of it becomes one revision, committed only
// on the head the directory was exported from. Files are read on the descriptor that checked
// them, never through a link, and a FIFO or device is refused without being opened for reading.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// The workspace_import operation: "source", "expected_revision", "paths". Answers `revision`.
Result<nlohmann::json> workspace_import(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);

}  // namespace trelm
