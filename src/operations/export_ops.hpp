// Export of a workspace's files into a managed directory: ordinary files with the modes of their
// entries, and a control file ".trelm-managed.json" written last that records the home,
// repository, workspace, revision and exactly the files the export wrote. A later export into the
// same directory updates it in place, removing and overwriting only what an export wrote before
// and refusing anything else in the way. Every file-system access goes through the tree layer,
// from the destination's descriptor, so a link planted in the directory is never followed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view EXPORT_CONTROL_FILE = ".trelm-managed.json";

// The workspace_export operation: "destination" (required), "glob" (default "**"). Answers
// `destination`, `files` and `revision`.
Result<nlohmann::json> workspace_export(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);

// Writes `tree` (the files to export) of `workspace` into `destination`, an absolute physical
// path, and then the control file. Also lays out the working files of temporary copies.
Status export_workspace(Engine& engine, const Workspace& workspace, const VirtualTree& tree,
                        std::string_view destination);

// True when `path` equals `ancestor` or lies beneath it, compared component by component.
bool path_within(std::string_view path, std::string_view ancestor);

// The control file's text: pretty JSON (two-space indentation, one member per line, no final
// newline), members in ascending byte order, path and text bytes kept as they are.
std::string export_control_text(std::string_view home, std::string_view repo, std::string_view revision,
                                std::string_view workspace, const VirtualTree& entries);

}  // namespace trelm
