// workspace_run_task end to end: a real build lease of the small repository, tasks run with
// sh -c, the result object, the environment a task sees, leases chosen and reused with their
// leftover edits saved first, source changes, time-outs, and the bounded history.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "operations_fixture.hpp"
#include "runner_support.hpp"
#include "tests/support/run_command.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TaskRuns : public ops_test::OperationsTest {
 protected:
  void SetUp() override {
    package_test::use_test_subreaper();
    open_home(config());
    head_ = create("w");
  }
  virtual Config config() { return Config{}; }

  void task(const std::string& name, const std::string& script, json extra = json::object()) {
    json args = {{"repo", "r1"}, {"name", name}, {"program", "/bin/sh"}, {"args", {"-c", script}}};
    for (const auto& [key, value] : extra.items()) args[key] = value;
    ok("task_set", args);
  }
  Result<json> run(const std::string& name, json extra = json::object(), const std::string& workspace = "w") {
    json args = {{"workspace", workspace}, {"expected_revision", head_of(workspace)}, {"task", name}};
    for (const auto& [key, value] : extra.items()) args[key] = value;
    return call("workspace_run_task", args);
  }
  json run_ok(const std::string& name, json extra = json::object(), const std::string& workspace = "w") {
    auto r = run(name, std::move(extra), workspace);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json();
  }
  std::string head_of(const std::string& workspace) {
    return ok("workspace_info", {{"workspace", workspace}})["workspace"]["head"];
  }
  json lease(const std::string& id) {
    auto record = load_record<json>(*engine_->database, "lease/" + id);
    EXPECT_TRUE(record);
    return record ? *record : json();
  }

  std::string head_;
};

TEST_F(TaskRuns, ResultObjectAndRecord) {
  task("hello", "echo out; echo err >&2; cat a.txt");
  const json r = run_ok("hello");
  std::set<std::string> keys;
  for (const auto& [key, value] : r.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"base_commit", "checkout", "exit_code", "git_dir", "recovery_workspace",
                                         "revision", "run", "source_changes", "source_changes_truncated", "stderr",
                                         "stderr_truncated", "stdout", "stdout_truncated", "success", "task",
                                         "temporary", "timed_out", "timestamp", "workspace"}));
  EXPECT_EQ(r["stdout"], "out\ntwo\n");
  EXPECT_EQ(r["stderr"], "err\n");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["task"], "hello");
  EXPECT_EQ(r["workspace"], "w");
  EXPECT_EQ(r["revision"], head_);
  EXPECT_EQ(r["base_commit"], ops_test::git_out(repo_, "rev-parse HEAD"));
  EXPECT_EQ(r["recovery_workspace"], nullptr);
  EXPECT_EQ(r["source_changes"], json::array());
  const std::string id = r["temporary"]["id"];
  EXPECT_EQ(r["checkout"], (engine_->home / "temporary" / id / "tree").string());
  EXPECT_EQ(r["git_dir"], (engine_->home / "temporary" / id / "git").string());
  const json record = lease(id);
  EXPECT_EQ(record["build"], true);
  EXPECT_EQ(record["state"], "ready");
  EXPECT_EQ(record["purpose"], "configured build/package action");
  EXPECT_GE(record["expires_at"].get<std::uint64_t>(), r["timestamp"].get<std::uint64_t>() + 1800 - 5);
  // The record is the result, byte for byte in its compact form.
  auto stored = load_record_bytes(*engine_->database, "run/" + r["run"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, r.dump());
  // A second run reuses the ready build lease.
  const json again = run_ok("hello");
  EXPECT_EQ(again["temporary"]["id"], id);
  EXPECT_NE(again["run"], r["run"]);
  EXPECT_EQ(count("lease/"), 1u);
  EXPECT_EQ(count("run/"), 2u);
}

