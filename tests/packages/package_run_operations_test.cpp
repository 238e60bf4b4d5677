// package_run end to end: every manager and action through stub programs that record their
// arguments and environment, the package state around preparing and clearing actions, real
// package managers offline where installed, and runs of one repository taking turns.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "operations_fixture.hpp"
#include "runner_support.hpp"
#include "tests/support/run_command.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using git_test::sh;
using git_test::write_file;

// Asks the shell whether the name can be run; status 0 means it was found. The name goes into the
// command unquoted, so pass plain literals only.
bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Records one line "argv <name> [arg]..." and the variables a plan sets; the python3 stand-in
// also makes an environment whose interpreter is a copy of itself.
constexpr const char* STUB = R"(#!/bin/sh
name=$(basename "$0")
{ printf 'argv %s' "$name"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'
  env | LC_ALL=C sort | grep -E '^(UV_|CDK_|CARGO_|npm_config_|VIRTUAL_ENV|PIP_|PYTHONNOUSERSITE|PATH=)' | sed 's/^/env /'
} >> "$STUB_LOG"
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then mkdir -p "$4/bin" && cp "$0" "$4/bin/python"; fi
if [ -n "$STUB_RM" ]; then rm -f "$STUB_RM"; fi
if [ -n "$STUB_NEW" ]; then echo new > "$STUB_NEW"; fi
if [ -n "$STUB_FAIL" ]; then exit 1; fi
exit 0
)";

// Fixture for runs whose package managers are shell stubs. A test configures a project, runs an
// action through the package_run call and then reads what the stubs logged. The lease and its
// package state live in the fixture's home, so later runs in a test see what earlier ones left.
class PackageRuns : public ops_test::OperationsTest {
 protected:
  void SetUp() override {
    package_test::use_test_subreaper();
    open_home(Config{});
    // The default workspace of the run helpers. The home has to be open before it can be created.
    head_ = create("w");
    stubs_ = temp_.path() / "stubs";
    fs::create_directories(stubs_);
    // The same script is written under every name and tells them apart by the name it was started
    // with. The python in a pip environment is a copy made by the python3 stub, so it logs as
    // python.
    for (const char* name : {"npm", "cargo", "python3", "uv", "cdk"}) {
      write_file(stubs_ / name, STUB);
      // Without the execute bit, the search along PATH would pass over the stubs.
      fs::permissions(stubs_ / name, fs::perms::owner_all);
    }
    // Lies outside the lease, so logging never counts as a change to the checkout. The first stub
    // that runs creates it.
    log_ = temp_.path() / "stub.log";
  }

