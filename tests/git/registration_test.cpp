#include "git/registration.hpp"

#include <array>
#include <latch>
#include <set>
#include <thread>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/git_operations.hpp"
#include "git/git_store.hpp"
#include "git_fixture.hpp"

namespace trelm {
namespace {

using namespace git_test;

TEST(CloneSource, Table) {
  struct Case {
    std::string source;
    std::string expected;  // the accepted text, or "!" followed by the error
  };
  const std::string NEED = "!clone source must be an HTTPS/SSH/Git/file URL, SSH host:path, or absolute local path";
  std::vector<Case> cases = {
      {"ssh://git@example.com/org/repo.git", "ssh://git@example.com/org/repo.git"},
      {"git@example.com:org/repo.git", "git@example.com:org/repo.git"},
      {"http://example.com/repo", "http://example.com/repo"},
      {"file:///C:/repos/x", "file:///C:/repos/x"},
      {"file:///srv/repo", "file:///srv/repo"},
      {"HTTPS://example.com/x", "!unsupported Git transport"},
      {"ftp://example.com/x", "!unsupported Git transport"},
      {"https://user:pw@example.com/x", "!use configured Git credentials, not a password in the URL"},
      {"https://user@example.com/x", "https://user@example.com/x"},
      {"https://example.com/x?token=1", "!use configured Git credentials, not URL query tokens or fragments"},
      {"https://example.com/x#frag", "!use configured Git credentials, not URL query tokens or fragments"},
      {"https:///x", "!clone URL needs a host"},
      {"https://-evil/x", "!invalid clone host"},
      {"ssh://u@-evil/x", "!invalid clone host"},
      {"host::path", "!invalid SSH clone source"},
      {":path", "!invalid SSH clone source"},
      {"host:", "!invalid SSH clone source"},
      {"a/b:path", "!invalid SSH clone source"},
      {"u@-evil:path", "!invalid SSH clone source"},
      {"plainword", NEED},
      {"-x", "!invalid clone source"},
      {"", "!invalid clone source"},
      {std::string(8193, 'a'), "!invalid clone source"},
      {"/ok/" + std::string(8188, 'a'), "/ok/" + std::string(8188, 'a')},
      {"https://example.com/a\tb", "!invalid clone source"},
      {"/srv/repo\n", "!invalid clone source"},
      {"https://example.com/\xc2\x85", "!invalid clone source"},  // U+0085
      {"https://example.com/a b", "!clone URL cannot contain whitespace"},
      {"https://example.com/a\xe3\x80\x80", "!clone URL cannot contain whitespace"},  // U+3000
      {"host:my repo", "!clone URL cannot contain whitespace"},
      // On this host an absolute local path begins with "/"; spaces are allowed there.
      {"/srv/my repos/x", "/srv/my repos/x"},
      {"//server/share/x", "//server/share/x"},
      {"C:/repos/x", "C:/repos/x"},  // not absolute here: a host:path
      {"C:\\repos\\x", "C:\\repos\\x"},
      {"\\\\server\\share", NEED},
      {"relative/path", NEED},
  };
  for (const Case& c : cases) {
    auto got = validate_clone_source(c.source);
    EXPECT_EQ(got ? *got : "!" + got.error().to_string(), c.expected) << c.source.substr(0, 60);
  }
  EXPECT_EQ(libgit2_path("/a/b\\c"), "/a/b\\c");
}

struct RegistrationTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<kelb::Database> db;
  std::filesystem::path home;
  void SetUp() override {
    ensure_libgit2();
    home = dir.path() / "home";
    std::filesystem::create_directories(home);
    db = make_database(home / "workspaces.kelb");
    ASSERT_TRUE(db);
    ASSERT_TRUE(create_git_tables(*db));
    auto txn = db->begin_write();
    { ASSERT_TRUE(txn->open_table("records_v1")); }
    ASSERT_TRUE(txn->commit());
  }
  Result<Repository> import(const std::filesystem::path& path, const std::string& id = "r") {
    return import_local_repository(db, std::filesystem::canonical(home).string(), 3, 600, id, path.string());
  }
};

TEST_F(RegistrationTest, ImportsAndStoresOnce) {
  make_hand_repo(dir.path() / "hand");
  auto canonical = std::filesystem::canonical(dir.path() / "hand").string();
  auto record = import(dir.path() / "hand" / "d" / "..");
  ASSERT_TRUE(record) << failure(record);
  EXPECT_EQ(record->path.string(), canonical);
  EXPECT_EQ(record->git_dir.string(), canonical + "/.git");
  EXPECT_EQ(record->fetch_source, (dir.path() / "hand" / "d" / "..").string());
  EXPECT_TRUE(record->stored);
  EXPECT_EQ(record->refs.at("HEAD"), sh(git(dir.path() / "hand") + "rev-parse HEAD").substr(0, 40));

  EXPECT_TRUE(ensure_repository_id_free(*db, "r"));
  ASSERT_TRUE(store_new_repository(*db, *record));
  EXPECT_EQ(failure(ensure_repository_id_free(*db, "r")), "repository id already registered");
  Repository changed = *record;
  changed.author_name = "someone else";
  EXPECT_EQ(failure(store_new_repository(*db, changed)), "repository id already registered");
  auto txn = db->begin_read();
  auto t = txn->open_table("records_v1");
  auto v = t->get("r/r");
  auto b = (*v)->value();
  auto stored = Repository::from_json_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *record);
}

