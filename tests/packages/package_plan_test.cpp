// The package planner against its tables: every manager and action with its argument vector,
// removals, environment and refusals; pip's decisions that look at the disk.
#include "packages/package_plan.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "package_test_support.hpp"

namespace trelm {
namespace {

using nlohmann::json;
using package_test::project_of;
using package_test::tree_of;
using V = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Smallest project description the tables start from. The repo r1 and the name web are what turn
// up as the r1/web part of the expected environment, target and artifacts paths.
json base(const char* manager) { return {{"repo", "r1"}, {"name", "web"}, {"manager", manager}}; }

// Nothing needs to exist here, since the tables compare paths as text. The prepared pip cases in
// Refusals even count on no interpreter being found below it.
const std::filesystem::path ROOT = "/h/temporary/L";
// The checkout sits inside the lease root, so an expected path shows at once whether a step
// touches the source copy (npm's node_modules) or the space beside it (environments, targets,
// artifacts).
const std::filesystem::path CHECKOUT = "/h/temporary/L/tree";

// A plan's steps as text, one per step: "run P a b" or "rm PATH".
V describe(const PackagePlan& plan) {
  V out;
  for (const auto& step : plan.steps) {
    // A step is either a program run or a removal. The else branch reads RemoveStep with std::get,
    // which throws if the variant ever holds a third kind, so a new step type must be added here
    // first.
    if (const auto* program = std::get_if<ProgramStep>(&step)) {
      std::string line = "run " + program->program;
      // Arguments are joined with plain spaces, so one argument containing a space would read the
      // same as two. Keep spaces out of the arguments used in the tables.
      for (const auto& arg : program->args) line += " " + arg;
      out.push_back(line);
    } else {
      out.push_back("rm " + std::get<RemoveStep>(step).path.string());
    }
  }
  return out;
}

// One row of a table: the planner's inputs, then the plan it must return. Steps are compared as an
// ordered list and the environment as a whole map, so an extra step or variable fails the row.
struct PlanCase {
  json project;
  std::string action;
  std::vector<std::string> tree;
  // Passed straight to the planner as its word on whether dependencies are installed. Rows for
  // actions that need an installed environment, such as npm's test or uv's check, set it to true.
  bool prepared;
  V steps;
  Env env;  // the whole expected environment
};

void check(const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.dump() + " " + c.action);
    auto plan = plan_package_action(project_of(c.project), c.action, ROOT, CHECKOUT, tree_of(c.tree), c.prepared);
    // A refused plan ends the whole table here, because ASSERT returns from check. A mismatch in
    // the EXPECT lines below only marks its row, and the later rows still run.
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(describe(*plan), c.steps);
    EXPECT_EQ(plan->env, c.env);
    // The two flags depend on the action's name alone, whatever the manager: cargo update
    // prepares, while uv lock and uv build do not.
    EXPECT_EQ(plan->prepares_environment, c.action == "install" || c.action == "ci" || c.action == "update");
    EXPECT_EQ(plan->clears_environment, c.action == "clean");
    // The artifacts directory is set for every row, including managers whose steps never mention
    // it.
    EXPECT_EQ(plan->artifacts_dir, ROOT / "artifacts/r1/web");
  }
}

// Copies the value and replaces top-level members whole, without merging below them. Giving env to
// a project that already has one would drop its old variables.
json with(json value, const json& change) {
  for (const auto& [key, member] : change.items()) value[key] = member;
  return value;
}

