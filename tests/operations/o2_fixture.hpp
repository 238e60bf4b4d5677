// A home with the program's services over a small Git repository registered as "r1", with
// helpers to edit workspaces directly through the revision commit, for the tests of status,
// diff, merge, commit into Git and storage accounting.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git_fixture.hpp"
#include "operations/commit_revision.hpp"
#include "program/program_services.hpp"

namespace trelm::o2_test {

using namespace git_test;

inline std::string git_out(const std::filesystem::path& dir, const std::string& args) {
  std::string out = sh(git(dir) + args);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class O2Test : public ::testing::Test {
 protected:
  void SetUp() override {}

  // A repository whose one commit holds `files` (path -> content; "x:" before a path marks it
  // executable), registered as "r1" in a fresh home.
  void open_home(const std::map<std::string, std::string>& files, const Config& config = Config{}) {
    repo_ = temp_.path() / "repo";
    std::filesystem::create_directories(repo_);
    const std::string g = git(repo_);
    sh(g + "init -q . && " + g + "config user.name Tester && " + g + "config user.email tester@example.com");
    for (const auto& [spec, content] : files) {
      const bool exec = spec.starts_with("x:");
      const std::string path = exec ? spec.substr(2) : spec;
      write_file(repo_ / path, content);
      if (exec) std::filesystem::permissions(repo_ / path, std::filesystem::perms::owner_exec,
                                             std::filesystem::perm_options::add);
    }
    sh(g + "add -A && " + g + "commit -q -m first");
    auto opened = Engine::open(temp_.path() / "home", config, make_program_services());
    ASSERT_TRUE(opened) << opened.error().to_string();
    engine_ = *opened;
    auto registered = call("repo_register", {{"repo", "r1"}, {"path", repo_.string()}});
    ASSERT_TRUE(registered) << registered.error().to_string();
  }

  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments) {
    return engine_->call(operation, arguments);
  }
  nlohmann::json ok(std::string_view operation, const nlohmann::json& arguments) {
    auto r = call(operation, arguments);
    EXPECT_TRUE(r) << operation << ": " << r.error().to_string();
    return r ? *r : nlohmann::json();
  }
  std::string error(std::string_view operation, const nlohmann::json& arguments) {
    auto r = call(operation, arguments);
    EXPECT_FALSE(r) << operation << " succeeded: " << (r ? r->dump() : "");
    return r ? std::string() : r.error().to_string();
  }
  std::string create(const std::string& name) {
    return ok("workspace_create", {{"repo", "r1"}, {"workspace", name}})["head"];
  }
  Workspace load(const std::string& name) {
    auto w = engine_->load_workspace(name);
    EXPECT_TRUE(w) << w.error().to_string();
    return w ? *w : Workspace{};
  }
  // Commits the edits (path -> content, or nothing to delete) to workspace `name`; the new head.
  std::string edit(const std::string& name, const std::map<std::string, std::optional<std::string>>& edits,
                   const std::string& mode = "100644") {
    Workspace w = load(name);
    ChangeMap changes;
    BlobMap blobs;
    for (const auto& [path, content] : edits) {
      if (!content) {
        changes[path] = std::nullopt;
        continue;
      }
      auto blob = engine_->make_blob_entry(*content, mode);
      EXPECT_TRUE(blob) << blob.error().to_string();
      if (!blob) continue;
      changes[path] = blob->entry;
      blobs[blob->entry.oid] = blob->compressed;
    }
    auto updated = commit_revision(*engine_, w, w.head, changes, blobs, "edit", false);
    EXPECT_TRUE(updated) << updated.error().to_string();
    return updated ? updated->head : std::string();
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

}  // namespace trelm::o2_test
