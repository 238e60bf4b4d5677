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
#include "operations_fixture.hpp"
#include "operations/commit_revision.hpp"
#include "program/program_services.hpp"

namespace trelm::o2_test {

using namespace git_test;

using ops_test::git_out;

class O2Test : public ops_test::HomeTest {
 protected:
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
    open_engine(config);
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
};

}  // namespace trelm::o2_test