TEST_F(TaskRuns, ExitCodesAndTimeOut) {
  task("three", "echo partial; exit 3");
  const json three = run_ok("three");
  EXPECT_EQ(three["exit_code"], 3);
  EXPECT_EQ(three["success"], false);
  EXPECT_EQ(three["timed_out"], false);
  EXPECT_EQ(three["stdout"], "partial\n");
  const fs::path pid_file = temp_.path() / "pid";
  task("slow", "echo started; sleep 60 & echo $! > " + pid_file.string() + "; wait", {{"timeout_seconds", 1}});
  const json slow = run_ok("slow");
  EXPECT_EQ(slow["timed_out"], true);
  EXPECT_EQ(slow["success"], false);
  EXPECT_EQ(slow["stdout"], "started\n");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "a process of the task outlived the run";
  // The run records of failed and timed-out steps are kept too.
  EXPECT_EQ(count("run/"), 2u);
}

TEST_F(TaskRuns, EnvironmentOfATask) {
  ::setenv("GIT_DIR", "/elsewhere", 1);
  task("env", "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$TRELM_WORKSPACE\" \"$TRELM_REVISION\" \"$TRELM_BASE_COMMIT\" "
              "\"$TRELM_BUILD_ROOT\" \"$TRELM_GIT_DIR\" \"${GIT_DIR-none}\" \"$MINE\"; "
              "git -C \"$TRELM_BUILD_ROOT\" status >/dev/null && echo status-ok; pwd",
       {{"env", {{"MINE", "mine"}, {"TRELM_WORKSPACE", "overridden"}}}, {"cwd", "d"}});
  const json r = run_ok("env");
  ::unsetenv("GIT_DIR");
  const std::string expected = "w|" + head_ + "|" + r["base_commit"].get<std::string>() + "|" +
                               r["checkout"].get<std::string>() + "|" + r["git_dir"].get<std::string>() + "|none|mine\n" +
                               "status-ok\n" + r["checkout"].get<std::string>() + "/d\n";
  EXPECT_EQ(r["stdout"], expected) << r["stderr"];
}

