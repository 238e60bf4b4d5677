// The runner's parts that need no lease: output capping over steps, the run environment, the
// deadline, steps carried out with real children, remove steps that never follow links, and
// the bounded run history.
#include "packages/task_runs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/record_store.hpp"
#include "git_fixture.hpp"
#include "kelb/db.hpp"
#include "runner_support.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests the runner from its pure helpers up to real child processes and stored records. Hand-made
// process results from this function feed append_step_output, which folds them into one RunOutput;
// run_steps is then checked for the same capping with shell scripts. The RunSteps fixture sets the
// subreaper program and a scratch home before a step starts, and single tests tighten its
// deadline, cap or environment. RunHistory works on a database of its own and looks at which keys
// remain after each store.
platform::ProcessOutput step_output(std::string out, std::string err, bool out_truncated = false,
                                    std::optional<std::int32_t> code = 0) {
  platform::ProcessOutput step;
  step.stdout = std::move(out);
  step.stderr = std::move(err);
  step.stdout_truncated = out_truncated;
  step.exit_code = code;
  // An absent code compares unequal to 0, so a step without an exit code counts as failed.
  step.success = code == 0;
  return step;
}

TEST(AppendStepOutput, CapsOverTheWholeRun) {
  struct Case {
    std::vector<platform::ProcessOutput> steps;
    // The cap applies to stdout and stderr separately. With a cap of 4, "abc" leaves one byte, so
    // "de" adds only "d" and sets the flag, while "e" on stderr still fits.
    std::size_t cap;
    std::string out, err;
    bool out_truncated, err_truncated;
  };
  const std::vector<Case> cases = {
      {{step_output("abcd", "")}, 4, "abcd", "", false, false},       // exactly the cap
      {{step_output("abcde", "xy")}, 4, "abcd", "xy", true, false},   // one over
      {{step_output("ab", ""), step_output("cd", "")}, 4, "abcd", "", false, false},
      {{step_output("abc", ""), step_output("de", "e")}, 4, "abcd", "e", true, false},  // later step cut
      {{step_output("abcd", ""), step_output("", "")}, 4, "abcd", "", false, false},
      {{step_output("abcd", ""), step_output("x", "")}, 4, "abcd", "", true, false},   // no room left
      {{step_output("a", "", true)}, 4, "a", "", true, false},  // the step's own truncation
      {{step_output("", "0123456789")}, 0, "", "", false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    RunOutput run;
    // Steps are added in order to one RunOutput, so the room left for a step depends on those
    // before it. An empty step after a full buffer loses nothing and sets no flag.
    for (const auto& step : c.steps) append_step_output(run, step, c.cap);
    EXPECT_EQ(run.stdout, c.out) << i;
    EXPECT_EQ(run.stderr, c.err) << i;
    EXPECT_EQ(run.stdout_truncated, c.out_truncated) << i;
    EXPECT_EQ(run.stderr_truncated, c.err_truncated) << i;
  }
  // Exit code, success and time-out are the last step's.
  RunOutput run;
  append_step_output(run, step_output("", "", false, 3), 10);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_FALSE(run.success);
  platform::ProcessOutput timed = step_output("", "", false, 137);
  timed.timed_out = true;
  append_step_output(run, timed, 10);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, 137);
}

TEST(RunEnvironment, FiveVariablesOverTheActionsOwn) {
  const RunIdentity identity{"ws", "rev", "base", "/h/temporary/L/tree", "/h/temporary/L/git"};
  // The identity wins over the action's own value: "mine" gives way to "ws", while the unrelated A
  // is kept.
  const auto env = run_environment({{"TRELM_WORKSPACE", "mine"}, {"A", "1"}}, identity);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"},
                                                     {"TRELM_BASE_COMMIT", "base"},
                                                     {"TRELM_BUILD_ROOT", "/h/temporary/L/tree"},
                                                     {"TRELM_GIT_DIR", "/h/temporary/L/git"},
                                                     {"TRELM_REVISION", "rev"},
                                                     {"TRELM_WORKSPACE", "ws"}}));
}

TEST(RunDeadline, TimeoutsAndSaturation) {
  Task task;
  // A task without its own time-out takes the configured one; otherwise the smaller of the two
  // counts.
  EXPECT_EQ(task_timeout_seconds(task, 600), 600u);
  task.timeout_seconds = 5;
  EXPECT_EQ(task_timeout_seconds(task, 600), 5u);
  task.timeout_seconds = 601;
  EXPECT_EQ(task_timeout_seconds(task, 600), 600u);
  // Zero is passed on as zero and not taken for "unset", so a caller can tell the two apart.
  task.timeout_seconds = 0;
  EXPECT_EQ(task_timeout_seconds(task, 600), 0u);

  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(run_deadline(now, 10) - now, std::chrono::seconds(10));
  EXPECT_EQ(run_deadline(now, UINT64_MAX), std::chrono::steady_clock::time_point::max());
  // 2^62 seconds fit a signed 64-bit count but overflow once turned into nanoseconds, so the limit
  // has to be checked before the conversion.
  EXPECT_EQ(run_deadline(now, std::uint64_t{1} << 62), std::chrono::steady_clock::time_point::max());
  // 2500 ms split into 2 whole seconds and 500,000,000 ns.
  const auto left = remaining_time(now + std::chrono::milliseconds(2500), now);
  EXPECT_EQ(left.seconds, 2u);
  EXPECT_EQ(left.nanoseconds, 500'000'000u);
  // A deadline already one second past gives zero, not a negative or wrapped value.
  const auto none = remaining_time(now, now + std::chrono::seconds(1));
  EXPECT_EQ(none.seconds, 0u);
  EXPECT_EQ(none.nanoseconds, 0u);
}

class RunSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    package_test::use_test_subreaper();
    // Links in the temporary path are resolved first, since remove steps refuse a path that passes
    // through a symlink.
    home_ = fs::canonical(temp_.path());
    fs::create_directories(home_ / "temporary/L/tree");
    settings_.home = home_;
    settings_.working_dir = home_ / "temporary/L/tree";
    // The deadline is a point in time, so all run_steps calls of one test draw on the same 60
    // seconds.
    settings_.deadline = run_deadline(std::chrono::steady_clock::now(), 60);
    settings_.max_output_bytes = 1 << 20;
  }
  static RunStep sh(std::string script) { return ProgramStep{"/bin/sh", {"-c", std::move(script)}}; }

  git_test::TempDir temp_;
  fs::path home_;
  StepRunSettings settings_;
};

TEST_F(RunSteps, ExitCodesAndOutput) {
  auto ok = run_steps({sh("echo out; echo err >&2")}, settings_);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->stdout, "out\n");
  EXPECT_EQ(ok->stderr, "err\n");
  // A nonzero exit is a normal result carrying its code; an error is returned when the program
  // cannot be started at all.
  auto three = run_steps({sh("exit 3")}, settings_);
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->success);
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_FALSE(three->timed_out);
  // A program that cannot be started fails the run.
  auto missing = run_steps({ProgramStep{"no-such-program-here", {}}}, settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start task executable no-such-program-here");
}

TEST_F(RunSteps, FailingStepStopsTheRun) {
  // The second script would leave a file in the working directory, so its absence shows that the
  // step never started.
  auto run = run_steps({sh("echo first; exit 2"), sh("touch second")}, settings_);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_EQ(run->stdout, "first\n");
  EXPECT_FALSE(fs::exists(settings_.working_dir / "second"));
}

TEST_F(RunSteps, TimeOutKeepsOutputAndLeavesNoProcess) {
  settings_.deadline = run_deadline(std::chrono::steady_clock::now(), 1);
  const fs::path pid_file = home_ / "pid";
  // The shell writes the pid of its background sleep and then waits, so the deadline strikes while
  // both live. Ending the shell alone would leave the sleep running.
  auto run = run_steps({sh("echo started; sleep 30 & echo $! > " + pid_file.string() + "; wait")}, settings_);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->success);
  EXPECT_EQ(run->stdout, "started\n");
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  // Must stop here on 0: kill with pid 0 addresses the test's own process group and would succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped zombie still
  // exists, so the child must have been reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "the background sleep outlived the run";
}

TEST_F(RunSteps, DeadlinePassedBeforeAStep) {
  // With no time left the step is not started: the run is a timed-out result without an exit code,
  // not an error.
  settings_.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto run = run_steps({sh("touch ran")}, settings_);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, std::nullopt);
  EXPECT_FALSE(fs::exists(settings_.working_dir / "ran"));
}

TEST_F(RunSteps, OutputAtAndOverTheCap) {
  settings_.max_output_bytes = 8;
  auto at = run_steps({sh("printf 12345678")}, settings_);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->stdout, "12345678");
  EXPECT_FALSE(at->stdout_truncated);
  // Nine bytes against a cap of 8 lose the last one; the single byte on stderr has its own room.
  auto over = run_steps({sh("printf 123456789; printf e >&2")}, settings_);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->stdout, "12345678");
  EXPECT_TRUE(over->stdout_truncated);
  EXPECT_FALSE(over->stderr_truncated);
  // Two steps share the cap: the second is cut.
  auto shared = run_steps({sh("printf 12345"), sh("printf 6789")}, settings_);
  ASSERT_TRUE(shared);
  // Five bytes leave room for three, so "678" is kept and "9" is dropped.
  EXPECT_EQ(shared->stdout, "12345678");
  EXPECT_TRUE(shared->stdout_truncated);
}

TEST_F(RunSteps, ChildEnvironmentHasNoGitDirectoryVariable) {
  ::setenv("GIT_DIR", "/somewhere/else", 1);
  settings_.env = {{"MINE", "yes"}};
  // ${GIT_DIR-unset} gives "unset" only when the variable does not exist; an empty GIT_DIR would
  // print nothing and fail the comparison.
  auto run = run_steps({sh("echo \"$MINE:${GIT_DIR-unset}\"")}, settings_);
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout, "yes:unset\n");
}