  // A project of the small repository whose programs are the stubs, found on PATH.
  void configure(const std::string& name, const std::string& manager, json extra = json::object()) {
    // The stub directory comes first so that an installed npm or cargo is not picked up. The
    // system directories are still needed, since the script itself calls tools such as sort, grep
    // and sed.
    json args = {{"repo", "r1"}, {"name", name}, {"manager", manager},
                 {"env", {{"STUB_LOG", log_.string()}, {"PATH", stubs_.string() + ":/usr/bin:/bin"}}}};
    // Members are replaced whole. An env passed as extra would drop STUB_LOG and PATH, so tests
    // that add a variable must spell out the full environment.
    for (const auto& [key, value] : extra.items()) args[key] = value;
    ok("package_configure", args);
  }
  Result<json> run(const std::string& project, const std::string& action, const std::string& workspace = "w") {
    // Looks up the workspace's head just before the call, so the expected revision stays right
    // after an import has moved it. The result is returned unchecked, which lets tests inspect
    // refusals.
    return call("package_run", {{"workspace", workspace},
                                {"expected_revision", ok("workspace_info", {{"workspace", workspace}})["workspace"]["head"]},
                                {"project", project},
                                {"action", action}});
  }
  // Checks that the call was accepted, not that the program succeeded: a stub that exits with 1
  // still gives a result, with success false. A refusal is recorded as a failure and returns null,
  // because ASSERT cannot be used in a function that returns a value.
  json run_ok(const std::string& project, const std::string& action, const std::string& workspace = "w") {
    auto r = run(project, action, workspace);
    EXPECT_TRUE(r) << project << "/" << action << ": " << r.error().to_string();
    return r ? *r : json();
  }
  // The stub log's lines since the last call.
  std::vector<std::string> take_log() {
    // A missing log gives an empty list, and removing a missing file is no error, so a run that
    // started no program reads as no lines.
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(log_);
    return lines;
  }
  // Keeps the command lines and drops their five-character prefix: "argv npm [run] [test]" becomes
  // "npm [run] [test]". The brackets mark where each argument begins and ends, so an argument with
  // a space would show.
  std::vector<std::string> argv_lines(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const auto& line : log) {
      if (line.starts_with("argv ")) out.push_back(line.substr(5));
    }
    return out;
  }
  // Matches a complete line, so a variable with the right beginning but extra text at the end does
  // not pass.
  bool has_line(const std::vector<std::string>& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Reads the record that marks a project as prepared in one lease. The key holds the lease, the
  // repository, fixed to r1 here, and the project, so each project of a lease has its own.
  std::optional<std::string> state(const std::string& lease, const std::string& project) {
    auto value = load_record<std::string>(*engine_->database, "package-state/" + lease + "/r1/" + project);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  std::string head_;
  fs::path stubs_, log_;
};

// Goes from the call down to the started programs, where the plan tests stop at the plan. The
// configured environment reaches the stubs, and what they log is compared with paths built from
// the returned lease id.
TEST_F(PackageRuns, EveryManagerAndActionThroughStubs) {
  configure("n", "npm");
  // The only offline project in this test, so its rows carry --offline where the plan adds it.
  configure("c", "cargo", {{"offline", true}});
  // Naming a requirements file settles what install uses, so the repository needs no Python
  // project files.
  configure("p", "pip", {{"requirements", "b.txt"}});
  configure("u", "uv");
  configure("k", "cdk");
  struct Case {
    std::string project, action;
    std::vector<std::string> argv;  // with {E}, {A}, {T} for the environment, artifacts, target
  };
  // The order matters within a project. install comes before the actions that need a prepared
  // environment, and clean comes last because it takes that environment away. pip's install logs
  // two lines, one from the python3 stub and one from the interpreter it has just created.
  const std::vector<Case> cases = {
      {"n", "install", {"npm [install] [--no-audit] [--no-fund]"}},
      {"n", "test", {"npm [run] [test]"}},
      {"n", "ci", {"npm [ci] [--no-audit] [--no-fund]"}},
      {"n", "update", {"npm [update] [--no-audit] [--no-fund]"}},
      {"n", "clean", {}},
      {"c", "install", {"cargo [fetch] [--locked] [--offline]"}},
      {"c", "build", {"cargo [build] [--locked] [--offline]"}},
      {"c", "check", {"cargo [check] [--locked] [--offline]"}},
      {"c", "test", {"cargo [test] [--locked] [--offline]"}},
      {"c", "clippy", {"cargo [clippy] [--locked] [--offline]"}},
      {"c", "format_check", {"cargo [fmt] [--all] [--] [--check]"}},
      {"c", "update", {"cargo [update] [--offline]"}},
      {"c", "clean", {}},
      {"p", "install", {"python3 [-m] [venv] [--copies] [{E}]", "python [-m] [pip] [install] [-r] [b.txt]"}},
      {"p", "check", {"python [-m] [pip] [check]"}},
      {"p", "test", {"python [-m] [pytest]"}},
      {"p", "build", {"python [-m] [pip] [wheel] [--no-deps] [--wheel-dir] [{A}] [.]"}},
      {"p", "freeze", {"python [-m] [pip] [freeze]"}},
      {"p", "clean", {}},
      {"u", "install", {"uv [sync]"}},
      {"u", "check", {"uv [pip] [check] [--python] [{E}/bin/python]"}},
      {"u", "test", {"uv [run] [--no-sync] [--locked] [pytest]"}},
      {"u", "lock", {"uv [lock]"}},
      {"u", "build", {"uv [build] [--out-dir] [{A}]"}},
      {"u", "clean", {}},
      {"k", "build", {"cdk [synth] [--no-lookups] [--no-notices] [--ci] [--output] [{A}]"}},
      {"k", "synth", {"cdk [synth] [--no-lookups] [--no-notices] [--ci] [--output] [{A}]"}},
      {"k", "list", {"cdk [list] [--no-lookups] [--no-notices] [--ci] [--output] [{A}]"}},
      {"k", "clean", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.action);
    const json r = run_ok(c.project, c.action);
    // run_ok returns null after a refusal, and the lookups below need an object, so the test stops
    // here.
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["success"], true) << r["stderr"];
    EXPECT_EQ(r["task"], c.project + "/" + c.action);
    const json& package = r["package"];
    EXPECT_EQ(package["action"], c.action);
    EXPECT_EQ(package["project"], c.project);
    // The result names the lease by its id, and its directory lies under temporary in the home.
    // Every expected path below is built from this one.
    const std::string root = (engine_->home / "temporary" / r["temporary"]["id"].get<std::string>()).string();
    const std::string env_dir = root + "/environments/r1/" + c.project;
    const std::string artifacts = root + "/artifacts/r1/" + c.project;
    EXPECT_EQ(package["artifacts"], artifacts);
    // Only pip and uv keep an environment directory; for the others the field is present but null.
    if (c.project == "p" || c.project == "u") {
      EXPECT_EQ(package["environment"], env_dir);
    } else {
      EXPECT_EQ(package["environment"], nullptr);
    }
    std::vector<std::string> expected;
    for (std::string line : c.argv) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{E}", env_dir}, {"{A}", artifacts}}) {
        // Both placeholders are three characters long, which is the 3 in replace. For u/check,
        // "[{E}/bin/python]" becomes the environment's path followed by /bin/python, still inside
        // its brackets. The loop ends because the inserted paths contain no placeholder.
        for (auto at = line.find(from); at != std::string::npos; at = line.find(from)) line.replace(at, 3, to);
      }
      expected.push_back(line);
    }
    // Taking the log also removes it, so each case sees only the lines of its own run.
    const auto log = take_log();
    EXPECT_EQ(argv_lines(log), expected);
    if (c.action == "clean") {
      // A run of remove steps alone succeeds with exit code 0 and no output.
      EXPECT_EQ(r["exit_code"], 0);
      EXPECT_EQ(r["stdout"], "");
      EXPECT_EQ(r["stderr"], "");
      // No program ran, so there is no logged environment for the checks below.
      continue;
    }
    if (c.project == "c") {
      EXPECT_TRUE(has_line(log, "env CARGO_TARGET_DIR=" + root + "/targets/r1/c"));
    }
    if (c.project == "u") {
      EXPECT_TRUE(has_line(log, "env UV_PROJECT_ENVIRONMENT=" + env_dir));
      EXPECT_TRUE(has_line(log, "env UV_CACHE_DIR=" + root + "/uv-cache"));
      EXPECT_TRUE(has_line(log, "env UV_PYTHON_INSTALL_DIR=" + root + "/uv-python"));
      EXPECT_TRUE(has_line(log, "env UV_LINK_MODE=copy"));
      EXPECT_TRUE(has_line(log, "env UV_NO_PROGRESS=true"));
    }
    if (c.project == "k") {
      EXPECT_TRUE(has_line(log, "env CDK_DISABLE_VERSION_CHECK=1"));
    }
    if (c.project == "p") {
      EXPECT_TRUE(has_line(log, "env VIRTUAL_ENV=" + env_dir));
      // The configured PATH follows the environment's bin directory, so the stubs can still be
      // found after it.
      EXPECT_TRUE(has_line(log, "env PATH=" + env_dir + "/bin:" + stubs_.string() + ":/usr/bin:/bin"));
      EXPECT_TRUE(has_line(log, "env PIP_REQUIRE_VIRTUALENV=true"));
    }
    // Holds for every project here: n is not offline, and c is offline but expresses that by a
    // flag, not by npm's variable.
    EXPECT_FALSE(has_line(log, "env npm_config_offline=true"));
  }
}

