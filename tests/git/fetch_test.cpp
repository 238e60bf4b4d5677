#include "git/fetch.hpp"

#include "git/clone.hpp"
#include "git/credentials.hpp"
#include "transfers_fixture.hpp"

namespace trelm {
namespace {

using namespace transfer_test;

TEST(MergeFetchedRefs, Table) {
  using Refs = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Refs stored;
    FetchedRefs fetched;
    bool prune;
    Refs expected;
  };
  std::vector<Case> cases = {
      {"adds and replaces", {{"refs/heads/a", "1"}}, {{"refs/heads/a", "2"}, {"refs/tags/t", "3"}}, false,
       {{"refs/heads/a", "2"}, {"refs/tags/t", "3"}}},
      {"no prune keeps deleted", {{"refs/heads/gone", "1"}, {"HEAD", "1"}}, {{"HEAD", "2"}}, false,
       {{"refs/heads/gone", "1"}, {"HEAD", "2"}}},
      {"prune removes only its namespaces",
       {{"refs/heads/gone", "1"}, {"refs/remotes/origin/gone", "1"}, {"refs/tags/old", "1"},
        {"refs/remotes/other/x", "1"}, {"refs/notes/n", "1"}, {"HEAD", "1"}},
       {}, true, {{"refs/remotes/other/x", "1"}, {"refs/notes/n", "1"}, {"HEAD", "1"}}},
      {"fetched extends stored", {{"refs/heads/foo", "1"}, {"refs/heads/foo-x", "1"}}, {{"refs/heads/foo/bar", "2"}},
       false, {{"refs/heads/foo-x", "1"}, {"refs/heads/foo/bar", "2"}}},
      {"stored extends fetched", {{"refs/heads/foo/bar", "1"}, {"refs/heads/foo/bar/baz", "1"}, {"refs/heads/fooz", "1"}},
       {{"refs/heads/foo", "2"}}, false, {{"refs/heads/foo", "2"}, {"refs/heads/fooz", "1"}}},
  };
  for (Case c : cases) {
    merge_fetched_refs(c.stored, c.fetched, c.prune);
    EXPECT_EQ(c.stored, c.expected) << c.name;
  }
}

struct FetchTest : EngineFixture {
  fs::path work;
  void SetUp() override {
    EngineFixture::SetUp();
    work = dir.path() / "work";
    make_hand_repo(work);
    ASSERT_TRUE(repo_clone(*engine, nlohmann::json{{"repo", "r"}, {"source", "file://" + work.string()}}));
  }
  Result<nlohmann::json> fetch(nlohmann::json extra = nlohmann::json::object()) {
    extra["repo"] = "r";
    return repo_fetch(*engine, extra);
  }
  std::map<std::string, std::string> refs() { return engine->load_repository("r")->refs; }
  std::string rev(const std::string& what) { return sh(git(work) + "rev-parse " + what).substr(0, 40); }
};

TEST_F(FetchTest, Table) {
  std::string g = git(work);
  // New branch and annotated tag.
  write_file(work / "new.txt", "new\n");
  sh(g + "checkout -q -b feature && " + g + "add -A && " + g + "commit -q -m feature && " + g +
     "tag -a v2 -m v2 && " + g + "checkout -q main");
  auto r = fetch();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_GT((*r)["received_objects"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*r)["note"], FETCH_NOTE);
  EXPECT_EQ((*r)["workspaces_changed"], false);
  EXPECT_EQ((*r)["repo"], "r");
  EXPECT_EQ((*r)["storage"], "kelb");
  EXPECT_EQ((*r)["head"], rev("HEAD"));
  auto stored = refs();
  EXPECT_EQ(stored.at("refs/heads/feature"), rev("feature"));
  EXPECT_EQ(stored.at("refs/remotes/origin/feature"), rev("feature"));
  EXPECT_EQ(stored.at("refs/tags/v2"), rev("v2"));
  for (const auto& [name, id] : stored) {
    EXPECT_FALSE(name.ends_with("^{}")) << name;
    git_oid oid = *parse_oid(id);
    EXPECT_TRUE(*repository_has_object(*engine->database, "r", oid)) << name;
  }
  EXPECT_EQ(transfers_entries(), 0u);
  EXPECT_TRUE(transfer_records().empty());

  // Nothing new.
  r = fetch();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ((*r)["received_objects"], 0);

  // A deleted branch stays without prune, goes with it (twin too); "prune" not a boolean is false.
  sh(g + "branch -q -D feature");
  ASSERT_TRUE(fetch({{"prune", "yes"}}));
  EXPECT_TRUE(refs().contains("refs/heads/feature"));
  ASSERT_TRUE(fetch({{"prune", true}}));
  EXPECT_FALSE(refs().contains("refs/heads/feature"));
  EXPECT_FALSE(refs().contains("refs/remotes/origin/feature"));
  EXPECT_TRUE(refs().contains("HEAD"));

  // A branch replaced by one below its name, and back: Git cannot hold both names.
  sh(g + "branch foo");
  ASSERT_TRUE(fetch());
  sh(g + "branch -q -D foo && " + g + "branch foo/bar");
  r = fetch();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_FALSE(refs().contains("refs/heads/foo"));
  EXPECT_EQ(refs().at("refs/heads/foo/bar"), rev("foo/bar"));
  sh(g + "branch -q -D foo/bar && " + g + "branch foo");
  r = fetch();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_FALSE(refs().contains("refs/heads/foo/bar"));
  EXPECT_FALSE(refs().contains("refs/remotes/origin/foo/bar"));
  EXPECT_TRUE(refs().contains("refs/heads/foo"));

  // A detached HEAD on a commit that no branch or tag reaches.
  write_file(work / "detached.txt", "d\n");
  sh(g + "checkout -q --detach && " + g + "add -A && " + g + "commit -q -m detached");
  r = fetch();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ((*r)["head"], rev("HEAD"));
  EXPECT_TRUE(*repository_has_object(*engine->database, "r", *parse_oid(rev("HEAD"))));

  // A new source is used and stored.
  r = fetch({{"source", work.string()}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(engine->load_repository("r")->fetch_source, work.string());
  ASSERT_TRUE(fetch({{"source", 42}}));  // not a string: the saved source
}

TEST_F(FetchTest, GitDaemonAndErrors) {
  GitDaemon daemon(work.parent_path());
  sh(git(work) + "branch viadaemon");
  auto r = fetch({{"source", daemon.url("work")}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(refs().at("refs/remotes/origin/viadaemon"), rev("viadaemon"));
  EXPECT_EQ(engine->load_repository("r")->fetch_source, daemon.url("work"));

  EXPECT_EQ(repo_fetch(*engine, nlohmann::json::object()).error().to_string(), "missing repo");
  EXPECT_EQ(repo_fetch(*engine, nlohmann::json{{"repo", 5}}).error().to_string(), "missing repo");
  EXPECT_EQ(repo_fetch(*engine, nlohmann::json{{"repo", "nope"}}).error().to_string(), "not found: r/nope");
  Repository bare;
  bare.id = "nosource";
  std::string text;
  ASSERT_TRUE(bare.write_json(text));
  ASSERT_TRUE(store_record_bytes(*engine->database, "r/nosource", text));
  EXPECT_EQ(repo_fetch(*engine, nlohmann::json{{"repo", "nosource"}}).error().to_string(),
            "registration has no saved fetch source; supply source once (Git URL or absolute repository path)");

  engine->config.task_timeout_seconds = 2;
  SilentListener listener;
  auto start = std::chrono::steady_clock::now();
  r = fetch({{"source", "git://127.0.0.1:" + std::to_string(listener.port()) + "/x"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("transfer deadline passed"), std::string::npos) << r.error().to_string();
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(transfers_entries(), 0u);
  EXPECT_TRUE(transfer_records().empty());
}

// The received-byte limit at libgit2's level: libgit2 ends a transfer that the progress callback
// stops, and the failed fetch leaves nothing behind; a transfer within the limit goes through.
// (The limit is lowered to the size of a small pack, since 8 GiB cannot be sent here. The same
// pack differs by a few bytes between two fetches from the server, so the exact byte of the
// boundary is checked on the progress function itself.)
TEST_F(FetchTest, ByteLimitStopsTheTransfer) {
  GitDaemon daemon(work.parent_path());
  ASSERT_TRUE(repo_clone(*engine, nlohmann::json{{"repo", "twin"}, {"source", "file://" + work.string()}}));
  std::string g = git(work);
  write_file(work / "more.txt", std::string(5000, 'm') + "\n");
  sh(g + "add -A && " + g + "commit -q -m more");
  struct Restore {
    ~Restore() { set_transfer_byte_limit(MAX_FETCH_BYTES); }
  } restore;

  auto first = fetch({{"source", daemon.url("work")}});
  ASSERT_TRUE(first) << failure(first);
  std::uint64_t size = (*first)["received_bytes"];
  ASSERT_GT(size, 200u);

  auto fetch_twin = [&] {
    return repo_fetch(*engine, nlohmann::json{{"repo", "twin"}, {"source", daemon.url("work")}});
  };
  set_transfer_byte_limit(size / 2);
  auto stopped = fetch_twin();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find("progress callback returned -1"), std::string::npos)
      << stopped.error().to_string();
  EXPECT_NE(engine->load_repository("twin")->refs.at("refs/heads/main"), rev("main"));
  EXPECT_FALSE(*repository_has_object(*engine->database, "twin", *parse_oid(rev("main"))));
  EXPECT_EQ(transfers_entries(), 0u);
  EXPECT_TRUE(transfer_records().empty());

  set_transfer_byte_limit(size + size / 2);
  auto within = fetch_twin();
  ASSERT_TRUE(within) << failure(within);
  EXPECT_LE((*within)["received_bytes"].get<std::uint64_t>(), size + size / 2);
  EXPECT_EQ(engine->load_repository("twin")->refs.at("refs/heads/main"), rev("main"));
}

// One transfer at a time: fetches and a clone of other repositories queue behind a fetch from a
// silent server, and each succeeds once it has ended at its deadline.
TEST_F(FetchTest, QueuedBehindAStalledFetch) {
  ASSERT_TRUE(repo_clone(*engine, nlohmann::json{{"repo", "second"}, {"source", "file://" + work.string()}}));
  sh(git(work) + "branch queued");
  engine->config.task_timeout_seconds = 2;
  SilentListener listener;
  std::atomic<bool> stalled_done{false};
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration second_took{}, clone_took{};
  std::optional<Result<nlohmann::json>> stalled, second, cloned;
  std::thread stall([&] {
    stalled = fetch({{"source", "git://127.0.0.1:" + std::to_string(listener.port()) + "/x"}});
    stalled_done = true;
  });
  // Queue the others once the stalled fetch holds its transfer.
  for (int i = 0; i < 2000 && transfer_records().empty() && !stalled_done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(stalled_done);
  std::thread fetcher([&] {
    second = repo_fetch(*engine, nlohmann::json{{"repo", "second"}});
    second_took = std::chrono::steady_clock::now() - started;
  });
  std::thread cloner([&] {
    cloned = repo_clone(*engine, nlohmann::json{{"repo", "third"}, {"source", "file://" + work.string()}});
    clone_took = std::chrono::steady_clock::now() - started;
  });
  std::size_t most_at_once = 0;
  while (!(stalled_done && second && cloned)) {
    most_at_once = std::max(most_at_once, transfer_records().size());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stall.join();
  fetcher.join();
  cloner.join();

  ASSERT_FALSE(*stalled);
  EXPECT_NE(stalled->error().to_string().find("transfer deadline passed"), std::string::npos);
  ASSERT_TRUE(*second) << failure(*second);
  ASSERT_TRUE(*cloned) << failure(*cloned);
  // Neither could run before the stalled fetch let go at its 2 s deadline.
  EXPECT_GE(second_took, std::chrono::seconds(2));
  EXPECT_GE(clone_took, std::chrono::seconds(2));
  EXPECT_EQ(most_at_once, 1u);
  for (const char* id : {"second", "third"}) {
    auto stored = engine->load_repository(id)->refs;
    ASSERT_TRUE(stored.contains("refs/remotes/origin/queued")) << id;
    EXPECT_EQ(stored.at("refs/remotes/origin/queued"), rev("queued"));
  }
  EXPECT_EQ(transfers_entries(), 0u);
  EXPECT_TRUE(transfer_records().empty());
}

}  // namespace
}  // namespace trelm