TEST_F(RunSteps, RemoveStepsNeverFollowLinks) {
  // node_modules holds a link into the checkout and one beyond the home; both targets survive.
  const fs::path outside = temp_.path().parent_path() / ("trelm-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  const fs::path modules = settings_.working_dir / "node_modules";
  fs::create_directories(modules / "pkg/deep");
  std::ofstream(modules / "pkg/deep/f") << "y";
  std::ofstream(settings_.working_dir / "src.js") << "z";
  fs::create_directory_symlink(outside, modules / "escape");
  fs::create_symlink(settings_.working_dir / "src.js", modules / "pkg/link.js");
  // Removing a path that does not exist succeeds, and a run made only of remove steps still
  // reports exit code 0.
  auto run = run_steps({RemoveStep{modules}, RemoveStep{home_ / "temporary/L/absent"}}, settings_);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_TRUE(run->stdout.empty());
  // symlink_status looks at the entry itself, so even a dangling link left in its place would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(modules)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(settings_.working_dir / "src.js"));
  // This directory lies beside temp_, not in it, so the test removes it itself.
  fs::remove_all(outside);
}

TEST_F(RunSteps, RemoveStepsStayInsideTheHome) {
  // The third path begins with the home as text but resolves to a sibling of it, so comparing
  // prefixes without resolving ".." would let it through. The home itself is refused as well.
  const std::vector<fs::path> refused = {temp_.path().parent_path(), home_, home_ / "temporary/../../x", "/tmp"};
  for (const auto& path : refused) {
    auto run = run_steps({RemoveStep{path}}, settings_);
    ASSERT_FALSE(run) << path;
    EXPECT_EQ(run.error().to_string(), "cleanup must stay inside managed state") << path;
  }
  // A link on the way is refused before anything is removed.
  fs::create_directories(home_ / "real/sub");
  // The link points inside the home, so the refusal below is due to the link and not to leaving
  // the home.
  fs::create_directory_symlink(home_ / "real", home_ / "link");
  auto linked = run_steps({RemoveStep{home_ / "link/sub"}}, settings_);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().to_string().find("symlink in physical path"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_ / "real/sub"));
}

class RunHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = git_test::make_database(temp_.path() / "db.kelb");
    // A fatal failure in SetUp keeps the test body from using a null database.
    ASSERT_TRUE(database_);
  }
  // Lists keys, not times: the expected lists are in key order, whatever order the records were
  // stored in.
  std::vector<std::string> runs() {
    auto records = list_records(*database_, "run/");
    EXPECT_TRUE(records);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *records) keys.push_back(key);
    return keys;
  }
  git_test::TempDir temp_;
  // Declared after temp_, so this reference to the database is released before temp_ is destroyed.
  std::shared_ptr<kelb::Database> database_;
};

TEST_F(RunHistory, PrunesOldestFirst) {
  // The last argument is how many records may remain; with 10 nothing is pruned yet.
  ASSERT_TRUE(store_run_record(*database_, "b", {{"timestamp", 5}}, 10));
  ASSERT_TRUE(store_run_record(*database_, "a", {{"timestamp", 5}}, 10));
  ASSERT_TRUE(store_run_record(*database_, "c", {{"timestamp", 1}}, 10));
  ASSERT_TRUE(store_run_record(*database_, "d", {{"timestamp", "x"}}, 10));
  EXPECT_EQ(runs(), (std::vector<std::string>{"run/a", "run/b", "run/c", "run/d"}));
  // Four plus one over a limit of three: d (no number, oldest), then c go.
  ASSERT_TRUE(store_run_record(*database_, "e", {{"timestamp", 9}}, 3));
  EXPECT_EQ(runs(), (std::vector<std::string>{"run/a", "run/b", "run/e"}));
  // Equal times: the smaller key first.
  ASSERT_TRUE(store_run_record(*database_, "f", {{"timestamp", 9}}, 2));
  // Four records against a limit of two: a and b, both at time 5, go, while e and f at 9 stay.
  EXPECT_EQ(runs(), (std::vector<std::string>{"run/e", "run/f"}));
  // The record just written can go itself when it is the oldest.
  ASSERT_TRUE(store_run_record(*database_, "g", {{"timestamp", 1}}, 2));
  // g at time 1 is older than e and f, so it is pruned by the very call that stored it, which
  // still succeeds.
  EXPECT_EQ(runs(), (std::vector<std::string>{"run/e", "run/f"}));
  // A limit of 0 keeps nothing, not even h, the newest record.
  ASSERT_TRUE(store_run_record(*database_, "h", {{"timestamp", 10}}, 0));
  EXPECT_TRUE(runs().empty());
}

TEST_F(RunHistory, StoresTheResultAsCompactJson) {
  // The library keeps object members sorted by key, so "a" is written before "z" although it is
  // given second.
  const json result = {{"z", 1}, {"a", "b"}};
  ASSERT_TRUE(store_run_record(*database_, "r1", result, 5));
  auto stored = load_record_bytes(*database_, "run/r1");
  // Two checks: the read must succeed, and the record must be there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "{\"a\":\"b\",\"z\":1}");
  auto id = new_run_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The thirteenth digit is the version digit of a UUID written without dashes; 4 marks a random
  // one.
  EXPECT_EQ((*id)[12], '4');
}

}  // namespace
}  // namespace trelm
