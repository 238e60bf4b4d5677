/*
 * Runs a stored task or package action inside a build lease, from the revision check to the saved
 * run record. The two entry points at the end load their record and hand it to
 * run_configured_action, which takes the repository's lock before a lease is chosen and holds it
 * until it returns. From there the order is fixed: pick a lease, capture what a reused one still
 * holds, refresh it to the workspace's tree, plan and run the steps, then see what they changed. A
 * failing TRELM_TRY returns at once, so the stages after it, the run record among them, do not
 * happen.
 */
#include "packages/configured_runs.hpp"

#include <algorithm>
#include <chrono>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/git_trees.hpp"
#include "leases/leases.hpp"
#include "leases/recovery.hpp"
#include "packages/package_runs.hpp"

namespace trelm {

namespace {

// The label kept under "task" in the result: project "web" with action "test" gives "web/test",
// while a task gives its bare name.
std::string run_label(const ConfiguredAction& action) {
  if (const auto* task = std::get_if<Task>(&action)) return task->name;
  const auto& package = std::get<PackageAction>(action);
  return package.project.name + "/" + package.action;
}

// Step 3: the lease named in the arguments, else a ready build lease of the repository, else a
// new one. `reused` tells whether the copy may hold edits of an earlier run.
Result<std::pair<Lease, bool>> choose_lease(Engine& engine, const Workspace& workspace, const nlohmann::json& arguments) {
  // A "lease" that is absent or not a string is no error; the choice then falls to the search
  // below.
  if (arguments.is_object()) {
    auto named = arguments.find("lease");
    if (named != arguments.end() && named->is_string()) {
      const std::string id = named->get<std::string>();
      // The id becomes part of a record key, so its form is checked before the key is built.
      TRELM_TRY_VOID(validate_identifier(id));
      Lease lease = TRELM_TRY(load_record<Lease>(*engine.database, "lease/" + id));
      // A named lease must belong to this very workspace, whereas the search below takes a ready
      // build lease of any workspace of the repository.
      if (lease.repo != workspace.repo || lease.workspace != workspace.id || lease.state != "ready") {
        return fail("lease must be ready and belong to this workspace");
      }
      return std::pair{std::move(lease), true};
    }
  }
  const RecordList leases = TRELM_TRY(list_records(*engine.database, "lease/"));
  // The first match in listing order wins. A record that does not parse ends the run, even when it
  // belongs to another repository.
  for (const auto& [key, value] : leases) {
    Lease lease = TRELM_TRY(Lease::from_json_text(value));
    if (lease.build && lease.repo == workspace.repo && lease.state == "ready") return std::pair{std::move(lease), true};
  }
  Lease lease = TRELM_TRY(allocate_lease(engine, workspace, BUILD_LEASE_PURPOSE, true, engine.config.temporary_ttl_seconds));
  return std::pair{std::move(lease), false};
}

}  // namespace

Result<nlohmann::json> run_configured_action(Engine& engine, const Workspace& workspace, const nlohmann::json& arguments,
                                             const VirtualTree& tree, const ConfiguredAction& action) {
  // 1. Nothing is touched before the revision is known to be the head.
  const std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  if (expected != workspace.head) return fail("revision conflict");
  // 2. The repository's lock for the whole run.
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(workspace.repo);
  // Declared after `lock`, so it is destroyed first and the mutex outlives its guard. Holding it
  // from here on keeps two runs of one repository from picking and refreshing the same lease at
  // once.
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("build lock poisoned");
  }
  // 3-5. Lease, capture of what an earlier run left, refresh.
  auto [lease, reused] = TRELM_TRY(choose_lease(engine, workspace, arguments));
  std::optional<std::string> recovery;
  // Must come before prepare_lease, which brings the copy to this workspace's tree; edits of an
  // earlier run have to be captured while they are still there.
  if (reused) recovery = TRELM_TRY(capture_lease_changes(engine, lease));
  auto git = TRELM_TRY(prepare_lease(engine, lease, workspace, tree));
  // 6-7.
  const std::filesystem::path root = engine.home / "temporary" / lease.id;
  const std::filesystem::path checkout = root / "tree";
  const std::filesystem::path git_dir = root / "git";
  const Revision head = TRELM_TRY(engine.load_revision(workspace.head));
  // The loaded value is dropped; the call makes the run fail here, before any step, when the
  // repository cannot be loaded.
  TRELM_TRY_VOID(engine.load_repository(workspace.repo));
  // 8. Steps, directory, environment, time-out.
  std::vector<RunStep> steps;
  std::filesystem::path working_dir;
  std::map<std::string, std::string> env;
  // Package actions keep this engine-wide value; only a task can replace it.
  std::uint64_t timeout = engine.config.task_timeout_seconds;
  std::optional<PackageRunSetup> package;
  if (const auto* task = std::get_if<Task>(&action)) {
    steps.push_back(ProgramStep{task->program, task->args});
    // Joining an empty path would add a trailing separator, so an empty cwd uses the checkout
    // itself.
    working_dir = task->cwd.empty() ? checkout : checkout / task->cwd;
    env = task->env;
    timeout = task_timeout_seconds(*task, engine.config.task_timeout_seconds);
  } else {
    const auto& p = std::get<PackageAction>(action);
    package = TRELM_TRY(package_action_setup(engine, p.project, p.action, lease.id, root, checkout, tree));
    // Copied, not moved: the whole setup is needed again after the run, for the read-back and the
    // result.
    steps = package->plan.steps;
    working_dir = package->plan.working_dir;
    env = package->plan.env;
  }
  // 9-12.
  TRELM_TRY_VOID(reject_reparse_points(working_dir.native()));
  // Zero is refused, not taken to mean "no limit".
  if (timeout == 0) return fail("task timeout must be positive");
  StepRunSettings settings;
  settings.home = engine.home;
  settings.working_dir = working_dir;
  settings.env = run_environment(std::move(env), {workspace.id, workspace.head, head.base, checkout, git_dir});
  // One deadline covers all steps together: with a time-out of 600 seconds, a first step that
  // takes 500 leaves 100 for the rest. The steady clock keeps changes of the system time from
  // moving it.
  settings.deadline = run_deadline(std::chrono::steady_clock::now(), timeout);
  settings.max_output_bytes = engine.config.max_output_bytes;
  // 13.
  const RunOutput output = TRELM_TRY(run_steps(steps, settings));
  // 14-15.
  const std::string run_id = TRELM_TRY(new_run_id());
  nlohmann::json result;
  result["run"] = run_id;
  result["workspace"] = workspace.id;
  result["revision"] = workspace.head;
  result["base_commit"] = head.base;
  result["task"] = run_label(action);
  add_run_output(result, output);
  result["checkout"] = plain_path(checkout);
  result["git_dir"] = plain_path(git_dir);
  result["timestamp"] = unix_time_seconds();
  // 16-17.
  const std::uint64_t now = unix_time_seconds();
  const std::uint64_t ttl = engine.config.temporary_ttl_seconds;
  // Saturates instead of wrapping: now 1000 with ttl 600 gives 1600, while a ttl too large to add
  // gives UINT64_MAX, not a time in the past.
  const std::uint64_t extended = now > UINT64_MAX - ttl ? UINT64_MAX : now + ttl;
  // A run never shortens a lease: a stored expiry of 2000 stays when the extension is 1600.
  lease.expires_at = std::max(lease.expires_at, extended);
  // Stored before the copy is examined, so the longer expiry holds even if a later stage fails.
  TRELM_TRY_VOID(store_lease(engine, lease));
  result["temporary"] = lease_view(engine, lease);
  result["recovery_workspace"] = recovery ? nlohmann::json(*recovery) : nlohmann::json(nullptr);
  // 18-19.
  std::optional<PackageReadBack> read_back;
  if (package) read_back = TRELM_TRY(read_back_package_inputs(checkout, package->before, engine.config.max_file_bytes));
  std::vector<std::string> changed = TRELM_TRY(changed_worktree_paths(git.get()));
  // Package inputs are compared by content with the workspace, apart from what git reports, so a
  // path can be in either list or in both. The sort puts equal paths side by side, which
  // std::unique needs to drop them.
  if (read_back) changed.insert(changed.end(), read_back->input_changes.begin(), read_back->input_changes.end());
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  const std::uint64_t max_results = engine.config.max_results;
  // Has to be read before the resize: 1200 paths with a limit of 1000 give true here, and then the
  // first 1000 in sorted order are kept.
  result["source_changes_truncated"] = changed.size() > max_results;
  if (changed.size() > max_results) changed.resize(max_results);
  result["source_changes"] = changed;
  // 20.
  if (package) {
    const auto& p = std::get<PackageAction>(action);
    // `read_back` is filled whenever `package` is, so both can be dereferenced here.
    result["package"] = TRELM_TRY(package_run_result(engine, p.project, p.action, *package, *read_back, output.success));
  }
  // 21.
  TRELM_TRY_VOID(store_run_record(*engine.database, run_id, result, engine.config.max_run_history));
  return result;
}