TEST_F(TaskRuns, RefusalsBeforeAnythingIsTouched) {
  task("t", "true");
  auto conflict = call("workspace_run_task", {{"workspace", "w"}, {"expected_revision", "0"}, {"task", "t"}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(), "revision conflict");
  EXPECT_EQ(count("lease/"), 0u);
  EXPECT_EQ(error("workspace_run_task", {{"workspace", "w"}, {"task", "t"}}), "missing string argument: expected_revision");
  EXPECT_EQ(error("workspace_run_task", {{"workspace", "w"}, {"expected_revision", head_}}),
            "missing string argument: task");
  EXPECT_EQ(error("workspace_run_task", {{"workspace", "w"}, {"expected_revision", head_}, {"task", "a b"}}),
            "invalid identifier");
  EXPECT_EQ(error("workspace_run_task", {{"workspace", "w"}, {"expected_revision", head_}, {"task", "none"}}),
            "not found: task/r1/none");
  task("zero", "true", {{"timeout_seconds", 0}});
  auto zero = run("zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "task timeout must be positive");
  EXPECT_EQ(count("run/"), 0u);
}

TEST_F(TaskRuns, LeaseChoice) {
  task("t", "true");
  create("other");
  const json first = run_ok("t", json::object(), "other");
  const std::string build_lease = first["temporary"]["id"];
  // Named: a lease of another workspace is refused, as are unknown ones and non-identifiers.
  EXPECT_EQ(run("t", {{"lease", build_lease}}).error().to_string(), "lease must be ready and belong to this workspace");
  EXPECT_EQ(run("t", {{"lease", "nope"}}).error().to_string(), "not found: lease/nope");
  EXPECT_EQ(run("t", {{"lease", "a/b"}}).error().to_string(), "invalid identifier");
  // A number is no lease name: the build lease of the repository is reused for "w".
  const json reused = run_ok("t", {{"lease", 7}});
  EXPECT_EQ(reused["temporary"]["id"], build_lease);
  EXPECT_EQ(lease(build_lease)["workspace"], "w");
  // A lease of "w" that is not a build lease is accepted when named.
  const json plain = ok("workspace_temporary", {{"workspace", "w"}, {"expected_revision", head_}, {"purpose", "look"}});
  const std::string plain_id = plain["id"];
  const json named = run_ok("t", {{"lease", plain_id}});
  EXPECT_EQ(named["temporary"]["id"], plain_id);
  // A lease still being created is refused.
  json creating = lease(plain_id);
  creating["state"] = "creating";
  ASSERT_TRUE(store_record(*engine_->database, "lease/" + plain_id, creating));
  EXPECT_EQ(run("t", {{"lease", plain_id}}).error().to_string(), "lease must be ready and belong to this workspace");
}

TEST_F(TaskRuns, LeftoverEditsAreSavedBeforeTheRefresh) {
  task("edit", "echo changed > a.txt; echo new > untracked.txt");
  const json first = run_ok("edit");
  EXPECT_EQ(first["source_changes"], json({"a.txt"}));
  EXPECT_EQ(first["recovery_workspace"], nullptr);
  // The next run saves the edit into a recovery workspace and refreshes the copy first.
  task("show", "cat a.txt");
  const json second = run_ok("show");
  ASSERT_TRUE(second["recovery_workspace"].is_string());
  EXPECT_EQ(second["stdout"], "two\n");
  EXPECT_EQ(second["source_changes"], json::array());
  const json saved = ok("files_read", {{"workspace", second["recovery_workspace"]}, {"path", "a.txt"}});
  EXPECT_EQ(saved["content"], "changed");
}

// A task that edits a file in place and puts its size and modification time back: the next
// run on the reused copy still saves the edit and writes the file again. The copy is first left
// to age, so that what the last preparation recorded of its files is trusted where unchanged.
TEST_F(TaskRuns, AnEditThatKeepsSizeAndTimeIsStillSavedAndRepaired) {
  task("noop", "true");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_ok("noop")["recovery_workspace"], nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  task("sneak", "touch -r a.txt ../kept-time && printf 'TWO\\n' 1<> a.txt && touch -r ../kept-time a.txt");
  const json edited = run_ok("sneak");
  ASSERT_TRUE(edited["success"]) << edited.dump();
  EXPECT_EQ(edited["source_changes"], json({"a.txt"}));
  task("show", "cat a.txt");
  const json shown = run_ok("show");
  ASSERT_TRUE(shown["recovery_workspace"].is_string()) << shown.dump();
  EXPECT_EQ(shown["stdout"], "two\n");
  EXPECT_EQ(shown["source_changes"], json::array());
  EXPECT_EQ(ok("files_read", {{"workspace", shown["recovery_workspace"]}, {"path", "a.txt"}})["content"], "TWO");
}

class SmallLimits : public TaskRuns {
 protected:
  Config config() override {
    Config c;
    c.max_results = 2;
    c.max_output_bytes = 6;
    c.max_run_history = 0;
    c.task_timeout_seconds = 1;
    return c;
  }
};

TEST_F(SmallLimits, CapsAndHistory) {
  // A task's own time-out above the configured one is cut to it.
  task("slow", "sleep 30", {{"timeout_seconds", 100}});
  const json slow = run_ok("slow");
  EXPECT_EQ(slow["timed_out"], true);
  task("many", "for f in a.txt b.txt d/e.txt run.sh; do echo x >> $f; done; printf 1234567");
  const json r = run_ok("many");
  EXPECT_EQ(r["source_changes"], json({"a.txt", "b.txt"}));
  EXPECT_EQ(r["source_changes_truncated"], true);
  EXPECT_EQ(r["stdout"], "123456");
  EXPECT_EQ(r["stdout_truncated"], true);
  EXPECT_EQ(count("run/"), 0u);
}

class OneCopy : public TaskRuns {
 protected:
  Config config() override {
    Config c;
    c.max_temporary_copies = 1;
    return c;
  }
};

TEST_F(OneCopy, AllocationErrorIsTheRunsError) {
  task("t", "true");
  ok("workspace_temporary", {{"workspace", "w"}, {"expected_revision", head_}, {"purpose", "look"}});
  auto r = run("t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "temporary copy limit reached; release an existing lease before allocating another");
  EXPECT_EQ(count("run/"), 0u);
}

}  // namespace
}  // namespace trelm
