// Package projects as operations, and what a package run adds to the task runner: before the
// steps, the project's inputs are read from the workspace and fingerprinted, and the fingerprint
// is compared with the package state recorded for the lease and project (is the environment in
// the copy prepared for these inputs?); actions that prepare or clear the environment drop that
// state first and, after a successful prepare, record the inputs as the copy then holds them;
// after the steps the inputs are read back from the copy and the changed ones reported.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packages/package_plan.hpp"
#include "packages/projects.hpp"
#include "records/project.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Validates and stores the arguments object as a project: {"actions": [...], "project": name}.
Result<nlohmann::json> package_configure(Engine& engine, const nlohmann::json& arguments);
// {"projects": [{"actions": [...], "project": {...}}, ...]} of one repository, by name.
Result<nlohmann::json> package_list(Engine& engine, const nlohmann::json& arguments);

inline constexpr std::string_view IMPORT_INSTRUCTION =
    "Use workspace_import with returned checkout, revision and explicit source_changes paths before another task "
    "if changes should be retained.";

// "package-state/{lease}/{repo}/{name}".
std::string package_state_key(std::string_view lease_id, const Project& project);

// What the action setup decided, kept for the two later hooks.
struct PackageRunSetup {
  PackageInputMap before;  // the inputs as the workspace holds them
  std::string state_key;
  PackagePlan plan;
};

// Action setup: inputs from the tree, prepared or not, the plan; drops the package state when
// the plan prepares or clears the environment (committed before any step runs).
Result<PackageRunSetup> package_action_setup(Engine& engine, const Project& project, std::string_view action,
                                             std::string_view lease_id, const std::filesystem::path& lease_root,
                                             const std::filesystem::path& checkout, const VirtualTree& tree);

// The inputs read back from the copy after the steps, and the paths whose content changed.
struct PackageReadBack {
  PackageInputMap after;
  std::vector<std::string> input_changes;  // byte order
};
Result<PackageReadBack> read_back_package_inputs(const std::filesystem::path& checkout,
                                                 const PackageInputMap& before, std::uint64_t max_file_bytes);

// Records the new package state after a successful preparing run and answers the result's
// `package` object.
Result<nlohmann::json> package_run_result(Engine& engine, const Project& project, std::string_view action,
                                          const PackageRunSetup& setup, const PackageReadBack& read_back,
                                          bool success);

}  // namespace trelm
