// Test fixtures for the Git bridge: a scratch directory with a fresh database, the git command
// line as the oracle, and small helpers to build repositories by hand.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "git/git_error.hpp"
#include "kelb/db.hpp"

namespace trelm::git_test {

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs `command` with the shell, collecting standard output (standard error passes through).
inline CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// As run, failing the test on a non-zero exit.
inline std::string sh(const std::string& command) {
  CommandResult r = run(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

inline std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Git with a fixed identity and no user or system configuration.
inline std::string git(const std::filesystem::path& dir) {
  return "env -u GIT_DIR -u GIT_WORK_TREE GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=T "
         "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@example.com "
         "GIT_AUTHOR_DATE='1700000000 +0000' GIT_COMMITTER_DATE='1700000000 +0000' git -C " +
         quote(dir) + " -c init.defaultBranch=main -c advice.detachedHead=false ";
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "trelm-git-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<kelb::Database> make_database(const std::filesystem::path& file) {
  auto db = kelb::Database::create(file);
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  return std::make_shared<kelb::Database>(std::move(*db));
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

template <class T>
std::string failure(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().to_string();
}

}  // namespace trelm::git_test

namespace trelm::git_test {

// A small repository made by hand: a file, an executable, an empty blob, a nested directory,
// a lightweight and an annotated tag, a commit of the empty tree on branch "empty", and a
// symbolic remote HEAD pointing at a remote branch.
inline void make_hand_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string g = git(dir);
  sh(g + "init -q .");
  write_file(dir / "a.txt", "hello\n");
  write_file(dir / "empty", "");
  write_file(dir / "d/e/f.txt", "deep\n");
  write_file(dir / "run.sh", "#!/bin/sh\necho hi\n");
  std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  sh(g + "add -A && " + g + "commit -q -m first");
  sh(g + "tag light && " + g + "tag -a annotated -m 'annotated tag'");
  write_file(dir / "a.txt", "hello again\n");
  sh(g + "commit -q -am second");
  sh(g + "update-ref refs/remotes/origin/main HEAD~1");
  sh(g + "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  std::string empty_tree = sh(g + "mktree </dev/null");
  empty_tree.pop_back();
  std::string c = sh(g + "commit-tree " + empty_tree + " -m 'empty tree'");
  c.pop_back();
  sh(g + "update-ref refs/heads/empty " + c);
}

}  // namespace trelm::git_test

namespace trelm::git_test {

// The small benchmark repository, made once per test process by the generator in bench/.
inline std::filesystem::path small_bench_repo() {
  static std::filesystem::path made = [] {
    const char* src = std::getenv("TRELM_SOURCE_DIR");
    std::filesystem::path source = src ? src : TRELM_SOURCE_DIR_FALLBACK;
    std::filesystem::path target = std::filesystem::temp_directory_path() /
                                   ("trelm-bench-small-" + std::to_string(getpid()));
    CommandResult r = run(quote(source / "bench/make-bench-repo") + " " + quote(target) +
                          " --files 400 --commits 120 --seed 7 >/dev/null");
    EXPECT_EQ(r.status, 0);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("trelm-bench-small-" + std::to_string(getpid())),
                                  ec);
    });
    return target;
  }();
  return made;
}

}  // namespace trelm::git_test
