// The file operations of a workspace: listing, reading and searching the head tree, and the
// edits that commit a new revision through `commit_revision`. Each receives the workspace
// gate's `WorkspaceContext` and the call's arguments; files_list serves files_glob and
// files_stat too.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "operations/file_read_ops.hpp"  // listing, reading and searching
#include "util/error.hpp"

namespace trelm {

class Engine;

Result<nlohmann::json> files_write(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_replace(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_delete(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_copy(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_rename(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments);
// The same with the arguments handed over: the parsed edits are let go of as they are read.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, nlohmann::json&& arguments);
// The same with the edits read compactly: they are let go of as their blobs are made.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, PatchCall&& call);

}  // namespace trelm