// Follows one uv project in one lease through refusal, install, failure and clean, looking at the
// stored state after the steps that may change it. The steps share the database, so their order is
// part of the test.
TEST_F(PackageRuns, PackageStateAroundPreparingActions) {
  configure("u", "uv");
  // Not prepared: check is refused after the lease was chosen, and no run record is written.
  auto refused = run("u", "check");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "uv environment is not prepared for these inputs; run package install first");
  EXPECT_EQ(count("run/"), 0u);
  // The refusal did not undo the choice of a lease. That leaves a single lease record, from which
  // the id is read next.
  EXPECT_EQ(count("lease/"), 1u);
  const std::string lease = load_record<json>(*engine_->database, list_records(*engine_->database, "lease/")->front().first)
                                ->at("id");
  const json install = run_ok("u", "install");
  ASSERT_TRUE(state(lease, "u"));
  // Repeats the call that was refused above; the recorded install is what lets it through now.
  run_ok("u", "check");
  // build leaves the state; a failing install leaves none; clean removes it.
  run_ok("u", "build");
  EXPECT_TRUE(state(lease, "u"));
  // Writes the whole project again with the failure switch added, keeping STUB_LOG and PATH
  // because the stubs still need both.
  ok("package_configure", {{"repo", "r1"}, {"name", "u"}, {"manager", "uv"},
                           {"env", {{"STUB_LOG", log_.string()}, {"PATH", stubs_.string() + ":/usr/bin:/bin"},
                                    {"STUB_FAIL", "1"}}}});
  const json failed = run_ok("u", "install");
  EXPECT_EQ(failed["success"], false);
  // The state from the first install was still there after build, so this shows that a failed
  // install also drops the older record.
  EXPECT_EQ(state(lease, "u"), std::nullopt);
  // Configuring again without the switch lets the stubs succeed once more.
  configure("u", "uv");
  run_ok("u", "install");
  EXPECT_TRUE(state(lease, "u"));
  run_ok("u", "clean");
  EXPECT_EQ(state(lease, "u"), std::nullopt);
  // Unknown project and unknown action.
  EXPECT_EQ(run("none", "build").error().to_string(), "not found: project/r1/none");
  // The list holds uv's own actions only; names such as update or synth, known to other managers,
  // are missing from it.
  EXPECT_EQ(run("u", "deploy").error().to_string(),
            "unknown package action: deploy; allowed: [\"build\", \"check\", \"clean\", \"install\", \"lock\", \"test\"]");
}

