// Package projects: validation rules and their messages, allowed actions, input collection, the
// fingerprint byte layout (checked against b3sum over bytes laid out by hand) and directories.
#include "packages/projects.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "package_test_support.hpp"
#include "tests/support/run_command.hpp"

namespace trelm {
namespace {

using package_test::project_of;
using package_test::tree_of;
using nlohmann::json;

// Runs package project code over hand-written cases and compares whole results, so that a changed
// order, an extra entry or a reworded message fails. Each project starts as the small valid JSON
// object built here, gets members added or replaced, and is read by project_of before the function
// under test sees it. Input collection also needs a tree, which tree_of builds from bare paths.
// The tests share no state. The byte layout test also needs a shell and writes a temporary file.
json base(const char* manager = "npm") { return {{"repo", "r1"}, {"name", "web"}, {"manager", manager}}; }

TEST(ProjectValidate, RulesInOrderWithTheirMessages) {
  struct Case {
    json change;
    // Each change is laid over a valid project, so the expected message can come only from the
    // members named in that row.
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {json::object(), ""},
      {{{"repo", "bad/id"}}, "invalid identifier"},
      {{{"name", ".."}}, "invalid identifier"},
      {{{"path", "../x"}}, "unsafe path component"},
      {{{"path", "/abs"}}, "path must be a relative, forward-slash path"},
      {{{"path", "a\x01"}}, "control characters in path"},
      {{{"path", "tools/app"}}, ""},
      {{{"requirements", ""}}, "path must be a relative, forward-slash path"},
      {{{"requirements", "reqs/base.txt"}}, ""},
      {{{"inputs", {"ok.txt", "x/.git/y"}}}, "unsafe path component"},
      {{{"scripts", {"-x"}}}, "script name cannot start with '-'"},
      {{{"scripts", {"a b"}}}, "invalid identifier"},
      {{{"scripts", json::array()}}, ""},
      {{{"program", ""}}, "empty package executable"},
      {{{"program", "/opt/x/bin/npm"}}, ""},
      // The first failing rule wins: repo before program, path before scripts.
      {{{"repo", ""}, {"program", ""}}, "invalid identifier"},
      {{{"path", "a//b"}, {"scripts", {"-x"}}}, "unsafe path component"},
  };
  for (const auto& c : cases) {
    json value = base();
    // Replaces a member or adds one: {"path": "../x"} keeps repo, name and manager as they were
    // and adds a path.
    for (const auto& [key, member] : c.change.items()) value[key] = member;
    // Reading has to succeed even for bad values such as the name "..", because refusing them is
    // the job of validate_project.
    const Project project = project_of(value);
    const auto status = validate_project(project);
    if (c.message.empty()) {
      EXPECT_TRUE(status) << value.dump() << ": " << status.error().to_string();
    } else {
      // Fatal, because a status that succeeded has no error to compare on the next line.
      ASSERT_FALSE(status) << value.dump();
      EXPECT_EQ(status.error().to_string(), c.message) << value.dump();
    }
  }
}

TEST(ProjectActions, PerManagerSortedAndUnique) {
  using V = std::vector<std::string>;
  // Without a scripts member npm offers build, lint and test beside its own ci, clean, install and
  // update.
  EXPECT_EQ(allowed_package_actions(project_of(base("npm"))), (V{"build", "ci", "clean", "install", "lint", "test", "update"}));
  json npm = base("npm");
  // The library reads two plain strings in braces as an array; it makes an object only when every
  // element is itself a pair starting with a string. The given scripts replace the default ones,
  // so build and lint disappear, and install, both a script and an action, is listed once.
  npm["scripts"] = {"test", "install"};
  EXPECT_EQ(allowed_package_actions(project_of(npm)), (V{"ci", "clean", "install", "test", "update"}));
  EXPECT_EQ(allowed_package_actions(project_of(base("cargo"))),
            (V{"build", "check", "clean", "clippy", "format_check", "install", "test", "update"}));
  EXPECT_EQ(allowed_package_actions(project_of(base("pip"))), (V{"build", "check", "clean", "freeze", "install", "test"}));
  EXPECT_EQ(allowed_package_actions(project_of(base("uv"))), (V{"build", "check", "clean", "install", "lock", "test"}));
  // Scripts belong to npm alone.
  json cdk = base("cdk");
  cdk["scripts"] = {"deploy"};
  EXPECT_EQ(allowed_package_actions(project_of(cdk)), (V{"build", "clean", "list", "synth"}));
}

TEST(ProjectInputs, CollectedPerManager) {
  using V = std::vector<std::string>;
  struct Case {
    // Expected lists hold fixed names even when the tree lacks them, plus matching files found in
    // the tree, sorted by full path.
    json project;
    std::vector<std::string> tree;
    V expected;
  };
  json cargo = base("cargo");
  cargo["path"] = "tools/app";
  // Lock files and manifests are found at any depth outside node_modules and .venv, while a nested
  // .npmrc is left out.
  json npm = base("npm");
  // A requirements or constraints name may carry a suffix such as -dev and end in .txt or .in;
  // requirements.md and notrequirements.txt do not match.
  json pip = base("pip");
  json pip_configured = base("pip");
  pip_configured["path"] = "py";
  pip_configured["requirements"] = "reqs/base.txt";
  pip_configured["inputs"] = {"extra.cfg"};
  json uv = base("uv");
  uv["path"] = "svc";
  // A nested cdk.json is collected, but a nested package-lock.json is not; only the root one is
  // listed.
  json cdk = base("cdk");
  const std::vector<Case> cases = {
      {cargo,
       {"Cargo.toml", "tools/app/Cargo.toml", "tools/app/crates/x/Cargo.toml", "tools/app/src/main.rs",
        "tools/apple/Cargo.toml", "tools/app/node_modules/Cargo.toml"},
       {"Cargo.lock", "tools/app/.cargo/config.toml", "tools/app/Cargo.lock", "tools/app/Cargo.toml",
        "tools/app/crates/x/Cargo.toml"}},
      {npm,
       {"node_modules/x/package.json", "web/package.json", "web/package-lock.json", "a/.venv/package.json",
        "a/.npmrc", "x/npm-shrinkwrap.json"},
       {".npmrc", "npm-shrinkwrap.json", "package-lock.json", "package.json", "web/package-lock.json",
        "web/package.json", "x/npm-shrinkwrap.json"}},
      {pip,
       {"requirements-dev.txt", "constraints.in", "requirements.md", "sub/requirements.txt", "notrequirements.txt"},
       {"constraints.in", "pyproject.toml", "requirements-dev.txt", "requirements.txt", "setup.cfg", "setup.py",
        "sub/requirements.txt"}},
      {pip_configured,
       {"requirements.txt", "py/reqs/base.txt"},
       {"py/extra.cfg", "py/pyproject.toml", "py/reqs/base.txt", "py/requirements.txt", "py/setup.cfg", "py/setup.py"}},
      {uv,
       {"svc/pkg/pyproject.toml", "svc/.venv/lib/pyproject.toml", "pyproject.toml", "svc/uv.toml"},
       {"svc/.python-version", "svc/pkg/pyproject.toml", "svc/pyproject.toml", "svc/uv.lock", "svc/uv.toml"}},
      {cdk,
       {"lib/cdk.json", "lib/package-lock.json"},
       {"cdk.context.json", "cdk.json", "lib/cdk.json", "package-lock.json", "package.json", "pyproject.toml",
        "uv.lock"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_package_inputs(project_of(c.project), tree_of(c.tree)), c.expected) << c.project.dump();
  }
}

TEST(ProjectInputs, RequirementsPath) {
  json pip = base("pip");
  pip["path"] = "py";
  const Project plain = project_of(pip);
  // The file is looked up below the project path, yet the answer is relative to it:
  // py/requirements.txt is returned as requirements.txt.
  EXPECT_EQ(pip_requirements_path(std::nullopt, tree_of({"py/requirements.txt"}), plain), "requirements.txt");
  EXPECT_EQ(pip_requirements_path(std::nullopt, tree_of({"requirements.txt"}), plain), std::nullopt);
  // A configured path is returned as it stands, even when the tree does not hold it.
  EXPECT_EQ(pip_requirements_path(std::string("reqs/base.txt"), tree_of({}), plain), "reqs/base.txt");
  EXPECT_EQ(project_input_path(plain, "a.txt"), "py/a.txt");
  EXPECT_EQ(project_input_path(project_of(base("pip")), "a.txt"), "a.txt");
}

// Eight bytes, lowest first, whatever the byte order of the host: 17 becomes 0x11 followed by
// seven zero bytes.
std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// The hashed bytes are the project's JSON, then for each input the path length, the path and a
// presence byte; a present input adds its content length and content.
TEST(ProjectFingerprint, ByteLayoutMatchesB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum is not installed";
  json value = base("npm");
  // A pair inside braces makes an object here, {"A": "1"}, not an array.
  value["env"] = {{"A", "1"}};
  const Project project = project_of(value);
  PackageInputMap inputs;
  // Inserted out of path order on purpose: the layout below has empty first, and package-lock.json
  // before package.json because '-' sorts before '.'.
  inputs["package.json"] = std::string("{\"x\":1}\n");
  inputs["package-lock.json"] = std::nullopt;
  inputs["empty"] = std::string();
  // The expected bytes, laid out by hand in path order.
  std::string json_text;
  project.write_json(json_text);
  std::string bytes = json_text;
  bytes += le64(5) + "empty" + std::string(1, '\x01') + le64(0);
  // An absent input ends after its zero byte, with no length. The byte is built with a count
  // because a "\0" literal would append nothing.
  bytes += le64(17) + "package-lock.json" + std::string(1, '\0');
  bytes += le64(12) + "package.json" + std::string(1, '\x01') + le64(8) + "{\"x\":1}\n";
  // The process id keeps test processes running at the same time from sharing the file.
  const auto file = std::filesystem::temp_directory_path() / ("trelm-fp-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  // Keeps the 64 hex digits and drops the line end that follows them.
  const std::string oracle = test_support::run("b3sum --no-names " + file.string()).substr(0, 64);
  std::filesystem::remove(file);
  auto fingerprint = package_inputs_fingerprint(project, inputs);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, oracle);
  EXPECT_EQ(fingerprint->size(), 64u);
}

// Joined without lengths, setup.py with "a" and setup.p with "ya" would both read setup.pya, so
// that pair checks the length prefix.
TEST(ProjectFingerprint, EveryChangeChangesIt) {
  const Project project = project_of(base("pip"));
  json offline = base("pip");
  offline["offline"] = true;
  const PackageInputMap one = {{"setup.py", std::string("a")}};
  const auto reference = *package_inputs_fingerprint(project, one);
  EXPECT_NE(*package_inputs_fingerprint(project_of(offline), one), reference);
  EXPECT_NE(*package_inputs_fingerprint(project, {{"setup.py", std::string("b")}}), reference);
  EXPECT_NE(*package_inputs_fingerprint(project, {{"setup.py", std::nullopt}}), reference);
  EXPECT_NE(*package_inputs_fingerprint(project, {{"setup.py", std::string()}}), reference);
  // Absent and empty differ, and the path's length keeps path and content apart.
  EXPECT_NE(*package_inputs_fingerprint(project, {{"setup.p", std::string("ya")}}), reference);
  // Hashing the same input twice must agree, otherwise the inequalities above would prove nothing.
  EXPECT_EQ(*package_inputs_fingerprint(project, one), reference);
}

TEST(ProjectDirectories, BesideTheCheckout) {
  const Project project = project_of(base("uv"));
  const std::filesystem::path root = "/h/temporary/L";
  // Project directories end in the repo and then the name, so equal names in two repositories stay
  // apart. The uv cache and Python directories take only the root and are shared by the projects
  // under it.
  EXPECT_EQ(package_environment_dir(root, project), "/h/temporary/L/environments/r1/web");
  EXPECT_EQ(package_artifacts_dir(root, project), "/h/temporary/L/artifacts/r1/web");
  EXPECT_EQ(cargo_target_dir(root, project), "/h/temporary/L/targets/r1/web");
  EXPECT_EQ(uv_cache_dir(root), "/h/temporary/L/uv-cache");
  EXPECT_EQ(uv_python_dir(root), "/h/temporary/L/uv-python");
  EXPECT_EQ(environment_interpreter(package_environment_dir(root, project)),
            "/h/temporary/L/environments/r1/web/bin/python");
}

}  // namespace
}  // namespace trelm
