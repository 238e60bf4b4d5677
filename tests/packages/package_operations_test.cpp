// task_set, task_list, package_configure and package_list through the engine's call entry, and
// the package-run hooks (setup, read-back, result) over a real workspace tree and a checkout laid
// out by hand.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "operations_fixture.hpp"
#include "packages/package_runs.hpp"
#include "packages/projects.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ops_test::OperationsTest;

// Tasks are stored per repository and name. The whole way from writing to listing is covered, with
// one task giving every member and one giving only the required ones.
TEST_F(OperationsTest, TaskSetAndList) {
  EXPECT_EQ(ok("task_list", {{"repo", "r1"}}), json::array());
  EXPECT_EQ(ok("task_set", {{"repo", "r1"}, {"name", "b"}, {"program", "make"}}), json({{"saved", true}}));
  // Gives every optional member, so the listing can be compared as a whole and a member lost on
  // the way would show.
  ok("task_set", {{"repo", "r1"}, {"name", "a"}, {"program", "sh"}, {"args", {"-c", "true"}}, {"cwd", "d"},
                  {"timeout_seconds", 0}, {"env", {{"K", "V"}}}});
  // Storing a name again replaces the task.
  ok("task_set", {{"repo", "r1"}, {"name", "b"}, {"program", "ninja"}});
  const json listed = ok("task_list", {{"repo", "r1"}});
  ASSERT_EQ(listed.size(), 2u);
  // Task a was stored after b but is listed first, so the order follows the name and not the time
  // of storing.
  EXPECT_EQ(listed[0], json({{"repo", "r1"}, {"name", "a"}, {"program", "sh"}, {"args", {"-c", "true"}},
                             {"cwd", "d"}, {"timeout_seconds", 0}, {"env", {{"K", "V"}}}}));
  EXPECT_EQ(listed[1]["program"], "ninja");
  // A timeout that was not given is listed as null. It stays distinct from the explicit 0 of task
  // a, so the two must not be merged.
  EXPECT_EQ(listed[1]["timeout_seconds"], nullptr);
}

TEST_F(OperationsTest, TaskSetRefusals) {
  const json base = {{"repo", "r1"}, {"name", "t"}, {"program", "make"}};
  struct Case {
    json change;
    std::string message;
  };
  // Each case replaces one member of a valid request, so the message can only come from that
  // member.
  const std::vector<Case> cases = {
      {{{"program", ""}}, "empty task executable"},
      {{{"cwd", "../x"}}, "unsafe path component"},
      {{{"cwd", "/abs"}}, "path must be a relative, forward-slash path"},
      {{{"name", "a b"}}, "invalid identifier"},
      {{{"repo", "nope"}}, "not found: r/nope"},
      {{{"repo", "bad/id"}}, "invalid identifier"},
  };
  for (const auto& c : cases) {
    // Works on a copy, so the change of one case does not leak into the next.
    json args = base;
    for (const auto& [key, value] : c.change.items()) args[key] = value;
    EXPECT_EQ(error("task_set", args), c.message) << args.dump();
  }
  // The record reader's own message for a missing member.
  EXPECT_NE(error("task_set", {{"repo", "r1"}, {"name", "t"}}).find("program"), std::string::npos);
  EXPECT_EQ(error("task_list", json::object()), "missing string argument: repo");
  EXPECT_EQ(error("task_list", {{"repo", "nope"}}), "not found: r/nope");
  // One check at the end covers all the refusals above: none of them stored a task.
  EXPECT_EQ(count("task/"), 0u);
}

TEST_F(OperationsTest, PackageConfigureAndList) {
  EXPECT_EQ(ok("package_list", {{"repo", "r1"}}), json({{"projects", json::array()}}));
  const json answer = ok("package_configure", {{"repo", "r1"}, {"name", "web"}, {"manager", "npm"},
                                               {"scripts", {"test", "install"}}});
  // The actions are sorted and free of duplicates: install is listed once although it was also
  // given as a script.
  EXPECT_EQ(answer, json({{"actions", {"ci", "clean", "install", "test", "update"}}, {"project", "web"}}));
  ok("package_configure", {{"repo", "r1"}, {"name", "app"}, {"manager", "cargo"}, {"path", "tools/app"}});
  const json listed = ok("package_list", {{"repo", "r1"}});
  ASSERT_EQ(listed["projects"].size(), 2u);
  EXPECT_EQ(listed["projects"][0]["project"]["name"], "app");
  EXPECT_EQ(listed["projects"][0]["project"]["path"], "tools/app");
  // No scripts were given for app, so these are the defaults. They are stored for a cargo project
  // too, although lint is not among its actions below.
  EXPECT_EQ(listed["projects"][0]["project"]["scripts"], json({"build", "test", "lint"}));
  EXPECT_EQ(listed["projects"][0]["actions"],
            json({"build", "check", "clean", "clippy", "format_check", "install", "test", "update"}));
  EXPECT_EQ(listed["projects"][1]["project"]["name"], "web");
  // Only four members were given for web, yet eleven are listed: the stored form writes out the
  // defaults as well.
  EXPECT_EQ(listed["projects"][1]["project"].size(), 11u);
}