TEST_F(PackageRuns, FailingStepStopsThePlan) {
  // pip install of a fresh environment has two program steps; the first fails, the second never runs.
  ok("package_configure", {{"repo", "r1"}, {"name", "p"}, {"manager", "pip"}, {"requirements", "b.txt"},
                           {"env", {{"STUB_LOG", log_.string()}, {"PATH", stubs_.string() + ":/usr/bin:/bin"},
                                    {"STUB_FAIL", "1"}}}});
  // A failing program still makes an accepted call, so run_ok fits here.
  const json r = run_ok("p", "install");
  EXPECT_EQ(r["success"], false);
  // The stub exits with 1, and that code is passed on as the run's own.
  EXPECT_EQ(r["exit_code"], 1);
  // The stub creates the environment's python before it exits with 1. A second step would
  // therefore have found its interpreter, and its absence from the log shows that the plan stopped
  // at the failed step.
  const auto argv = argv_lines(take_log());
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_TRUE(argv[0].starts_with("python3 [-m] [venv]")) << argv[0];
  // Counts over all leases, so a failed install has recorded nothing under any of them.
  EXPECT_EQ(count("package-state/"), 0u);
}

TEST_F(PackageRuns, InputsChangedByTheRun) {
  // A deleted tracked input and a created one are input changes and source changes alike.
  ok("package_configure", {{"repo", "r1"}, {"name", "u"}, {"manager", "uv"}, {"inputs", {"b.txt", "made.txt"}},
                           {"env", {{"STUB_LOG", log_.string()}, {"PATH", stubs_.string() + ":/usr/bin:/bin"},
                                    {"STUB_RM", "b.txt"}, {"STUB_NEW", "made.txt"}}}});
  // lock works without an earlier install and is not a preparing action, so changed inputs are
  // reported for ordinary actions too.
  const json r = run_ok("u", "lock");
  EXPECT_EQ(r["success"], true);
  // Arrays compare element by element, so the order of the names counts as well.
  EXPECT_EQ(r["package"]["input_changes"], json({"b.txt", "made.txt"}));
  EXPECT_EQ(r["source_changes"], json({"b.txt", "made.txt"}));
  EXPECT_EQ(r["package"]["manager"], "uv");
  EXPECT_EQ(r["package"]["import_instruction"],
            "Use workspace_import with returned checkout, revision and explicit source_changes paths before another "
            "task if changes should be retained.");
}