// A lock file in the project's own directory turns install into npm ci; one in a subdirectory does
// not count for a project without a path. An action that is not built in, such as lint, becomes
// npm run lint.
TEST(PackagePlan, Npm) {
  const json npm = base("npm");
  // In these brace lists, a list made up only of pairs that start with a string becomes a JSON
  // object, and other lists become arrays. So env is an object here, while args is the array of
  // --prefix and a dot. Configured arguments go before npm's subcommand, and offline becomes a
  // variable, which clean leaves out.
  const json offline = with(npm, {{"offline", true}, {"args", {"--prefix", "."}}, {"env", {{"K", "v"}}}});
  const json sub = with(npm, {{"path", "web"}, {"program", "/opt/npm"}, {"scripts", {"test", "install"}}});
  check({
      {npm, "install", {"package-lock.json"}, false, {"run npm ci --no-audit --no-fund"}, {}},
      {npm, "install", {"npm-shrinkwrap.json"}, false, {"run npm ci --no-audit --no-fund"}, {}},
      {npm, "install", {"web/package-lock.json"}, false, {"run npm install --no-audit --no-fund"}, {}},
      {npm, "ci", {}, false, {"run npm ci --no-audit --no-fund"}, {}},
      {npm, "update", {}, true, {"run npm update --no-audit --no-fund"}, {}},
      {npm, "test", {}, true, {"run npm run test"}, {}},
      {npm, "clean", {}, false, {"rm /h/temporary/L/tree/node_modules"}, {}},
      {offline, "lint", {}, true, {"run npm --prefix . run lint"}, {{"K", "v"}, {"npm_config_offline", "true"}}},
      {offline, "install", {}, false, {"run npm --prefix . install --no-audit --no-fund"},
       {{"K", "v"}, {"npm_config_offline", "true"}}},
      {offline, "clean", {}, false, {"rm /h/temporary/L/tree/node_modules"}, {{"K", "v"}}},
      // A script named like a built-in action runs as that action; the lock file is looked for
      // in the project's directory.
      {sub, "install", {"web/package-lock.json"}, false, {"run /opt/npm ci --no-audit --no-fund"}, {}},
      {sub, "clean", {}, false, {"rm /h/temporary/L/tree/web/node_modules"}, {}},
  });
}

// Each row passes prepared as false, so no cargo action depends on an earlier install. Offline is
// a flag here: update takes it without --locked, and format_check takes neither.
TEST(PackagePlan, Cargo) {
  const json cargo = base("cargo");
  // The toolchain selector is only understood as cargo's first argument, so these rows also fix
  // the place of configured arguments ahead of the subcommand.
  const json offline = with(cargo, {{"offline", true}, {"args", {"+stable"}}});
  // Build output goes beside the checkout, not into it. Unlike npm's offline variable, this one is
  // expected for clean too, and clean removes the very directory it names.
  const Env target = {{"CARGO_TARGET_DIR", "/h/temporary/L/targets/r1/web"}};
  check({
      {cargo, "install", {}, false, {"run cargo fetch --locked"}, target},
      {offline, "install", {}, false, {"run cargo +stable fetch --locked --offline"}, target},
      {cargo, "build", {}, false, {"run cargo build --locked"}, target},
      {offline, "check", {}, false, {"run cargo +stable check --locked --offline"}, target},
      {offline, "test", {}, false, {"run cargo +stable test --locked --offline"}, target},
      {cargo, "clippy", {}, false, {"run cargo clippy --locked"}, target},
      {offline, "update", {}, false, {"run cargo +stable update --offline"}, target},
      {offline, "format_check", {}, false, {"run cargo +stable fmt --all -- --check"}, target},
      {cargo, "clean", {}, false, {"rm /h/temporary/L/targets/r1/web"}, target},
  });
}