TEST_F(OperationsTest, PackageConfigureRefusals) {
  const json base = {{"repo", "r1"}, {"name", "p"}, {"manager", "pip"}};
  struct Case {
    json change;
    std::string message;
  };
  // As with tasks, each case spoils one member of a valid pip project. A script name with a
  // leading dash is refused, as a command line would take it for an option.
  const std::vector<Case> cases = {
      {{{"program", ""}}, "empty package executable"},
      {{{"scripts", {"-x"}}}, "script name cannot start with '-'"},
      {{{"path", "../x"}}, "unsafe path component"},
      {{{"repo", "nope"}}, "not found: r/nope"},
      {{{"name", ""}}, "invalid identifier"},
  };
  for (const auto& c : cases) {
    json args = base;
    for (const auto& [key, value] : c.change.items()) args[key] = value;
    EXPECT_EQ(error("package_configure", args), c.message) << args.dump();
  }
  EXPECT_NE(error("package_configure", {{"repo", "r1"}, {"name", "p"}}).find("manager"), std::string::npos);
  EXPECT_EQ(error("package_list", json::object()), "missing string argument: repo");
  // No project record may remain after any of the refusals.
  EXPECT_EQ(count("project/"), 0u);
}

// The hooks of a package run over the workspace of the small repository (a.txt, b.txt, d/e.txt,
// run.sh), with a pip project whose requirements file is b.txt.
class PackageHooks : public OperationsTest {
 protected:
  // Order matters: the base fixture sets up the engine first, then the workspace is created, and
  // only then can its tree be read.
  void SetUp() override {
    OperationsTest::SetUp();
    create("w");
    auto workspace = engine_->load_workspace("w");
    ASSERT_TRUE(workspace);
    auto tree = engine_->workspace_tree(*workspace);
    ASSERT_TRUE(tree);
    tree_ = tree->tree;
    // a.txt is a declared extra input and b.txt takes the place of the usual requirements file, so
    // both must be watched along with the files pip projects have by convention.
    project_ = *Project::from_json_value({{"repo", "r1"}, {"name", "py"}, {"manager", "pip"},
                                          {"requirements", "b.txt"}, {"inputs", {"a.txt"}}});
    root_ = engine_->home / "temporary" / "L1";
    checkout_ = root_ / "tree";
    // Only the two inputs are written to the checkout. The content has to match the workspace's
    // files, or the tests that expect no change would fail.
    fs::create_directories(checkout_);
    std::ofstream(checkout_ / "a.txt") << "two\n";
    std::ofstream(checkout_ / "b.txt") << "bee\n";
  }
  // Passes the fixture's tree and paths, so tests differ only in the action and in what they did
  // to the checkout or the stored state before.
  Result<PackageRunSetup> setup(const std::string& action) {
    return package_action_setup(*engine_, project_, action, "L1", root_, checkout_, tree_);
  }
  // A missing record and a failed read both come out as no value, so a test for nullopt does not
  // tell them apart.
  std::optional<std::string> state() {
    auto value = load_record<std::string>(*engine_->database, package_state_key("L1", project_));
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }

  VirtualTree tree_;
  Project project_;
  fs::path root_, checkout_;
};

TEST_F(PackageHooks, InputsFromTheWorkspace) {
  auto s = setup("install");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->state_key, "package-state/L1/r1/py");
  // Files that could affect an install are listed even when absent, with no value. That is what
  // lets a later read-back notice that one of them was created.
  PackageInputMap expected = {{"a.txt", "two\n"},          {"b.txt", "bee\n"},    {"pyproject.toml", std::nullopt},
                              {"requirements.txt", std::nullopt}, {"setup.cfg", std::nullopt}, {"setup.py", std::nullopt}};
  EXPECT_EQ(s->before, expected);
  EXPECT_TRUE(s->plan.prepares_environment);
}

TEST_F(PackageHooks, StateRecordedOnlyAfterSuccessfulPreparing) {
  // Install that succeeds records the fingerprint of the inputs as the copy holds them.
  auto s = setup("install");
  ASSERT_TRUE(s);
  // Stands in for an install that rewrites its own requirements file while it runs.
  std::ofstream(checkout_ / "b.txt") << "rewritten\n";
  // The last argument is the size limit for one input, here 1048576 bytes, far above what these
  // files need.
  auto back = read_back_package_inputs(checkout_, s->before, 1 << 20);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->input_changes, std::vector<std::string>{"b.txt"});
  auto package = package_run_result(*engine_, project_, "install", *s, *back, true);
  ASSERT_TRUE(package);
  // The fingerprint must be that of the inputs after the run. With the one from before, the state
  // would claim the environment fits a b.txt that the run has already replaced.
  EXPECT_EQ(state(), *package_inputs_fingerprint(project_, back->after));
  EXPECT_NE(state(), *package_inputs_fingerprint(project_, s->before));
  EXPECT_EQ((*package)["input_changes"], json({"b.txt"}));
  EXPECT_EQ((*package)["manager"], "pip");
  // Environment and artifacts lie beside the checkout under the same root and are separated by
  // repository and project, so they are not part of the tree.
  EXPECT_EQ((*package)["environment"], (root_ / "environments/r1/py").string());
  EXPECT_EQ((*package)["artifacts"], (root_ / "artifacts/r1/py").string());
  EXPECT_EQ((*package)["action"], "install");
  EXPECT_EQ((*package)["project"], "py");
  EXPECT_EQ((*package)["import_instruction"], std::string(IMPORT_INSTRUCTION));

  // A failed install removed the state in setup and records none.
  auto failed = setup("install");
  ASSERT_TRUE(failed);
  EXPECT_EQ(state(), std::nullopt);
  // Setup has already removed the old state, so a failed run needs no clean-up: it simply records
  // nothing and the project counts as not prepared.
  ASSERT_TRUE(package_run_result(*engine_, project_, "install", *failed, *back, false));
  EXPECT_EQ(state(), std::nullopt);
}

