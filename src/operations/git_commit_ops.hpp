// Commit into Git: a workspace's head becomes a real Git commit on top of its base commit,
// written only into the database's Git tables (the repository on disk is never touched),
// recorded as a reference of the repository record and pinned so that collection keeps the
// revision's history; and the removal of such a pin.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

Result<nlohmann::json> workspace_commit(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);

Result<nlohmann::json> export_forget(Engine& engine, const nlohmann::json& arguments);

// True when `text` holds nothing but Unicode white space (or nothing at all).
bool is_blank_text(std::string_view text);

}  // namespace trelm