TEST_F(PackageRuns, RunsOfOneRepositoryTakeTurns) {
  // Each run writes when its step starts and ends. Runs of r1 never overlap; a run of r1 and one
  // of r2 each wait (up to 30 s) for the other's start, which only comes while both run at once.
  ok("repo_register", {{"repo", "r2"}, {"path", repo_.string()}});
  ok("workspace_create", {{"repo", "r2"}, {"workspace", "w2"}, {"reference", "HEAD"}});
  // A second workspace beside w lets two runs of one repository start at once without sharing a
  // workspace.
  create("w1b");
  const fs::path times = temp_.path() / "times";
  fs::create_directories(times);
  // Replaces the cdk stub from SetUp. The start time is written to a temporary name and then
  // moved, so a waiting run never sees a half-written file. Without WAIT_FOR the script sleeps one
  // second, long enough for an overlap to show; with it, 300 turns of 0.1 seconds make the 30
  // second limit.
  write_file(stubs_ / "cdk", "#!/bin/sh\nd=" + times.string() +
                                 "/$TRELM_WORKSPACE\ndate +%s%N > $d.tmp && mv $d.tmp $d.start\n"
                                 "if [ -n \"$WAIT_FOR\" ]; then i=0; while [ ! -e \"$WAIT_FOR\" ] && [ $i -lt 300 ]; "
                                 "do sleep 0.1; i=$((i+1)); done; else sleep 1; fi\n"
                                 "date +%s%N > $d.end\n");
  fs::permissions(stubs_ / "cdk", fs::perms::owner_all);
  const std::string path = stubs_.string() + ":/usr/bin:/bin";
  ok("package_configure", {{"repo", "r1"}, {"name", "k"}, {"manager", "cdk"}, {"env", {{"PATH", path}}}});
  // A missing file leaves the value at 0, which the callers take as never written. Nanoseconds
  // since 1970 have 19 digits and still fit in a long long.
  auto read_ns = [&](const std::string& file) {
    long long v = 0;
    std::ifstream(times / file) >> v;
    return v;
  };
  {
    std::thread a([&] { run_ok("k", "build", "w"); });
    std::thread b([&] { run_ok("k", "build", "w1b"); });
    // Both threads have to finish before any time is read, and they use variables of this block.
    a.join();
    b.join();
  }
  // Needed before the comparison below: a missing end reads as 0, which is less than or equal to
  // any start, so the runs would pass as apart.
  ASSERT_GT(read_ns("w.end"), 0);
  ASSERT_GT(read_ns("w1b.end"), 0);
  // Either run may go first. With w from 100 to 200 and w1b from 200 to 300, the first half holds,
  // and equal times still count as apart.
  const bool apart = read_ns("w.end") <= read_ns("w1b.start") || read_ns("w1b.end") <= read_ns("w.start");
  EXPECT_TRUE(apart) << "two runs of one repository overlapped";
  // Both used the one build lease of the repository, one after the other.
  EXPECT_EQ(count("lease/"), 1u);

  // The times of the first round have to go. A w.start left behind would release the other run's
  // wait at once, and the overlap would no longer be forced.
  fs::remove_all(times);
  fs::create_directories(times);
  // Each repository's stub now waits for the start file of the other's workspace. If the runs took
  // turns, the first would wait out its 30 seconds and end before the second began.
  ok("package_configure", {{"repo", "r1"}, {"name", "k"}, {"manager", "cdk"},
                           {"env", {{"PATH", path}, {"WAIT_FOR", (times / "w2.start").string()}}}});
  ok("package_configure", {{"repo", "r2"}, {"name", "k"}, {"manager", "cdk"},
                           {"env", {{"PATH", path}, {"WAIT_FOR", (times / "w.start").string()}}}});
  {
    std::thread a([&] { run_ok("k", "build", "w"); });
    std::thread b([&] { run_ok("k", "build", "w2"); });
    a.join();
    b.join();
  }
  // Two spans overlap exactly when each starts before the other ends. With w from 100 to 250 and
  // w2 from 120 to 260, both 100 < 260 and 120 < 250 hold.
  const bool overlapped = read_ns("w.start") < read_ns("w2.end") && read_ns("w2.start") < read_ns("w.end");
  EXPECT_TRUE(overlapped) << "runs of two repositories did not overlap";
}