Result<nlohmann::json> workspace_run_task(Engine& engine, const WorkspaceContext& context,
                                          const nlohmann::json& arguments) {
  const std::string name = TRELM_TRY(identifier_argument(arguments, "task"));
  // The repository is part of the key, so tasks of the same name in two repositories stay apart.
  const std::string key = "task/" + context.workspace.repo + "/" + name;
  const std::optional<std::string> stored = TRELM_TRY(load_record_bytes(*engine.database, key));
  if (!stored) return fail("not found: {}", key);
  Task task = TRELM_TRY(Task::from_json_text(*stored));
  return run_configured_action(engine, context.workspace, arguments, context.tree, ConfiguredAction(std::move(task)));
}

Result<nlohmann::json> package_run(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  const std::string name = TRELM_TRY(identifier_argument(arguments, "project"));
  Project project = TRELM_TRY(load_record<Project>(*engine.database, "project/" + context.workspace.repo + "/" + name));
  // Only the presence of the action is checked here. Whether the project accepts it is decided
  // during planning, when the lease is already prepared.
  std::string action = TRELM_TRY(required_string_argument(arguments, "action"));
  return run_configured_action(engine, context.workspace, arguments, context.tree,
                               ConfiguredAction(PackageAction{std::move(project), std::move(action)}));
}

}  // namespace trelm
