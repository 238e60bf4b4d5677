// Test fixture of the file operations: a Git repository built by hand, registered in an engine
// over a fresh home directory, with one workspace "w" at its HEAD; every call goes through
// `Engine::call` as an agent's would. Git and the usual command-line tools are the oracles.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "program/program_services.hpp"

namespace trelm::file_test {

using nlohmann::json;

inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string sh(const std::string& command) {
  int status = -1;
  std::string out = run(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

inline std::string git(const std::filesystem::path& dir) {
  return "env -u GIT_DIR -u GIT_WORK_TREE GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=T "
         "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@example.com "
         "GIT_AUTHOR_DATE='1700000000 +0000' GIT_COMMITTER_DATE='1700000000 +0000' git -C " +
         quote(dir) + " -c init.defaultBranch=main -c advice.detachedHead=false -c core.autocrlf=false ";
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class FileTempDir {
 public:
  FileTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "trelm-files-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path_ = templ;
  }
  ~FileTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
std::string message_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// `repo` is filled by `make` (a function of the repository's directory) before registration.
struct FileFixture {
  FileTempDir dir;
  std::filesystem::path repo;
  std::shared_ptr<Engine> engine;

  template <class Make>
  explicit FileFixture(Make make, Config config = {}) {
    repo = dir.path() / "repo";
    std::filesystem::create_directories(repo);
    sh(git(repo) + "init -q .");
    make(repo);
    // Keeps index entries without a file (gitlinks made by hand) that "add -A" would drop.
    sh(git(repo) + "add --ignore-removal . && " + git(repo) + "commit -q -m base");
    std::filesystem::create_directories(dir.path() / "home");
    auto opened = Engine::open(dir.path() / "home", config, make_program_services());
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    engine = *opened;
    EXPECT_EQ(message_of(call("repo_register", {{"repo", "r"}, {"path", repo.string()}})), "ok");
    EXPECT_EQ(message_of(call("workspace_create", {{"repo", "r"}, {"workspace", "w"}})), "ok");
  }

  Result<json> call(std::string_view name, const json& arguments) { return engine->call(name, arguments); }

  json ok(std::string_view name, const json& arguments) {
    auto r = call(name, arguments);
    EXPECT_TRUE(r) << name << " " << arguments.dump() << ": " << message_of(r);
    return r ? *r : json();
  }

  std::string head() {
    auto w = engine->load_workspace("w");
    EXPECT_TRUE(w);
    return w ? w->head : std::string();
  }

  // Workspace "w" as a search walk reads it: its record, its repository and its tree, all present
  // or none (a failure is the test's).
  struct Loaded {
    Workspace workspace;
    std::shared_ptr<const Repository> repository;
    WorkspaceTree tree;
  };
  std::optional<Loaded> load_parts() {
    Result<Workspace> workspace = engine->load_workspace("w");
    EXPECT_TRUE(workspace);
    if (!workspace) return std::nullopt;
    Result<std::shared_ptr<const Repository>> repository = engine->load_shared_repository(workspace->repo);
    EXPECT_TRUE(repository);
    if (!repository) return std::nullopt;
    Result<WorkspaceTree> tree = engine->workspace_tree(*workspace);
    EXPECT_TRUE(tree);
    if (!tree) return std::nullopt;
    return Loaded{std::move(*workspace), std::move(*repository), std::move(*tree)};
  }

  std::size_t record_count() {
    auto all = list_records(*engine->database, "");
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
};

}  // namespace trelm::file_test

namespace trelm::file_test {
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace trelm::file_test
