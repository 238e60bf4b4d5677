// A home with the program's services over a small Git repository made with the git command line
// and registered as "r1", for tests of the dispatcher and the operations.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git_fixture.hpp"
#include "program/program_services.hpp"

namespace trelm::ops_test {

using namespace git_test;

// Two commits on main: the first with a.txt, d/e.txt and run.sh (tagged "v1"), the second
// changing a.txt and adding b.txt.
inline void make_small_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string g = git(dir);
  sh(g + "init -q .");
  write_file(dir / "a.txt", "one\n");
  write_file(dir / "d/e.txt", "deep\n");
  write_file(dir / "run.sh", "#!/bin/sh\n");
  sh(g + "add -A && " + g + "commit -q -m first && " + g + "tag v1");
  write_file(dir / "a.txt", "two\n");
  write_file(dir / "b.txt", "bee\n");
  sh(g + "add -A && " + g + "commit -q -m second");
}

inline std::string git_out(const std::filesystem::path& dir, const std::string& args) {
  std::string out = sh(git(dir) + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A fresh home with the program's services, over the repository at `repo_` registered as "r1",
// and the call helpers every operations test uses.
class HomeTest : public ::testing::Test {
 protected:
  void open_engine(const Config& config) {
    auto opened = Engine::open(temp_.path() / "home", config, make_program_services());
    ASSERT_TRUE(opened) << opened.error().to_string();
    engine_ = *opened;
    auto registered = call("repo_register", {{"repo", "r1"}, {"path", repo_.string()}});
    ASSERT_TRUE(registered) << registered.error().to_string();
  }

  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments) {
    return engine_->call(operation, arguments);
  }

  // The result of a call that must succeed.
  nlohmann::json ok(std::string_view operation, const nlohmann::json& arguments) {
    auto r = call(operation, arguments);
    EXPECT_TRUE(r) << operation << ": " << r.error().to_string();
    return r ? *r : nlohmann::json();
  }

  // The error text of a call that must fail.
  std::string error(std::string_view operation, const nlohmann::json& arguments) {
    auto r = call(operation, arguments);
    EXPECT_FALSE(r) << operation << " succeeded: " << (r ? r->dump() : "");
    return r ? std::string() : r.error().to_string();
  }

  std::size_t count(std::string_view prefix) {
    auto records = list_records(*engine_->database, prefix);
    EXPECT_TRUE(records);
    return records ? records->size() : 0;
  }

  TempDir temp_;
  std::filesystem::path repo_;
  std::shared_ptr<Engine> engine_;
};

class OperationsTest : public HomeTest {
 protected:
  void SetUp() override { open_home(Config{}); }

  void open_home(const Config& config) {
    repo_ = temp_.path() / "repo";
    make_small_repo(repo_);
    open_engine(config);
  }

  std::string create(const std::string& name, const std::string& reference = "HEAD") {
    return ok("workspace_create", {{"repo", "r1"}, {"workspace", name}, {"reference", reference}})["head"];
  }
};

}  // namespace trelm::ops_test
