/*
 * Stores tasks under "task/{repo}/{name}" and supplies the parts a run is put together from.
 * run_deadline fixes one end time for the whole run; run_steps asks remaining_time before each
 * program step, passes what is left to the process runner and gathers everything in one RunOutput.
 * add_run_output turns that into members of a result object, and store_run_record saves such a
 * result and prunes older ones. Nothing is kept here between calls: tasks and run records live in
 * the database.
 */
#include "packages/task_runs.hpp"

#include "util/utf8.hpp"

#include <algorithm>
#include <limits>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "platform/system.hpp"
#include "platform/tree_fs.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm {

namespace {

// True when `path` lies strictly below `home`, compared name by name. Paths with "." or ".."
// names are never inside: they could climb back out.
bool strictly_inside(const std::filesystem::path& home, const std::filesystem::path& path) {
  // Going name by name tells "/s/ab" from "/s/a", which a comparison of text prefixes would not.
  // Home must come without a trailing slash: its empty last name would match no path below it.
  auto h = home.begin();
  auto p = path.begin();
  for (; h != home.end(); ++h, ++p) {
    if (p == path.end() || *h != *p) return false;
  }
  // The path is home itself, which must not be removed.
  if (p == path.end()) return false;
  for (; p != path.end(); ++p) {
    // An empty name comes from a trailing slash; it would also leave run_remove_step without an
    // entry name to remove.
    if (*p == "." || *p == ".." || p->empty()) return false;
  }
  return true;
}

}  // namespace

Result<nlohmann::json> task_set(Engine& engine, const nlohmann::json& arguments) {
  Task task = TRELM_TRY(record_argument<Task>(arguments));
  // Called only for its error: a task cannot be stored for a repository that does not load.
  TRELM_TRY_VOID(engine.load_repository(task.repo));
  TRELM_TRY_VOID(validate_identifier(task.name));
  if (!task.cwd.empty()) TRELM_TRY_VOID(validate_relative_path(task.cwd));
  if (task.program.empty()) return fail("empty task executable");
  TRELM_TRY_VOID(store_record(*engine.database, "task/" + task.repo + "/" + task.name, task));
  return nlohmann::json{{"saved", true}};
}

Result<nlohmann::json> task_list(Engine& engine, const nlohmann::json& arguments) {
  const std::string repo = TRELM_TRY(required_string_argument(arguments, "repo"));
  TRELM_TRY_VOID(engine.load_repository(repo));
  // The closing slash keeps the tasks of "app2" out of the list for "app".
  const RecordList records = TRELM_TRY(list_records(*engine.database, "task/" + repo + "/"));
  nlohmann::json tasks = nlohmann::json::array();
  // One record that cannot be parsed fails the whole listing instead of being left out.
  for (const auto& [key, value] : records) tasks.push_back(TRELM_TRY(json::read_json_value(value)));
  return tasks;
}

// The map is taken by value, so the caller's copy stays as it was. The assignments come last and
// therefore win over variables of the same name set by the action.
std::map<std::string, std::string> run_environment(std::map<std::string, std::string> env,
                                                   const RunIdentity& identity) {
  env["TRELM_WORKSPACE"] = identity.workspace;
  env["TRELM_REVISION"] = identity.revision;
  env["TRELM_BASE_COMMIT"] = identity.base_commit;
  env["TRELM_BUILD_ROOT"] = plain_path(identity.checkout);
  env["TRELM_GIT_DIR"] = plain_path(identity.git_dir);
  return env;
}

// With a cap of 300, a task asking for 600 gets 300, one asking for 60 gets 60, and one without a
// value gets 300.
std::uint64_t task_timeout_seconds(const Task& task, std::uint64_t cap) {
  return task.timeout_seconds ? std::min(*task.timeout_seconds, cap) : cap;
}

