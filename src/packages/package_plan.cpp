/*
 * Turns a project, an action name and the workspace's files into the steps, directories and
 * environment of one package run. plan_package_action checks the project and the action, fills in
 * what all managers share, and hands the plan to one planner per manager, which appends steps and
 * sets its variables over the project's own. Several planners end in a branch that takes whatever
 * action is left without testing its name, so they depend on that check having passed. `prepared`
 * comes from the caller and decides refusals and, for pip, whether the environment is made anew.
 */
#include "packages/package_plan.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "packages/projects.hpp"

namespace trelm {

namespace {

constexpr std::string_view NPM_NOT_PREPARED =
    "npm dependencies are not prepared for these inputs; run package install/ci, then import any reported "
    "lockfile changes";
constexpr std::string_view PYTHON_NOT_PREPARED =
    "Python environment is not prepared for these inputs; run package install first";
constexpr std::string_view UV_NOT_PREPARED = "uv environment is not prepared for these inputs; run package install first";
constexpr std::string_view PIP_NEEDS_FILES =
    "pip project needs requirements.txt, configured requirements, pyproject.toml, or setup.py";

// Used in the refusal message: build and test give ["build", "test"], and no names give []. Names
// are put in as they are, without escaping.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

// P with A, then `rest`.
ProgramStep program_step(const std::string& program, const std::vector<std::string>& args,
                         std::initializer_list<std::string> rest) {
  // The project's own arguments stay ahead of the action's words: {"--verbose"} with {"ci"} runs
  // the program with --verbose ci.
  ProgramStep step{program, args};
  step.args.insert(step.args.end(), rest.begin(), rest.end());
  return step;
}

// Asks the workspace's tree, not the copy on disk, so files that steps left in the copy do not
// affect the plan.
bool tree_has(const VirtualTree& tree, const Project& project, std::string_view name) {
  return tree.get(project_input_path(project, name)) != nullptr;
}

// A regular file once links are followed.
bool is_regular_file_followed(const std::filesystem::path& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as no regular
  // file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Something (of any kind, a dangling link included) is at the path.
bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as something to
  // remove. A path that cannot be examined counts as empty.
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// A refusal is written to `refusal` and no step is added; the caller has to test it before it uses
// the plan.
void plan_npm(PackagePlan& plan, const Project& project, std::string_view action, const std::string& program,
              const VirtualTree& tree, bool prepared, Status& refusal) {
  if (action == "clean") {
    plan.steps.push_back(RemoveStep{plan.working_dir / "node_modules"});
    return;
  }
  if (action == "install") {
    // With a lock file in the tree, "install" becomes npm ci, which installs exactly what the lock
    // says and does not rewrite it. Without one, ci would fail, so a plain install is run and may
    // create the lock.
    const bool locked = tree_has(tree, project, "package-lock.json") || tree_has(tree, project, "npm-shrinkwrap.json");
    plan.steps.push_back(program_step(program, project.args, {locked ? "ci" : "install", "--no-audit", "--no-fund"}));
  } else if (action == "ci" || action == "update") {
    plan.steps.push_back(program_step(program, project.args, {std::string(action), "--no-audit", "--no-fund"}));
  } else {
    // What is left is run as a package script, which needs the installed dependencies to match the
    // current inputs.
    if (!prepared) {
      refusal = fail(std::string(NPM_NOT_PREPARED));
      return;
    }
    plan.steps.push_back(program_step(program, project.args, {"run", std::string(action)}));
  }
  // Set only when the project is offline; otherwise a value from the project's own environment
  // stays as it is.
  if (project.offline) plan.env["npm_config_offline"] = "true";
}

// Takes no `prepared` flag: no cargo action is refused for lack of an earlier install.
void plan_cargo(PackagePlan& plan, const Project& project, std::string_view action, const std::string& program,
                const std::filesystem::path& lease_root) {
  const auto target = cargo_target_dir(lease_root, project);
  // Overrides a target directory named in the project's environment, so that builds write to the
  // same directory that "clean" removes.
  plan.env["CARGO_TARGET_DIR"] = plain_path(target);
  if (action == "clean") {
    plan.steps.push_back(RemoveStep{target});
    return;
  }
  ProgramStep step{program, project.args};
  if (action == "install") {
    // Only downloads the dependencies; --locked makes cargo fail when Cargo.lock would have to
    // change.
    step.args.insert(step.args.end(), {"fetch", "--locked"});
    if (project.offline) step.args.push_back("--offline");
  } else if (action == "update") {
    // No --locked here, as rewriting Cargo.lock is the point of an update.
    step.args.push_back("update");
    if (project.offline) step.args.push_back("--offline");
  } else if (action == "format_check") {
    // Cargo hands what follows the bare "--" to rustfmt, where --check reports differences and
    // leaves the files alone.
    step.args.insert(step.args.end(), {"fmt", "--all", "--", "--check"});
  } else {
    // The action's name is itself the cargo subcommand, so "test" gives test --locked.
    step.args.insert(step.args.end(), {std::string(action), "--locked"});
    if (project.offline) step.args.push_back("--offline");
  }
  plan.steps.push_back(std::move(step));
}

Status plan_pip(PackagePlan& plan, const Project& project, std::string_view action, const std::string& program,
                const std::filesystem::path& lease_root, const VirtualTree& tree, bool prepared) {
  const auto environment = package_environment_dir(lease_root, project);
  const auto interpreter = environment_interpreter(environment);
  // Set before the "clean" branch returns, so the result names the environment's path for that
  // action too.
  plan.environment_dir = environment;
  if (action == "clean") {
    plan.steps.push_back(RemoveStep{environment});
    return {};
  }
  // `prepared` speaks only for the recorded inputs; the interpreter is looked up on disk as well,
  // because the environment may be gone or incomplete while its record remains.
  const bool interpreter_ready = is_regular_file_followed(interpreter);
  if (action != "install" && !(prepared && interpreter_ready)) return fail(std::string(PYTHON_NOT_PREPARED));
  if (action == "install") {
    // Three cases. Prepared with an interpreter: neither step is added and pip works in the
    // environment as it stands. Not prepared: whatever is there is removed first, so packages of
    // former inputs do not linger, and venv makes a new one. Prepared but without an interpreter:
    // venv alone is run.
    if (!prepared && something_at(environment)) plan.steps.push_back(RemoveStep{environment});
    if (!(prepared && interpreter_ready)) {
      // The one pip step that uses the project's program and arguments; the later ones run the
      // environment's own interpreter.
      plan.steps.push_back(program_step(program, project.args, {"-m", "venv", "--copies", plain_path(environment)}));
    }
  }
  plan.env["VIRTUAL_ENV"] = plain_path(environment);
  // Keeps packages of the user's site directory out of the run; the next variable makes pip refuse
  // to work outside a virtual environment.
  plan.env["PYTHONNOUSERSITE"] = "1";
  plan.env["PIP_REQUIRE_VIRTUALENV"] = "true";
  plan.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1";
  if (project.offline) plan.env["PIP_NO_INDEX"] = "true";
  std::string base;
  // A PATH in the project's environment wins even when it is empty. Otherwise this process's own
  // PATH is used, and with neither the search path is just the environment's program directory.
  if (auto it = project.env.find("PATH"); it != project.env.end()) {
    base = it->second;
  } else if (const char* daemon_path = std::getenv("PATH"); daemon_path != nullptr) {
    base = daemon_path;
  }
  // The environment's directory goes first, so programs started by bare name are found there
  // before any installed elsewhere.
  plan.env["PATH"] = TRELM_TRY(join_search_path(plain_path(interpreter.parent_path()), base));

  const std::string python = plain_path(interpreter);
  if (action == "install") {
    ProgramStep step{python, {"-m", "pip", "install"}};
    // Requirements take precedence: a project with both a requirements file and pyproject.toml
    // gets "-r" and no editable install.
    if (auto requirements = pip_requirements_path(project.requirements, tree, project)) {
      step.args.insert(step.args.end(), {"-r", *requirements});
    } else if (tree_has(tree, project, "pyproject.toml") || tree_has(tree, project, "setup.py")) {
      step.args.insert(step.args.end(), {"-e", "."});
    } else {
      // The steps added so far are lost with the plan, so nothing is removed or created on this
      // refusal.
      return fail(std::string(PIP_NEEDS_FILES));
    }
    plan.steps.push_back(std::move(step));
  } else if (action == "check") {
    plan.steps.push_back(ProgramStep{python, {"-m", "pip", "check"}});
  } else if (action == "test") {
    plan.steps.push_back(ProgramStep{python, {"-m", "pytest"}});
  } else if (action == "build") {
    // --no-deps limits the output to the project's own wheel.
    plan.steps.push_back(
        ProgramStep{python, {"-m", "pip", "wheel", "--no-deps", "--wheel-dir", plain_path(plan.artifacts_dir), "."}});
  } else if (action == "freeze") {
    plan.steps.push_back(ProgramStep{python, {"-m", "pip", "freeze"}});
  }
  return {};
}

Status plan_uv(PackagePlan& plan, const Project& project, std::string_view action, const std::string& program,
               const std::filesystem::path& lease_root, const VirtualTree& tree, bool prepared) {
  const auto environment = package_environment_dir(lease_root, project);
  plan.environment_dir = environment;
  plan.env["UV_PROJECT_ENVIRONMENT"] = plain_path(environment);
  plan.env["UV_CACHE_DIR"] = plain_path(uv_cache_dir(lease_root));
  plan.env["UV_PYTHON_INSTALL_DIR"] = plain_path(uv_python_dir(lease_root));
  // uv then copies packages out of its cache instead of linking to them, so a file changed in the
  // environment does not change the cached one.
  plan.env["UV_LINK_MODE"] = "copy";
  plan.env["UV_NO_PROGRESS"] = "true";
  if (project.offline) plan.env["UV_OFFLINE"] = "true";
  if (action == "clean") {
    plan.steps.push_back(RemoveStep{environment});
  } else if (action == "install") {
    ProgramStep step = program_step(program, project.args, {"sync"});
    // With --locked, uv fails on an outdated or missing lock, so the flag is added only when the
    // tree has one; otherwise sync may write it.
    if (tree_has(tree, project, "uv.lock")) step.args.push_back("--locked");
    plan.steps.push_back(std::move(step));
  } else if (action == "lock") {
    plan.steps.push_back(program_step(program, project.args, {"lock"}));
  } else if (action == "build") {
    plan.steps.push_back(program_step(program, project.args, {"build", "--out-dir", plain_path(plan.artifacts_dir)}));
  } else {
    // Only the actions below need a ready environment; those above are planned whether or not it
    // is prepared.
    if (!prepared) return fail(std::string(UV_NOT_PREPARED));
    if (action == "check") {
      plan.steps.push_back(program_step(program, project.args,
                                        {"pip", "check", "--python", plain_path(environment_interpreter(environment))}));
    } else {
      // --no-sync keeps uv from altering the prepared environment before the tests start.
      plan.steps.push_back(program_step(program, project.args, {"run", "--no-sync", "--locked", "pytest"}));
    }
  }
  return {};
}

void plan_cdk(PackagePlan& plan, const Project& project, std::string_view action, const std::string& program) {
  if (action == "clean") {
    plan.steps.push_back(RemoveStep{plan.artifacts_dir});
    return;
  }
  // Only "build" is renamed; other accepted actions are passed on as cdk's own verb. Each writes
  // to the artifacts directory, which is what "clean" removes.
  const std::string verb = action == "build" ? "synth" : std::string(action);
  plan.steps.push_back(program_step(
      program, project.args, {verb, "--no-lookups", "--no-notices", "--ci", "--output", plain_path(plan.artifacts_dir)}));
  plan.env["CDK_DISABLE_VERSION_CHECK"] = "1";
}

}  // namespace

std::string_view default_package_program(Manager manager) {
  switch (manager.value()) {
    case Manager::Npm: return "npm";
    case Manager::Cargo: return "cargo";
    case Manager::Pip: return "python3";
    case Manager::Uv: return "uv";
    case Manager::Cdk: return "cdk";
  }
  return "npm";
}

Result<std::string> join_search_path(const std::string& first, std::string_view base) {
  // The entries are views into `first` and `base` and are copied only when joined. "/env/bin" with
  // base "/usr/bin:/bin:" gives four entries, the last one empty, and joins to
  // "/env/bin:/usr/bin:/bin:".
  std::vector<std::string_view> entries{first};
  while (!base.empty()) {
    const auto colon = base.find(':');
    entries.push_back(base.substr(0, colon));
    if (colon == std::string_view::npos) break;
    base.remove_prefix(colon + 1);
    if (base.empty()) entries.push_back({});  // a trailing separator keeps its empty entry
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The entries of `base` were split at colons, so only `first` can fail here; joined as it is,
    // it would be read as two directories.
    if (entries[i].find(':') != std::string_view::npos) {
      return fail(Error("invalid environment path", {fmt::format("path entry contains ':': {}", entries[i])}));
    }
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

Result<PackagePlan> plan_package_action(const Project& project, std::string_view action,
                                        const std::filesystem::path& lease_root,
                                        const std::filesystem::path& checkout, const VirtualTree& tree,
                                        bool prepared) {
  // Comes first because the paths below are built from the project's fields.
  TRELM_TRY_VOID(validate_project(project));
  const auto allowed = allowed_package_actions(project);
  if (std::find(allowed.begin(), allowed.end(), action) == allowed.end()) {
    return fail("unknown package action: {}; allowed: {}", action, quoted_list(allowed));
  }
  PackagePlan plan;
  plan.working_dir = project.path.empty() ? checkout : checkout / project.path;
  plan.artifacts_dir = package_artifacts_dir(lease_root, project);
  // Has to precede the manager's planner, whose assignments then replace the project's values of
  // the same name.
  plan.env = project.env;
  // Both flags go by the action's name alone, whichever manager it is. The caller uses them to
  // drop and rewrite the recorded package state.
  plan.prepares_environment = action == "install" || action == "ci" || action == "update";
  plan.clears_environment = action == "clean";
  const std::string program = project.program ? *project.program : std::string(default_package_program(project.manager));
  switch (project.manager.value()) {
    case Manager::Npm: {
      Status refusal;
      plan_npm(plan, project, action, program, tree, prepared, refusal);
      TRELM_TRY_VOID(std::move(refusal));
      break;
    }
    case Manager::Cargo: plan_cargo(plan, project, action, program, lease_root); break;
    case Manager::Pip: TRELM_TRY_VOID(plan_pip(plan, project, action, program, lease_root, tree, prepared)); break;
    case Manager::Uv: TRELM_TRY_VOID(plan_uv(plan, project, action, program, lease_root, tree, prepared)); break;
    case Manager::Cdk: plan_cdk(plan, project, action, program); break;
  }
  return plan;
}

}  // namespace trelm