// Real package managers, offline, over repositories of their own.
class RealManagers : public PackageRuns {
 protected:
  // Registers a repository made of `files` as `repo` with a workspace named after it.
  std::string make_repo(const std::string& repo, const std::map<std::string, std::string>& files,
                        const std::string& prepare = "") {
    // Each repository gets a source directory of its own, apart from the one the stub tests use.
    const fs::path dir = temp_.path() / ("src-" + repo);
    fs::create_directories(dir);
    const std::string g = git_test::git(dir);
    sh(g + "init -q .");
    for (const auto& [path, content] : files) write_file(dir / path, content);
    // Runs before the commit, so files it generates, such as a lock file, are tracked like the
    // others.
    if (!prepare.empty()) sh("cd " + git_test::quote(dir) + " && " + prepare);
    // The git prefix is repeated after && because the shell starts a new command there. The commit
    // must exist before the workspace is created, since HEAD has nothing to point to until then.
    sh(g + "add -A && " + g + "commit -q -m init");
    ok("repo_register", {{"repo", repo}, {"path", dir.string()}});
    return ok("workspace_create", {{"repo", repo}, {"workspace", repo}, {"reference", "HEAD"}})["head"];
  }
  // Works because make_repo gives the workspace the repository's name. Note that the repository
  // comes first here and last in run.
  Result<json> run_in(const std::string& repo, const std::string& project, const std::string& action) {
    return run(project, action, repo);
  }
};

// Has no dependencies, so npm needs no download, and its test script prints a word the tests can
// look for.
const char* PACKAGE_JSON = R"({"name":"p","version":"1.0.0","scripts":{"test":"node -e \"console.log('tested')\""}}
)";

