// Package projects: what a configured project may contain, which actions its manager accepts,
// which files of the repository are its inputs, the fingerprint that tells whether a prepared
// environment still matches those inputs, and where the project's environment and outputs lie
// inside a leased copy (beside the checkout, so a refresh of the copy keeps them).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/project.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

// The checks of a project before it is stored or planned, in order, stopping at the first:
// repo and name identifiers, path, requirements and inputs relative paths, scripts identifiers
// not starting with "-", program (when given) not empty.
Status validate_project(const Project& project);

// The project's actions, each once, in ascending byte order.
std::vector<std::string> allowed_package_actions(const Project& project);

// "{path}/{name}", or the name alone for a project at the repository root.
std::string project_input_path(const Project& project, std::string_view name);

// The input files of the project in `tree` (fixed names, configured inputs, requirements, files
// of the manager's names below the project's directory outside ".venv" and "node_modules"):
// unique repository-relative paths in ascending byte order. Paths need not exist in the tree.
std::vector<std::string> collect_package_inputs(const Project& project, const VirtualTree& tree);

// For each input path, its content bytes, or nothing when the file is absent.
using PackageInputMap = std::map<std::string, std::optional<std::string>>;

// 64 lower-case hex digits of one BLAKE3 hash over the project's stored JSON form and, per input
// in path order: path length (u64 little-endian), path, then 0x00 for an absent file or 0x01,
// content length (u64 little-endian) and the content.
Result<std::string> package_inputs_fingerprint(const Project& project, const PackageInputMap& inputs);

// Directories of a project inside a lease root.
std::filesystem::path package_environment_dir(const std::filesystem::path& lease_root, const Project& project);
std::filesystem::path package_artifacts_dir(const std::filesystem::path& lease_root, const Project& project);
std::filesystem::path cargo_target_dir(const std::filesystem::path& lease_root, const Project& project);
std::filesystem::path uv_cache_dir(const std::filesystem::path& lease_root);
std::filesystem::path uv_python_dir(const std::filesystem::path& lease_root);
// The interpreter of a virtual environment on this host: "bin/python" inside it.
std::filesystem::path environment_interpreter(const std::filesystem::path& environment);

// The requirements file pip installs from, relative to the project's directory: the configured
// one, else "requirements.txt" when the tree holds it in the project's directory, else nothing.
std::optional<std::string> pip_requirements_path(const std::optional<std::string>& requirements,
                                                 const VirtualTree& tree, const Project& project);

}  // namespace trelm