// The presence of uv.lock decides whether install adds --locked. The offline project has the path
// svc, so a uv.lock at the top of the tree is ignored and only svc/uv.lock counts. The test action
// passes --locked without any lock file in the tree.
TEST(PackagePlan, Uv) {
  const json uv = base("uv");
  const json offline = with(uv, {{"offline", true}, {"program", "/x/uv"}, {"args", {"-q"}}, {"path", "svc"}});
  const Env env = {{"UV_CACHE_DIR", "/h/temporary/L/uv-cache"},
                   {"UV_LINK_MODE", "copy"},
                   {"UV_NO_PROGRESS", "true"},
                   {"UV_PROJECT_ENVIRONMENT", "/h/temporary/L/environments/r1/web"},
                   {"UV_PYTHON_INSTALL_DIR", "/h/temporary/L/uv-python"}};
  // Offline adds one variable and no argument, so the expected map is the ordinary one plus this
  // entry.
  Env env_offline = env;
  env_offline["UV_OFFLINE"] = "true";
  check({
      {uv, "install", {"uv.lock"}, false, {"run uv sync --locked"}, env},
      {uv, "install", {}, false, {"run uv sync"}, env},
      {offline, "install", {"uv.lock"}, false, {"run /x/uv -q sync"}, env_offline},
      {offline, "install", {"svc/uv.lock"}, false, {"run /x/uv -q sync --locked"}, env_offline},
      {uv, "lock", {}, false, {"run uv lock"}, env},
      {uv, "build", {}, false, {"run uv build --out-dir /h/temporary/L/artifacts/r1/web"}, env},
      {uv, "check", {}, true, {"run uv pip check --python /h/temporary/L/environments/r1/web/bin/python"}, env},
      {offline, "test", {}, true, {"run /x/uv -q run --no-sync --locked pytest"}, env_offline},
      {uv, "clean", {}, false, {"rm /h/temporary/L/environments/r1/web"}, env},
  });
}

// build and synth give the same command. The configured project is offline, yet neither its
// arguments nor its environment show it. clean drops the version check variable.
TEST(PackagePlan, Cdk) {
  const json cdk = base("cdk");
  const json configured = with(cdk, {{"args", {"--profile", "p"}}, {"offline", true}, {"env", {{"A", "b"}}}});
  const Env env = {{"CDK_DISABLE_VERSION_CHECK", "1"}};
  // Starts with a space because it is appended to the text that describe produces.
  const std::string tail = " --no-lookups --no-notices --ci --output /h/temporary/L/artifacts/r1/web";
  check({
      {cdk, "build", {}, false, {"run cdk synth" + tail}, env},
      {cdk, "synth", {}, false, {"run cdk synth" + tail}, env},
      {configured, "list", {}, false, {"run cdk --profile p list" + tail}, {{"A", "b"}, {"CDK_DISABLE_VERSION_CHECK", "1"}}},
      {cdk, "clean", {}, false, {"rm /h/temporary/L/artifacts/r1/web"}, {}},
  });
}

// Compares the complete error text, so a change of wording in the planner has to be made here as
// well.
TEST(PackagePlan, Refusals) {
  struct Case {
    json project;
    std::string action;
    std::vector<std::string> tree;
    bool prepared;
    std::string message;
  };
  const std::string npm_message =
      "npm dependencies are not prepared for these inputs; run package install/ci, then import any reported "
      "lockfile changes";
  const std::string python_message = "Python environment is not prepared for these inputs; run package install first";
  const std::string uv_message = "uv environment is not prepared for these inputs; run package install first";
  // Rows that test the action's name or a script's name pass prepared as true, so that a missing
  // install cannot be the cause. Build with a capital is unknown, as names are case sensitive. The
  // script -x is refused although the action asked for is build. The pip project with path py
  // finds neither file, because both lie at the top of the tree and not under py.
  const std::vector<Case> cases = {
      {base("cdk"), "deploy", {}, true,
       "unknown package action: deploy; allowed: [\"build\", \"clean\", \"list\", \"synth\"]"},
      {base("cargo"), "Build", {}, true,
       "unknown package action: Build; allowed: [\"build\", \"check\", \"clean\", \"clippy\", \"format_check\", "
       "\"install\", \"test\", \"update\"]"},
      {with(base("npm"), {{"scripts", {"-x"}}}), "build", {}, true, "script name cannot start with '-'"},
      {base("npm"), "test", {}, false, npm_message},
      {base("npm"), "build", {"package-lock.json"}, false, npm_message},
      {base("uv"), "check", {}, false, uv_message},
      {base("uv"), "test", {}, false, uv_message},
      {base("pip"), "check", {}, false, python_message},
      // Prepared, but no interpreter exists at the environment's path.
      {base("pip"), "test", {}, true, python_message},
      {base("pip"), "build", {}, true, python_message},
      {base("pip"), "freeze", {}, false, python_message},
      {with(base("pip"), {{"path", "py"}}), "install", {"setup.py", "requirements.txt"}, false,
       "pip project needs requirements.txt, configured requirements, pyproject.toml, or setup.py"},
      {with(base("npm"), {{"program", ""}}), "install", {}, false, "empty package executable"},
  };
  for (const auto& c : cases) {
    auto plan = plan_package_action(project_of(c.project), c.action, ROOT, CHECKOUT, tree_of(c.tree), c.prepared);
    // Has to stop the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(plan) << c.project.dump() << " " << c.action;
    EXPECT_EQ(plan.error().to_string(), c.message);
  }
}