TEST_F(PackageHooks, PreparedOnlyWhileTheWorkspaceMatches) {
  // An install that leaves the inputs as they were records the workspace's own fingerprint.
  auto s = setup("install");
  ASSERT_TRUE(s);
  auto back = read_back_package_inputs(checkout_, s->before, 1 << 20);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->input_changes.empty());
  ASSERT_TRUE(package_run_result(*engine_, project_, "install", *s, *back, true));
  // Makes sure a state exists, so that the refusal below is due to the missing interpreter.
  ASSERT_TRUE(state());
  // Prepared now, but without an interpreter the Python actions are still refused.
  auto check = setup("check");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().to_string(), "Python environment is not prepared for these inputs; run package install first");
  fs::create_directories(root_ / "environments/r1/py/bin");
  // An empty file is enough, so setup looks only for its presence and does not run it.
  std::ofstream(root_ / "environments/r1/py/bin/python") << "";
  auto ready = setup("check");
  ASSERT_TRUE(ready) << ready.error().to_string();
  // Build (no flag) leaves the state; clean removes it.
  ASSERT_TRUE(setup("build"));
  EXPECT_TRUE(state());
  ASSERT_TRUE(setup("clean"));
  EXPECT_EQ(state(), std::nullopt);
  // A state of other inputs is not prepared.
  ASSERT_TRUE(store_record(*engine_->database, package_state_key("L1", project_), std::string("0")));
  // A record is present but holds another value than the fingerprint of these inputs, so its mere
  // existence must not count as prepared.
  EXPECT_FALSE(setup("check"));
}

TEST_F(PackageHooks, ReadBackCases) {
  // Captures the inputs before the checkout is touched; each read-back below is compared with this
  // same picture.
  auto s = setup("install");
  ASSERT_TRUE(s);
  // Deleted and created inputs are changes.
  fs::remove(checkout_ / "a.txt");
  std::ofstream(checkout_ / "setup.py") << "x";
  auto back = read_back_package_inputs(checkout_, s->before, 1 << 20);
  ASSERT_TRUE(back);
  // Both directions count: a.txt had content and is gone, setup.py was absent and now exists.
  // b.txt is unchanged and is not listed.
  EXPECT_EQ(back->input_changes, (std::vector<std::string>{"a.txt", "setup.py"}));
  // A deleted input keeps its key in the map, without a value, so its absence is part of the
  // result.
  EXPECT_EQ(back->after.at("a.txt"), std::nullopt);
  // An input that became a directory, or grew past the limit, fails the run.
  fs::create_directories(checkout_ / "a.txt");
  auto directory = read_back_package_inputs(checkout_, s->before, 1 << 20);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(), "package input became a directory: a.txt");
  // The directory has to go first, or the next read-back would stop at it and not reach the size
  // check.
  fs::remove(checkout_ / "a.txt");
  // b.txt holds four bytes, one more than the limit of 3, while a.txt is absent and setup.py has a
  // single byte. So b.txt is the one input that can fail.
  auto big = read_back_package_inputs(checkout_, s->before, 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "package input exceeds max_file_bytes: b.txt");
  // A link in place of an input is refused.
  fs::create_symlink("/etc/hostname", checkout_ / "a.txt");
  auto link = read_back_package_inputs(checkout_, s->before, 1 << 20);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().to_string().find("symlink in physical path"), std::string::npos);
}

TEST_F(PackageHooks, PlannerRefusalLeavesTheState) {
  // Stores a state by hand, since setup for an install would remove it and this test needs one
  // that a refused action could lose.
  ASSERT_TRUE(store_record(*engine_->database, package_state_key("L1", project_), std::string("f")));
  auto unknown = setup("deploy");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(),
            "unknown package action: deploy; allowed: [\"build\", \"check\", \"clean\", \"freeze\", \"install\", \"test\"]");
  // An unknown action must be refused before setup deletes anything, or a mistyped name would cost
  // the user a prepared environment.
  EXPECT_EQ(state(), "f");
}

}  // namespace
}  // namespace trelm
