/*
 * Runs repo_log and repo_list against a temporary database and checks their JSON answers and error
 * texts. Each test gets a fresh database; repositories are made with the git command line and
 * imported, so the expected log is git's own output for the same commits. Calls name a repository
 * by the id it was added under, and a missing, unknown or malformed argument must end in a default
 * or a fixed message.
 */
#include "git/git_operations.hpp"

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "git/registration.hpp"
#include "git_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

struct OperationsTest : ::testing::Test {
  TempDir dir;
  Engine engine;
  void SetUp() override {
    ensure_libgit2();
    engine.database = make_database(dir.path() / "workspaces.kelb");
    ASSERT_TRUE(engine.database);
    ASSERT_TRUE(create_git_tables(*engine.database));
    ASSERT_TRUE(store_record_bytes(*engine.database, "q", "0"));  // makes records_v1
  }
  // Imports the repository at `path`, then stores the record that comes back. Both steps are
  // needed before an operation can find the repository by `id`.
  Repository add(const std::filesystem::path& path, const std::string& id) {
    auto record = import_local_repository(engine.database, (dir.path() / "home").string(), 3, 600, id, path.string());
    EXPECT_TRUE(record) << failure(record);
    EXPECT_TRUE(store_new_repository(*engine.database, *record));
    return *record;
  }
};

TEST_F(OperationsTest, RepoLogLimits) {
  std::filesystem::path repo = dir.path() / "lin";
  std::filesystem::create_directories(repo);
  sh(git(repo) + "init -q .");
  // 25 commits sit between the fallback limit of 20 and the largest limit asked for, so a
  // defaulted limit and an exhausted history give different counts.
  for (int i = 0; i < 25; ++i)
    sh(git(repo) + "commit -q --allow-empty -m 'c" + std::to_string(i) + "' --date='" +
       std::to_string(1700000000 + i) + " +0000'");
  add(repo, "lin");
  auto git_log = [&](int n) {
    return n == 0 ? std::string() : sh(git(repo) + "log --format=%H%x09%ct%x09%s -n " + std::to_string(n));
  };
  struct Case {
    nlohmann::json arguments;
    int expected;
  };
  std::vector<Case> cases = {
      {{{"repo", "lin"}, {"limit", 0}}, 0},
      {{{"repo", "lin"}, {"limit", 5}}, 5},
      {{{"repo", "lin"}, {"limit", 5000}}, 25},
      {{{"repo", "lin"}, {"limit", -1}}, 20},
      {{{"repo", "lin"}, {"limit", "3"}}, 20},
      {{{"repo", "lin"}, {"limit", 2.5}}, 20},
      {{{"repo", "lin"}}, 20},
      {{{"repo", "lin"}, {"reference", 7}, {"limit", 2}}, 2},  // not a string: HEAD
  };
  for (const Case& c : cases) {
    auto got = repo_log(engine, c.arguments);
    ASSERT_TRUE(got) << c.arguments.dump() << ": " << failure(got);
    EXPECT_EQ(*got, (nlohmann::json{{"log", git_log(c.expected)}})) << c.arguments.dump();
  }
  // main~20 is the 21st newest of 25 commits, so 25 - 20 = 5 lines remain whatever the limit.
  auto from_ref = repo_log(engine, {{"repo", "lin"}, {"reference", "main~20"}, {"limit", 1000}});
  ASSERT_TRUE(from_ref);
  std::string text = from_ref->at("log").get<std::string>();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(failure(repo_log(engine, {{"limit", 1}})), "missing string argument: repo");
  EXPECT_EQ(failure(repo_log(engine, {{"repo", "nope"}})), "not found: r/nope");
  EXPECT_EQ(failure(repo_log(engine, {{"repo", "lin"}, {"reference", "nosuch"}})),
            "unknown reference; use a registered ref or full commit ID");
}

TEST_F(OperationsTest, RepoList) {
  EXPECT_EQ(*repo_list(engine, nlohmann::json::object()), nlohmann::json::array());
  make_hand_repo(dir.path() / "hand");
  // Added as b, then a, so the expected order a, b cannot come from insertion order.
  Repository b = add(dir.path() / "hand", "b");
  Repository a = add(dir.path() / "hand", "a");
  auto listed = repo_list(engine, nlohmann::json::object());
  ASSERT_TRUE(listed) << failure(listed);
  EXPECT_EQ(*listed, (nlohmann::json::array({*a.to_json_value(), *b.to_json_value()})));
  // One unreadable record under r/ fails the whole listing; it is not skipped.
  ASSERT_TRUE(store_record_bytes(*engine.database, "r/zz", "{not json"));
  EXPECT_FALSE(repo_list(engine, nlohmann::json::object()));
}

}  // namespace
}  // namespace trelm