TEST_F(RegistrationTest, OriginUrlBecomesTheFetchSource) {
  make_hand_repo(dir.path() / "hand");
  sh(git(dir.path() / "hand") + "remote add origin https://example.com/org/hand.git");
  EXPECT_EQ(import(dir.path() / "hand")->fetch_source, "https://example.com/org/hand.git");
  sh(git(dir.path() / "hand") + "remote set-url origin 'https://u:secret@example.com/x'");
  EXPECT_EQ(import(dir.path() / "hand", "r2")->fetch_source, (dir.path() / "hand").string());
}

TEST_F(RegistrationTest, BareRepositoryAndRefusals) {
  make_hand_repo(dir.path() / "hand");
  sh("git clone -q --bare " + quote(dir.path() / "hand") + " " + quote(dir.path() / "bare.git"));
  auto bare = import(dir.path() / "bare.git");
  ASSERT_TRUE(bare) << failure(bare);
  EXPECT_EQ(bare->path, bare->git_dir);
  EXPECT_EQ(bare->path.string(), std::filesystem::canonical(dir.path() / "bare.git").string());

  EXPECT_EQ(failure(import_local_repository(db, home.string(), 3, 600, "x", "relative/path")),
            "registration requires an absolute repository path");
  // Inside the home, and a repository that contains the home.
  make_hand_repo(home / "inner");
  EXPECT_EQ(failure(import(home / "inner")), "trelm home and registered repository must not overlap");
  sh(git(dir.path()) + "init -q .");
  EXPECT_EQ(failure(import(dir.path())), "trelm home and registered repository must not overlap");
  // A sibling whose name begins like the home's does not overlap.
  make_hand_repo(dir.path() / "home2");
  EXPECT_TRUE(import(dir.path() / "home2"));
  // Not a repository: libgit2's error, parents are not searched.
  std::filesystem::create_directories(dir.path() / "hand" / "plain");
  EXPECT_FALSE(import(dir.path() / "hand" / "plain"));
}

// Two registrations of one id at once: the repository lock lets one import while the other waits,
// and the one that comes second fails on the id before importing anything. The two sources share
// no object, so any object of the loser's source among the id's members would betray an import.
TEST_F(RegistrationTest, ConcurrentRegistrationsOfOneIdImportOnce) {
  make_hand_repo(dir.path() / "first");
  const std::filesystem::path second = dir.path() / "second";
  std::filesystem::create_directories(second);
  sh(git(second) + "init -q .");
  write_file(second / "other.txt", "nothing in common\n");
  sh(git(second) + "add -A && " + git(second) + "commit -q -m other");
  auto objects_of = [](const std::filesystem::path& repo) {
    std::set<std::string> ids;
    std::istringstream lines(sh(git(repo) + "cat-file --batch-all-objects --batch-check='%(objectname)'"));
    for (std::string line; std::getline(lines, line);) ids.insert(line);
    return ids;
  };
  const std::array<std::set<std::string>, 2> source_objects = {objects_of(dir.path() / "first"), objects_of(second)};
  const std::array<std::string, 2> paths = {(dir.path() / "first").string(), second.string()};

  Engine engine;
  engine.home = std::filesystem::canonical(home);
  engine.database = db;
  for (int round = 0; round < 6; ++round) {
    const std::string id = "same" + std::to_string(round);
    std::array<Result<nlohmann::json>, 2> results{fail("not run"), fail("not run")};
    std::latch start(2);
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
      // Alternate which side is let go first.
      const int side = (i + round) % 2;
      threads[i] = std::thread([&, side] {
        start.arrive_and_wait();
        results[side] = repo_register(engine, {{"repo", id}, {"path", paths[side]}});
      });
    }
    for (auto& t : threads) t.join();

    ASSERT_NE(results[0].has_value(), results[1].has_value())
        << "round " << round << ": " << failure(results[0]) << " / " << failure(results[1]);
    const int winner = results[0] ? 0 : 1;
    EXPECT_EQ(failure(results[1 - winner]), "repository id already registered") << "round " << round;
    EXPECT_EQ((*results[winner])["path"], std::filesystem::canonical(paths[winner]).string());

    auto members = list_repository_objects(*db, id);
    ASSERT_TRUE(members) << failure(members);
    std::set<std::string> member_ids;
    for (const git_oid& oid : *members) member_ids.insert(oid_hex(oid));
    EXPECT_EQ(member_ids, source_objects[winner]) << "round " << round << ": the second registration imported";
    auto stored = engine.load_repository(id);
    ASSERT_TRUE(stored) << failure(stored);
    EXPECT_EQ(stored->path.string(), std::filesystem::canonical(paths[winner]).string());
  }
}

}  // namespace
}  // namespace trelm