std::chrono::steady_clock::time_point run_deadline(std::chrono::steady_clock::time_point now, std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - now;
  // Seconds that do not fit the clock's duration, or would pass its end, stop at its end.
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Compared in whole seconds before any conversion, because a huge count could already overflow
  // on being turned into the clock's finer unit. Past this line the value also fits the signed
  // cast below.
  if (seconds >= static_cast<std::uint64_t>(max_seconds)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

platform::ProcessTimeout remaining_time(std::chrono::steady_clock::time_point deadline,
                                        std::chrono::steady_clock::time_point now) {
  if (deadline <= now) return {};
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  platform::ProcessTimeout timeout;
  // 2.5 seconds left become 2 seconds and 500,000,000 nanoseconds.
  timeout.seconds = static_cast<std::uint64_t>(left.count() / 1'000'000'000);
  timeout.nanoseconds = static_cast<std::uint32_t>(left.count() % 1'000'000'000);
  return timeout;
}

Status run_remove_step(const std::filesystem::path& home, const std::filesystem::path& path) {
  TRELM_TRY_VOID(reject_reparse_points(path.native()));
  // This test compares names and does not ask the disk, so it cannot notice links; the check
  // before it is there for those.
  if (!strictly_inside(home, path)) return fail("cleanup must stay inside managed state");
  // The entry is looked up and removed by its single name through the opened parent, not by
  // resolving the full path again. A missing parent or entry ends in success, so a cleanup can be
  // repeated.
  auto parent = TRELM_TRY(platform::TreeDir::open_if_exists(path.parent_path().native()));
  if (!parent) return {};
  const std::string name = path.filename().native();
  auto info = TRELM_TRY(parent->info(name));
  if (!info) return {};
  TRELM_TRY_VOID(parent->remove_tree(name, [](const platform::TreeDir&) -> Status { return {}; }));
  return {};
}

Result<RunOutput> run_steps(const std::vector<RunStep>& steps, const StepRunSettings& settings) {
  RunOutput output;
  for (const auto& step : steps) {
    if (const auto* remove = std::get_if<RemoveStep>(&step)) {
      // A removal that fails returns an error for the whole run, and the output gathered so far is
      // lost. Removals are not held to the deadline.
      TRELM_TRY_VOID(run_remove_step(settings.home, remove->path));
      continue;
    }
    const auto& program = std::get<ProgramStep>(step);
    const auto timeout = remaining_time(settings.deadline, std::chrono::steady_clock::now());
    // With 900,000 nanoseconds left the step is not started, and the run ends as timed out.
    if (timeout.seconds == 0 && timeout.nanoseconds < 1'000'000) {
      // Less than the runner's smallest time-out (a millisecond) is no time at all.
      output.success = false;
      output.timed_out = true;
      output.exit_code = std::nullopt;
      break;
    }
    platform::ProcessRequest request;
    request.program = program.program;
    request.args = program.args;
    request.cwd = settings.working_dir.native();
    request.env = settings.env;
    // Worked out afresh for each step: in a run of 10 seconds, a second step after one of 7 gets
    // about 3.
    request.timeout = timeout;
    request.max_output_bytes = settings.max_output_bytes;
    // An error here means that the runner itself failed, and it discards the gathered output. A
    // program that fails arrives as a result instead, and its output is kept.
    const platform::ProcessOutput result = TRELM_TRY(platform::run_process(request));
    append_step_output(output, result, settings.max_output_bytes);
    // Skips all later steps, remove steps included.
    if (!output.success) break;
  }
  return output;
}

void add_run_output(nlohmann::json& result, const RunOutput& output) {
  result["success"] = output.success;
  result["exit_code"] = output.exit_code ? nlohmann::json(*output.exit_code) : nlohmann::json(nullptr);
  result["timed_out"] = output.timed_out;
  // Replaced only after gathering, since the byte cap can cut a character in half and JSON text
  // must be valid UTF-8.
  result["stdout"] = replace_invalid_utf8(output.stdout);
  result["stderr"] = replace_invalid_utf8(output.stderr);
  result["stdout_truncated"] = output.stdout_truncated;
  result["stderr_truncated"] = output.stderr_truncated;
}

Status store_run_record(kelb::Database& database, std::string_view run_id, const nlohmann::json& result,
                        std::uint64_t max_run_history) {
  return write_records(database, [&](RecordWriter& records) -> Status {
    // Written before the scan so that the new run counts towards the limit too.
    TRELM_TRY_VOID(records.put("run/" + std::string(run_id), json::write_json_value(result)));
    std::vector<std::pair<std::uint64_t, std::string>> runs;
    TRELM_TRY_VOID(records.for_each("run/", [&](std::string_view run_key, std::string_view text) -> Status {
      const nlohmann::json value = TRELM_TRY(json::read_json_value(text));
      // A missing, negative or non-integer time counts as 0, the oldest.
      runs.emplace_back(optional_count_argument(value, "timestamp", 0), std::string(run_key));
      return {};
    }));
    // Keys come in byte order, so a stable sort by time keeps equal times in key order.
    std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The comparison guards an unsigned subtraction: 12 runs with a limit of 10 give 2 to remove,
    // while 3 runs would wrap round to a huge number. Removal waits until the scan is over.
    const std::size_t excess = runs.size() > max_run_history ? runs.size() - max_run_history : 0;
    for (std::size_t i = 0; i < excess; ++i) TRELM_TRY_VOID(records.remove(runs[i].second));
    return {};
  });
}

Result<std::string> new_run_id() {
  const auto bytes = TRELM_TRY(platform::random_uuid_v4());
  return platform::to_hex(bytes);
}

}  // namespace trelm
