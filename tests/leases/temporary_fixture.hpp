// A home over the small repository "r1" with one workspace "w" that carries edits (a.txt changed,
// run.sh made executable with new bytes, new.txt added, b.txt deleted), for tests of temporary
// copies. The configuration can be set per test before the home opens.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "leases/leases.hpp"
#include "operations_fixture.hpp"

namespace trelm::temporary_test {

using namespace ops_test;
using json = nlohmann::json;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What Git sees in a copy: the index with modes and ids, HEAD, the references, the staged and
// unstaged changes and the untracked files.
inline std::map<std::string, std::string> git_state_of(const std::filesystem::path& tree) {
  return {{"index", git_out(tree, "ls-files -s")},
          {"head", git_out(tree, "rev-parse HEAD")},
          {"refs", git_out(tree, "for-each-ref --format='%(refname) %(objectname)'")},
          {"staged", git_out(tree, "diff --cached --name-status HEAD")},
          {"unstaged", git_out(tree, "diff --name-status")},
          {"untracked", git_out(tree, "ls-files --others")}};
}

class TemporaryCopyTest : public OperationsTest {
 protected:
  // Tests set this before calling open() to change the home's configuration.
  Config config_;

  void SetUp() override {}

  void open() {
    open_home(config_);
    create("w");
    edit();
  }

  std::string head(const std::string& workspace = "w") {
    auto w = engine_->load_workspace(workspace);
    EXPECT_TRUE(w) << w.error().to_string();
    return w ? w->head : std::string();
  }

  void edit() {
    ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "a.txt"}, {"content", "edited\n"}});
    ok("files_write", {{"workspace", "w"},
                       {"expected_revision", head()},
                       {"path", "run.sh"},
                       {"content", "#!/bin/sh\necho run\n"},
                       {"mode", "100755"}});
    ok("files_write", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "new.txt"}, {"content", "new\n"}});
    ok("files_delete", {{"workspace", "w"}, {"expected_revision", head()}, {"path", "b.txt"}});
  }

  json lease(const std::string& purpose = "run the tests", const json& extra = json::object()) {
    json args = {{"workspace", "w"}, {"expected_revision", head()}, {"purpose", purpose}};
    args.update(extra);
    return ok("workspace_temporary", args);
  }

  Lease load_lease(const std::string& id) {
    auto l = load_record<Lease>(*engine_->database, lease_key(id));
    EXPECT_TRUE(l) << l.error().to_string();
    return l ? *l : Lease();
  }

  // The raw bytes of `path` in the head of `workspace`, read through the engine.
  std::string content(const std::string& workspace, const std::string& path) {
    auto w = engine_->load_workspace(workspace);
    EXPECT_TRUE(w) << workspace;
    if (!w) return {};
    auto tree = engine_->workspace_tree(*w);
    EXPECT_TRUE(tree);
    const Entry* entry = tree ? tree->tree.get(path) : nullptr;
    EXPECT_NE(entry, nullptr) << path << " missing in " << workspace;
    if (!entry) return {};
    GitReaderContext git;
    auto bytes = engine_->read_entry_content(w->repo, *entry, git);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  }

  std::filesystem::path dir(const std::string& id) { return engine_->home / "temporary" / id; }

  // Prepares the lease again for the head of workspace "w"; the error text on failure.
  std::string prepare_again(Lease& lease) {
    auto w = engine_->load_workspace("w");
    EXPECT_TRUE(w);
    auto tree = engine_->workspace_tree(*w);
    EXPECT_TRUE(tree);
    auto view = prepare_lease(*engine_, lease, *w, tree->tree);
    return view ? std::string() : view.error().to_string();
  }
};

}  // namespace trelm::temporary_test