TEST_F(RealManagers, NpmCiThenScript) {
  if (!have("npm") || !have("node")) GTEST_SKIP() << "npm is not installed";
  // npm ci insists on a lock file that agrees with package.json, so both give the same name and
  // version and neither lists a package.
  make_repo("js", {{"package.json", PACKAGE_JSON},
                   {"package-lock.json",
                    R"({"name":"p","version":"1.0.0","lockfileVersion":3,"requires":true,"packages":{"":{"name":"p","version":"1.0.0"}}}
)"}});
  ok("package_configure", {{"repo", "js"}, {"name", "web"}, {"manager", "npm"}, {"offline", true}});
  EXPECT_EQ(run_in("js", "web", "test").error().to_string(),
            "npm dependencies are not prepared for these inputs; run package install/ci, then import any reported "
            "lockfile changes");
  auto ci = run_in("js", "web", "ci");
  ASSERT_TRUE(ci) << ci.error().to_string();
  EXPECT_EQ((*ci)["success"], true) << (*ci)["stderr"];
  // ci installs from the lock file without rewriting it, so the list is present and empty.
  EXPECT_EQ((*ci)["package"]["input_changes"], json::array());
  auto test = run_in("js", "web", "test");
  ASSERT_TRUE(test) << test.error().to_string();
  EXPECT_EQ((*test)["success"], true) << (*test)["stderr"];
  // npm prints lines of its own around the script's output, so the word is searched for instead of
  // comparing the whole text.
  EXPECT_NE((*test)["stdout"].get<std::string>().find("tested"), std::string::npos);
}

TEST_F(RealManagers, NpmInstallRewritesTheLockfile) {
  if (!have("npm") || !have("node")) GTEST_SKIP() << "npm is not installed";
  // Without a lock file, install runs npm install, which writes package-lock.json into the
  // checkout.
  make_repo("js", {{"package.json", PACKAGE_JSON}});
  ok("package_configure", {{"repo", "js"}, {"name", "web"}, {"manager", "npm"}, {"offline", true}});
  auto install = run_in("js", "web", "install");
  ASSERT_TRUE(install) << install.error().to_string();
  ASSERT_EQ((*install)["success"], true) << (*install)["stderr"];
  EXPECT_EQ((*install)["package"]["input_changes"], json({"package-lock.json"}));
  EXPECT_EQ((*install)["source_changes"], json({"package-lock.json"}));
  // Without an import the workspace's inputs differ from the recorded ones: not prepared, and
  // the lockfile left in the copy is saved into a recovery workspace on the way.
  const std::size_t workspaces = count("w/");
  EXPECT_FALSE(run_in("js", "web", "test"));
  EXPECT_EQ(count("w/"), workspaces + 1);
  // Install again and import the lockfile straight away: the next script run is prepared.
  install = run_in("js", "web", "install");
  ASSERT_TRUE(install && (*install)["success"] == true);
  // Names the checkout and revision from the install just made. No other run may come between, or
  // the lock file would already have been moved out of the copy, as above.
  const json imported = ok("workspace_import", {{"workspace", "js"},
                                                {"source", (*install)["checkout"]},
                                                {"expected_revision", (*install)["revision"]},
                                                {"paths", {"package-lock.json"}}});
  // The helper reads the workspace's head anew, so this run starts from the revision that contains
  // the imported lock file.
  auto test = run_in("js", "web", "test");
  ASSERT_TRUE(test) << test.error().to_string();
  EXPECT_EQ((*test)["success"], true) << (*test)["stderr"];
}

TEST_F(RealManagers, CargoBuildIntoTheLeaseTarget) {
  if (!have("cargo")) GTEST_SKIP() << "cargo is not installed";
  // The only dependency is a path inside the repository, so no registry is needed. The lock file
  // is generated before the commit because the build passes --locked, which fails when Cargo.lock
  // is missing or would have to change.
  make_repo("rs",
            {{"Cargo.toml", "[workspace]\nmembers = [\"app\", \"lib\"]\nresolver = \"2\"\n"},
             {"app/Cargo.toml",
              "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n[dependencies]\nlib = { path = \"../lib\" }\n"},
             {"app/src/main.rs", "fn main() { println!(\"{}\", lib::answer()); }\n"},
             {"lib/Cargo.toml", "[package]\nname = \"lib\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
             {"lib/src/lib.rs", "pub fn answer() -> u32 { 42 }\n"}},
            "cargo generate-lockfile --offline -q");
  ok("package_configure", {{"repo", "rs"}, {"name", "app"}, {"manager", "cargo"}, {"offline", true}});
  auto build = run_in("rs", "app", "build");
  ASSERT_TRUE(build) << build.error().to_string();
  EXPECT_EQ((*build)["success"], true) << (*build)["stderr"];
  const fs::path root = engine_->home / "temporary" / (*build)["temporary"]["id"].get<std::string>();
  // The path reads as targets, the repository rs, the project app, cargo's debug profile, and then
  // the program, which is also called app.
  EXPECT_TRUE(fs::exists(root / "targets/rs/app/debug/app"));
  // This is where cargo would build without CARGO_TARGET_DIR. Output there would land in the
  // checkout.
  EXPECT_FALSE(fs::exists(root / "tree/target"));
  EXPECT_EQ((*build)["source_changes"], json::array());
}

TEST_F(RealManagers, PipEditableInstallOffline) {
  // python3 alone is not enough: some systems ship it without ensurepip, and then venv cannot put
  // pip into the new environment.
  if (!have("python3") || std::system("python3 -c 'import venv, ensurepip' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with venv is not installed";
  }
  // setup.py is the only project file pip's plan can choose from, so install becomes an editable
  // install of the checkout.
  make_repo("py", {{"setup.py", "from setuptools import setup\nsetup(name='demo', version='0.1', py_modules=['demo'])\n"},
                   {"demo.py", "X = 1\n"}});
  // Offline, an isolated build cannot fetch setuptools: the environment's own one builds.
  ok("package_configure", {{"repo", "py"}, {"name", "demo"}, {"manager", "pip"}, {"offline", true},
                           {"env", {{"PIP_USE_PEP517", "false"}}}});
  EXPECT_EQ(run_in("py", "demo", "freeze").error().to_string(),
            "Python environment is not prepared for these inputs; run package install first");
  auto install = run_in("py", "demo", "install");
  ASSERT_TRUE(install) << install.error().to_string();
  // Both streams are shown on failure, because several programs run in this step and may report on
  // either one.
  EXPECT_EQ((*install)["success"], true) << (*install)["stdout"] << (*install)["stderr"];
  auto freeze = run_in("py", "demo", "freeze");
  ASSERT_TRUE(freeze) << freeze.error().to_string();
  EXPECT_EQ((*freeze)["success"], true) << (*freeze)["stderr"];
  // pip may list an editable project as a path or in a comment line, so only the name is searched
  // for.
  EXPECT_NE((*freeze)["stdout"].get<std::string>().find("demo"), std::string::npos) << (*freeze)["stdout"];
}

}  // namespace
}  // namespace trelm
