// The workspace lifecycle: create a workspace at a Git reference, fork a second name onto an
// existing head, list, describe and drop workspaces, walk a workspace's history, and rewind it
// (restore an older tree, or squash the whole history into one revision over the base). Only
// workspace_create and workspace_fork make a name, each testing for an existing one inside its
// own write transaction; restore and squash move the head through `commit_revision`.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Matched directly by the dispatcher.
Result<nlohmann::json> workspace_create(Engine& engine, const nlohmann::json& arguments);
Result<nlohmann::json> workspace_fork(Engine& engine, const nlohmann::json& arguments);
Result<nlohmann::json> workspace_list(Engine& engine, const nlohmann::json& arguments);

// workspace_drop gets the gate's workspace record and nothing else.
Result<nlohmann::json> workspace_drop(Engine& engine, const Workspace& workspace, const nlohmann::json& arguments);

// Workspace-scoped.
Result<nlohmann::json> workspace_info(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> workspace_history(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments);
Result<nlohmann::json> workspace_restore(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments);
Result<nlohmann::json> workspace_squash(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);

}  // namespace trelm