// pip looks at the disk: a lease root of its own per case.
class PipPlan : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return temp_.path() / "lease"; }
  // Spells out the layout the planner uses for repo r1 and project web; it must match base, or
  // make_interpreter would put the file where no plan looks.
  std::filesystem::path environment() const { return root() / "environments/r1/web"; }
  // A plain text file without execute permission is enough, because plans are only described here
  // and never run.
  void make_interpreter() {
    std::filesystem::create_directories(environment() / "bin");
    std::ofstream(environment() / "bin/python") << "#!/bin/sh\n";
  }
  Result<PackagePlan> plan(const json& project, const std::string& action, const std::vector<std::string>& tree,
                           bool prepared) {
    return plan_package_action(project_of(project), action, root(), root() / "tree", tree_of(tree), prepared);
  }
  // GoogleTest builds a new fixture for each test, so interpreters made in one test do not show up
  // in another.
  git_test::TempDir temp_;
};

// The four plans build on each other: the first needs an empty disk, and the interpreter made
// after it stays for the rest. That is why the last plan starts with a removal too.
TEST_F(PipPlan, InstallSteps) {
  const std::string env = environment().string();
  const std::string python = env + "/bin/python";
  // Nothing there: create and install.
  auto fresh = plan(base("pip"), "install", {"setup.py"}, false);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // With --copies, venv puts a real file at bin/python instead of a link.
  EXPECT_EQ(describe(*fresh), (V{"run python3 -m venv --copies " + env, "run " + python + " -m pip install -e ."}));
  EXPECT_EQ(fresh->environment_dir, environment());
  // An old environment while not prepared: removed first.
  make_interpreter();
  // Both files are present, and requirements.txt wins over pyproject.toml.
  auto stale = plan(base("pip"), "install", {"requirements.txt", "pyproject.toml"}, false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(describe(*stale), (V{"rm " + env, "run python3 -m venv --copies " + env,
                                 "run " + python + " -m pip install -r requirements.txt"}));
  // Prepared with a regular-file interpreter: install alone.
  auto ready = plan(with(base("pip"), {{"requirements", "reqs/base.txt"}}), "install", {}, true);
  ASSERT_TRUE(ready);
  EXPECT_EQ(describe(*ready), (V{"run " + python + " -m pip install -r reqs/base.txt"}));
  // The configured interpreter and its arguments create the environment only.
  auto py = plan(with(base("pip"), {{"program", "py"}, {"args", {"-3.12"}}}), "install", {"pyproject.toml"}, false);
  ASSERT_TRUE(py);
  EXPECT_EQ(describe(*py), (V{"rm " + env, "run py -3.12 -m venv --copies " + env, "run " + python + " -m pip install -e ."}));
}

TEST_F(PipPlan, InterpreterMustBeARegularFile) {
  std::filesystem::create_directories(environment() / "bin/python");  // a directory
  auto directory = plan(base("pip"), "check", {}, true);
  ASSERT_FALSE(directory);
  // The directory from the first half has to go, because create_symlink throws when the path is
  // already taken.
  std::filesystem::remove_all(environment() / "bin");
  std::filesystem::create_directories(environment() / "bin");
  std::filesystem::create_symlink("/nonexistent/python", environment() / "bin/python");
  EXPECT_FALSE(plan(base("pip"), "check", {}, true));
  // A dangling link still counts as something to remove before a fresh install.
  auto install = plan(base("pip"), "install", {"setup.py"}, false);
  ASSERT_TRUE(install);
  EXPECT_EQ(describe(*install).front(), "rm " + environment().string());
}

TEST_F(PipPlan, ActionsWhenPreparedAndEnvironment) {
  make_interpreter();
  const std::string env = environment().string();
  const std::string python = env + "/bin/python";
  // VIRTUAL_ENV and PATH collide with variables the plan sets itself, while K does not. The first
  // is replaced, the second extended and the third kept.
  const json project = with(base("pip"), {{"offline", true},
                                          {"env", {{"VIRTUAL_ENV", "mine"}, {"PATH", "/a:/b"}, {"K", "v"}}}});
  struct Case {
    std::string action;
    V steps;
  };
  const std::vector<Case> cases = {
      {"check", {"run " + python + " -m pip check"}},
      {"test", {"run " + python + " -m pytest"}},
      {"build", {"run " + python + " -m pip wheel --no-deps --wheel-dir " + (root() / "artifacts/r1/web").string() + " ."}},
      {"freeze", {"run " + python + " -m pip freeze"}},
  };
  for (const auto& c : cases) {
    auto p = plan(project, c.action, {}, true);
    ASSERT_TRUE(p) << c.action << ": " << p.error().to_string();
    EXPECT_EQ(describe(*p), c.steps);
    // The whole map is compared. PATH shows the order: the project's /a:/b becomes the
    // environment's bin directory, then /a, then /b, so the environment's programs are found
    // first.
    EXPECT_EQ(p->env, (Env{{"K", "v"},
                           {"PATH", env + "/bin:/a:/b"},
                           {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                           {"PIP_NO_INDEX", "true"},
                           {"PIP_REQUIRE_VIRTUALENV", "true"},
                           {"PYTHONNOUSERSITE", "1"},
                           {"VIRTUAL_ENV", env}}));
  }
  // Clean removes the environment and sets none of the variables.
  auto clean = plan(project, "clean", {}, false);
  ASSERT_TRUE(clean);
  EXPECT_EQ(describe(*clean), (V{"rm " + env}));
  // The project's own VIRTUAL_ENV value, mine, comes through unchanged here, and PATH is not
  // extended.
  EXPECT_EQ(clean->env, project_of(project).env);
  // Without PATH in the project, the daemon's own PATH follows the environment's directory.
  auto own = plan(base("pip"), "check", {}, true);
  ASSERT_TRUE(own);
  const char* daemon_path = std::getenv("PATH");
  // With PATH unset or empty, no colon may follow the directory, since an empty entry in a search
  // path means the current directory.
  EXPECT_EQ(own->env.at("PATH"), env + "/bin" + (daemon_path && *daemon_path ? ":" + std::string(daemon_path) : ""));
}

// An empty rest adds no colon, while empty entries already inside the rest are kept as they are. A
// directory that itself contains a colon is refused, because the list would read it as two
// entries.
TEST(PackagePlan, SearchPathJoin) {
  EXPECT_EQ(*join_search_path("/e/bin", ""), "/e/bin");
  EXPECT_EQ(*join_search_path("/e/bin", "/a:/b"), "/e/bin:/a:/b");
  EXPECT_EQ(*join_search_path("/e/bin", "/a::/b:"), "/e/bin:/a::/b:");
  auto bad = join_search_path("/h:x/e/bin", "/a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid environment path");
  // The message stays general, so the details must be attached as a cause.
  EXPECT_FALSE(bad.error().causes().empty());
}

}  // namespace
}  // namespace trelm
