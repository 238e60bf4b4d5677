// Task runs: configured tasks stored per repository and run against a workspace inside a build
// lease (a physical copy of the repository refreshed to the workspace's head). A run has one
// deadline over all its steps, output capped per stream over the whole run, a fixed environment
// naming the workspace and the copy, the source files it changed, and a record in a bounded
// history. Package runs share the runner; their particular hooks live in package_runs.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "packages/run_steps.hpp"
#include "records/project.hpp"
#include "util/error.hpp"

namespace kelb {
class Database;
}

namespace trelm {

class Engine;

inline constexpr std::string_view BUILD_LEASE_PURPOSE = "configured build/package action";

// What a run carries out: a stored task, or one action of a package project.
struct PackageAction {
  Project project;
  std::string action;
};
using ConfiguredAction = std::variant<Task, PackageAction>;

// ---- operations ----

// Stores the arguments object as a task of a registered repository: {"saved": true}.
Result<nlohmann::json> task_set(Engine& engine, const nlohmann::json& arguments);
// The stored tasks of a repository, by name.
Result<nlohmann::json> task_list(Engine& engine, const nlohmann::json& arguments);

// ---- the runner's parts ----

// The variables every step sees: the action's own, then the five run variables over them.
struct RunIdentity {
  std::string workspace;
  std::string revision;
  std::string base_commit;
  std::filesystem::path checkout;
  std::filesystem::path git_dir;
};
std::map<std::string, std::string> run_environment(std::map<std::string, std::string> env,
                                                   const RunIdentity& identity);

// A task's time-out: its own, never above `cap`, else `cap`.
std::uint64_t task_timeout_seconds(const Task& task, std::uint64_t cap);

// `now` plus `seconds`, held at the clock's largest time point instead of overflowing.
std::chrono::steady_clock::time_point run_deadline(std::chrono::steady_clock::time_point now, std::uint64_t seconds);

// Time left until `deadline`, zero once it has passed.
platform::ProcessTimeout remaining_time(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::steady_clock::time_point now);

// Removes `path` with everything beneath it, never following a link: it must lie strictly inside
// `home` ("cleanup must stay inside managed state"); a path that is not there is no error.
Status run_remove_step(const std::filesystem::path& home, const std::filesystem::path& path);

// Carries out the steps in order under one deadline: remove steps through run_remove_step,
// program steps through run_process in `working_dir` with `env` and the time still left, their
// output gathered by append_step_output. The first failing program step ends the run; a step
// that finds no time left does not start (timed out, no exit code).
struct StepRunSettings {
  std::filesystem::path home;
  std::filesystem::path working_dir;
  std::map<std::string, std::string> env;
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_output_bytes = 0;
};
Result<RunOutput> run_steps(const std::vector<RunStep>& steps, const StepRunSettings& settings);

// The run's output members of the result object.
void add_run_output(nlohmann::json& result, const RunOutput& output);

// Inserts "run/{id}" holding the result and prunes the history to `max_run_history` records,
// oldest `timestamp` first (records without one count as oldest, equal ones by key), all in one
// write transaction.
Status store_run_record(kelb::Database& database, std::string_view run_id, const nlohmann::json& result,
                        std::uint64_t max_run_history);

// A new run id: 32 lower-case hex digits of a random version-4 UUID.
Result<std::string> new_run_id();

}  // namespace trelm
