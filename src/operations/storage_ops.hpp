// What the engine stores: record counts and serialized byte totals over the whole database in
// one consistent snapshot (storage_info, also answered as stats), and the logical size of a
// workspace's head tree per directory (workspace_size). Nothing here writes.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

Result<nlohmann::json> storage_info(Engine& engine, const nlohmann::json& arguments);

Result<nlohmann::json> workspace_size(Engine& engine, const WorkspaceContext& context,
                                      const nlohmann::json& arguments);

}  // namespace trelm
