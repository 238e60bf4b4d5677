/*
 * Answers the questions a package run has about one configured project: whether its fields are
 * acceptable, which actions its manager takes, which files feed it, and where its directories lie.
 * Nothing here reads the disk: collect_package_inputs looks only at the VirtualTree, and
 * package_inputs_fingerprint hashes contents the caller has already put into the map. The path
 * builders join repo, name and path as they stand, so they count on fields that validate_project
 * has accepted.
 */
#include "packages/projects.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "engine/paths.hpp"
#include "util/blake3.hpp"

namespace trelm {

namespace {

using Names = std::vector<std::string_view>;

// Names expected at set places relative to the project's directory, which may include a
// subdirectory as ".cargo/config.toml" does. The lists are static because a reference to them is
// returned.
const Names& fixed_input_names(Manager manager) {
  static const Names npm = {"package.json", "package-lock.json", "npm-shrinkwrap.json", ".npmrc"};
  static const Names cargo = {"Cargo.toml", "Cargo.lock", ".cargo/config.toml"};
  static const Names pip = {"requirements.txt", "pyproject.toml", "setup.py", "setup.cfg"};
  static const Names uv = {"pyproject.toml", "uv.lock", "uv.toml", ".python-version"};
  static const Names cdk = {"cdk.json", "cdk.context.json", "package.json", "package-lock.json", "pyproject.toml",
                            "uv.lock"};
  switch (manager.value()) {
    case Manager::Npm: return npm;
    case Manager::Cargo: return cargo;
    case Manager::Pip: return pip;
    case Manager::Uv: return uv;
    case Manager::Cdk: return cdk;
  }
  // Reached only for a value outside the cases above; it gives every path a list to refer to.
  return npm;
}

bool contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a file of this name anywhere below the project's directory is an input.
bool is_found_input_name(Manager manager, std::string_view name) {
  // These are compared with the last component of a path, so an entry containing "/" would never
  // match here and belongs in fixed_input_names.
  static const Names npm = {"package.json", "package-lock.json", "npm-shrinkwrap.json"};
  static const Names uv = {"uv.lock", "uv.toml", "pyproject.toml"};
  static const Names cdk = {"cdk.json", "cdk.context.json", "package.json"};
  switch (manager.value()) {
    case Manager::Npm: return contains(npm, name);
    case Manager::Cargo: return name == "Cargo.toml";
    case Manager::Pip:
      // Both ends are tested, so "requirements-dev.txt" and "constraints.in" count, while
      // "dev-requirements.txt" does not and has to be a configured input.
      return (name.starts_with("requirements") || name.starts_with("constraints")) &&
             (name.ends_with(".txt") || name.ends_with(".in"));
    case Manager::Uv: return contains(uv, name);
    case Manager::Cdk: return contains(cdk, name);
  }
  return false;
}

// True when a component of the "/"-separated path is ".venv" or "node_modules".
bool has_skipped_component(std::string_view path) {
  // For "a/node_modules/b.json" the first pass tests "a" and cuts it off, the second finds
  // "node_modules". Without a further slash, substr takes the whole rest, so the last name is
  // tested too.
  while (true) {
    const auto slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component == ".venv" || component == "node_modules") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Shifting puts the lowest byte first on a host of either byte order, so the hash does not depend
// on the machine: 258 becomes 02 01 and six zero bytes.
void hash_u64(Blake3& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(bytes));
}

}  // namespace

Status validate_project(const Project& project) {
  TRELM_TRY_VOID(validate_identifier(project.repo));
  TRELM_TRY_VOID(validate_identifier(project.name));
  // An empty path stands for the repository root and is therefore not put through the path check.
  if (!project.path.empty()) TRELM_TRY_VOID(validate_relative_path(project.path));
  if (project.requirements) TRELM_TRY_VOID(validate_relative_path(*project.requirements));
  for (const auto& input : project.inputs) TRELM_TRY_VOID(validate_relative_path(input));
  for (const auto& script : project.scripts) {
    TRELM_TRY_VOID(validate_identifier(script));
    // Script names become npm actions, and a leading "-" could be read as an option on a command
    // line.
    if (script.starts_with('-')) return fail("script name cannot start with '-'");
  }
  if (project.program && project.program->empty()) return fail("empty package executable");
  return {};
}

std::vector<std::string> allowed_package_actions(const Project& project) {
  // The set sorts the actions and merges a script that shares its name with a built-in action,
  // such as "install".
  std::set<std::string> actions;
  switch (project.manager.value()) {
    case Manager::Npm:
      actions = {"install", "ci", "update", "clean"};
      // Configured scripts widen the list for npm alone; the other managers leave them out.
      actions.insert(project.scripts.begin(), project.scripts.end());
      break;
    case Manager::Cargo:
      actions = {"install", "build", "check", "test", "clippy", "format_check", "update", "clean"};
      break;
    case Manager::Pip: actions = {"install", "check", "test", "build", "freeze", "clean"}; break;
    case Manager::Uv: actions = {"install", "lock", "check", "test", "build", "clean"}; break;
    case Manager::Cdk: actions = {"build", "synth", "list", "clean"}; break;
  }
  return {actions.begin(), actions.end()};
}

// Path "tools/app" and name "package.json" give "tools/app/package.json". The empty path is
// handled apart, since a leading "/" would no longer be relative to the repository.
std::string project_input_path(const Project& project, std::string_view name) {
  if (project.path.empty()) return std::string(name);
  std::string out = project.path;
  out += '/';
  out += name;
  return out;
}

std::vector<std::string> collect_package_inputs(const Project& project, const VirtualTree& tree) {
  std::set<std::string> inputs;
  // Added without asking the tree, so a file that does not exist yet can be recorded as absent and
  // its later appearance changes the fingerprint.
  for (const auto name : fixed_input_names(project.manager)) inputs.insert(project_input_path(project, name));
  for (const auto& input : project.inputs) inputs.insert(project_input_path(project, input));
  if (project.requirements) inputs.insert(project_input_path(project, *project.requirements));
  // Cargo keeps one lock file at the root of a workspace, so a member project in a subdirectory
  // may depend on the repository's top-level lock as well as on its own directory's.
  if (project.manager.value() == Manager::Cargo) inputs.insert("Cargo.lock");
  // The trailing slash keeps project "app" from taking in "app2/Cargo.toml". At the repository
  // root the prefix is empty and matches every path.
  const std::string prefix = project.path.empty() ? std::string() : project.path + "/";
  for (const auto& [path, entry] : tree) {
    (void)entry;
    if (!std::string_view(path).starts_with(prefix)) continue;
    // Tests the whole path, the project's own directory included, not just the part below the
    // prefix.
    if (has_skipped_component(path)) continue;
    if (is_found_input_name(project.manager, file_name(path))) inputs.insert(path);
  }
  return {inputs.begin(), inputs.end()};
}

Result<std::string> package_inputs_fingerprint(const Project& project, const PackageInputMap& inputs) {
  std::string json;
  // The configuration is hashed before the files, so changing a stored setting changes the
  // fingerprint even when no input did.
  project.write_json(json);
  Blake3 hasher;
  hasher.update(json);
  for (const auto& [path, content] : inputs) {
    // The lengths fix where each path and content ends; without them "ab" followed by "c" would
    // hash like "a" followed by "bc".
    hash_u64(hasher, path.size());
    hasher.update(path);
    // An absent file adds a single 0 byte, an empty one a 1 and eight zero bytes of length, so the
    // two give different hash input.
    if (!content) {
      const std::uint8_t absent = 0;
      hasher.update(std::span<const std::uint8_t>(&absent, 1));
      continue;
    }
    const std::uint8_t present = 1;
    hasher.update(std::span<const std::uint8_t>(&present, 1));
    hash_u64(hasher, content->size());
    hasher.update(*content);
  }
  return hasher.finalize_hex();
}

// Repo and name are separate levels, so equal project names in two repositories stay apart. Both
// must be relative: appending an absolute path with "/" would drop lease_root.
std::filesystem::path package_environment_dir(const std::filesystem::path& lease_root, const Project& project) {
  return lease_root / "environments" / project.repo / project.name;
}

std::filesystem::path package_artifacts_dir(const std::filesystem::path& lease_root, const Project& project) {
  return lease_root / "artifacts" / project.repo / project.name;
}

std::filesystem::path cargo_target_dir(const std::filesystem::path& lease_root, const Project& project) {
  return lease_root / "targets" / project.repo / project.name;
}

// Has no repo or name level, so all projects of a lease root share it.
std::filesystem::path uv_cache_dir(const std::filesystem::path& lease_root) { return lease_root / "uv-cache"; }

std::filesystem::path uv_python_dir(const std::filesystem::path& lease_root) { return lease_root / "uv-python"; }

std::filesystem::path environment_interpreter(const std::filesystem::path& environment) {
  return environment / "bin" / "python";
}

// A configured file is returned without a look at the tree. The fallback is looked up by its
// repository path but returned relative to the project: for path "svc", "svc/requirements.txt" is
// sought and "requirements.txt" returned.
std::optional<std::string> pip_requirements_path(const std::optional<std::string>& requirements,
                                                 const VirtualTree& tree, const Project& project) {
  if (requirements) return requirements;
  if (tree.get(project_input_path(project, "requirements.txt")) != nullptr) return "requirements.txt";
  return std::nullopt;
}

}  // namespace trelm
