// What a workspace changed: the paths that differ between its head tree and a comparison tree
// (the base commit's file list, or another revision of the same repository), and for the diff
// form one unified text over every changed path, bounded by `max_output_bytes`.
#pragma once

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

// The shared handler: `with_text` builds the diff text (workspace_diff); without it the text is
// "" and `truncated` false (workspace_status).
Result<nlohmann::json> workspace_changes(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments, bool with_text);

Result<nlohmann::json> workspace_status(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);
Result<nlohmann::json> workspace_diff(Engine& engine, const WorkspaceContext& context,
                                      const nlohmann::json& arguments);

// `text` cut to the largest UTF-8 character boundary not above `limit` bytes.
void cut_at_utf8_boundary(std::string& text, std::size_t limit);

}  // namespace trelm
