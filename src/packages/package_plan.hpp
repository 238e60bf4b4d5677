// Package action planning: what one action of a package project does inside a leased copy — the
// programs with their argument vectors, the directories removed, the working directory and the
// environment — or why it is refused (an action the project does not accept, or one that needs
// a prepared environment when the caller says it is not). A pure planner: it runs nothing and
// looks at the disk only for pip (the environment's path and its interpreter).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/run_steps.hpp"
#include "records/project.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

struct PackagePlan {
  std::vector<RunStep> steps;
  std::filesystem::path working_dir;    // the checkout joined with the project's path
  std::filesystem::path artifacts_dir;  // lease root / "artifacts" / repo / name
  std::optional<std::filesystem::path> environment_dir;  // pip and uv only
  std::map<std::string, std::string> env;                // the project's, the manager's over it
  bool prepares_environment = false;  // "install", "ci", "update"
  bool clears_environment = false;    // "clean"
};

// The program a manager runs when the project names none.
std::string_view default_package_program(Manager manager);

// Plans `action` of `project` in the lease at `lease_root` whose checkout is `checkout`, for a
// workspace whose files are `tree`; `prepared` tells whether the recorded package state matches
// the project's current inputs.
Result<PackagePlan> plan_package_action(const Project& project, std::string_view action,
                                        const std::filesystem::path& lease_root,
                                        const std::filesystem::path& checkout, const VirtualTree& tree,
                                        bool prepared);

// The search path of a pip environment: `first`, then the entries of `base` (split on ":"; an
// empty base has none), joined with ":". An entry holding ":" cannot be joined: "invalid
// environment path" with the reason as its cause.
Result<std::string> join_search_path(const std::string& first, std::string_view base);

}  // namespace trelm
