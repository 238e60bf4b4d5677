// The runner of configured actions: a stored task or one action of a package project, run
// against a workspace inside a build lease of its repository under the repository's lock, and
// the two operations that start it.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "packages/task_runs.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Runs `action` for `workspace` (as loaded; `tree` is its head's tree) and answers the result
// object, which is also kept as the run's record.
Result<nlohmann::json> run_configured_action(Engine& engine, const Workspace& workspace,
                                             const nlohmann::json& arguments, const VirtualTree& tree,
                                             const ConfiguredAction& action);

// workspace_run_task: the stored task named by "task".
Result<nlohmann::json> workspace_run_task(Engine& engine, const WorkspaceContext& context,
                                          const nlohmann::json& arguments);
// package_run: the action "action" of the stored project named by "project".
Result<nlohmann::json> package_run(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);

}  // namespace trelm
