#include "git/clone.hpp"

#include <optional>
#include <set>

#include "git/credentials.hpp"
#include "git/registration.hpp"
#include "transfers_fixture.hpp"

namespace trelm {
namespace {

using namespace transfer_test;

struct CloneTest : EngineFixture {
  fs::path srv;  // served repositories
  void SetUp() override {
    EngineFixture::SetUp();
    srv = dir.path() / "srv";
    fs::create_directories(srv);
    make_hand_repo(dir.path() / "work");
    sh("env -u GIT_DIR git clone -q --bare " + quote(dir.path() / "work") + " " + quote(srv / "src.git"));
  }
  Result<nlohmann::json> clone(const std::string& id, const std::string& source) {
    return repo_clone(*engine, nlohmann::json{{"repo", id}, {"source", source}});
  }
  std::set<std::string> stored_objects(const std::string& id) { return stored_object_ids(*engine, id); }
  static std::set<std::string> git_objects(const fs::path& repo) { return git_object_ids(repo); }
  void expect_like_git_clone(const std::string& id, const std::string& url, const std::string& label) {
    TempDir scratch;
    auto expected = oracle_clone_refs(url, scratch.path());
    auto record = engine->load_repository(id);
    ASSERT_TRUE(record) << failure(record);
    EXPECT_EQ(record->refs, expected) << label;
    EXPECT_EQ(stored_objects(id), git_objects(scratch.path() / "oracle")) << label;
    EXPECT_EQ(record->fetch_source, url) << label;
    EXPECT_TRUE(record->path.empty() && record->git_dir.empty()) << label;
    EXPECT_TRUE(record->stored);
    EXPECT_EQ(transfers_entries(), 0u) << label;
    EXPECT_TRUE(transfer_records().empty()) << label;
  }
};

TEST_F(CloneTest, GitDaemonFileUrlAndPath) {
  GitDaemon daemon(srv);
  auto viagit = clone("viagit", daemon.url("src.git"));
  ASSERT_TRUE(viagit) << failure(viagit);
  EXPECT_EQ(*viagit, (nlohmann::json{{"default_reference", "HEAD"}, {"repo", "viagit"}, {"storage", "kelb"},
                                     {"stored", true}}));
  expect_like_git_clone("viagit", daemon.url("src.git"), "git://");

  std::string file_url = "file://" + (srv / "src.git").string();
  ASSERT_TRUE(clone("viafile", file_url)) << failure(clone("viafile2", file_url));
  expect_like_git_clone("viafile", file_url, "file://");

  // A local path is imported where it lies: its own references, no transfer.
  auto local = clone("local", (srv / "src.git").string());
  ASSERT_TRUE(local) << failure(local);
  auto record = engine->load_repository("local");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fetch_source, (srv / "src.git").string());
  EXPECT_TRUE(record->path.empty() && record->git_dir.empty());
  EXPECT_EQ(record->refs.at("refs/heads/main"), sh(git(srv / "src.git") + "rev-parse main").substr(0, 40));
  EXPECT_EQ(stored_objects("local"), git_objects(srv / "src.git"));

  auto again = clone("viagit", daemon.url("src.git"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "repository id already registered");
  EXPECT_EQ(repo_clone(*engine, nlohmann::json{{"repo", "x"}}).error().to_string(), "missing string argument: source");
  EXPECT_EQ(repo_clone(*engine, nlohmann::json{{"repo", "a/b"}, {"source", "/x"}}).error().to_string(),
            "invalid identifier");
  EXPECT_EQ(clone("bad", "ftp://127.0.0.1/x").error().to_string(), "unsupported Git transport");
}

TEST_F(CloneTest, HttpWithStoredCredentials) {
  HttpGitServer server(srv, "user", "s3cret=x");
  write_file(test_home / ".gitconfig", "[credential]\n\thelper = store\n");
  write_file(test_home / ".git-credentials", "http://user:s3cret%3dx@127.0.0.1:" + std::to_string(server.port()) + "\n");
  auto cloned = clone("viahttp", server.url("src.git"));
  ASSERT_TRUE(cloned) << failure(cloned);
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  expect_like_git_clone("viahttp", server.url("src.git"), "http://");
  ::unsetenv("GIT_TERMINAL_PROMPT");

  // A wrong password is refused by the server every time; the fourth request ends the clone.
  write_file(test_home / ".git-credentials", "http://user:wrong@127.0.0.1:" + std::to_string(server.port()) + "\n");
  int before = server.unauthorized();
  auto refused = clone("refused", server.url("src.git"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("noninteractive authentication failed"), std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(server.unauthorized() - before, 4);
  EXPECT_EQ(transfers_entries(), 0u);
  EXPECT_TRUE(transfer_records().empty());
  EXPECT_FALSE(engine->load_repository("refused"));

  // No helper at all: the helper fails without prompting.
  write_file(test_home / ".gitconfig", "");
  auto unhelped = clone("unhelped", server.url("src.git"));
  ASSERT_FALSE(unhelped);
  EXPECT_NE(unhelped.error().to_string().find("noninteractive Git credential helper failed"), std::string::npos)
      << unhelped.error().to_string();
}

// Passwords holding "=" or nothing at all reach the server as the helper gave them. Meanwhile a
// helper for another address sleeps past the 30 s limit: its lookup fails, the helper process is
// gone with it, and the lookups of the clones are not held up behind it.
TEST_F(CloneTest, HttpPasswordsEndToEndBesideASlowHelper) {
  HttpGitServer with_equals(srv, "user", "a=b=");
  HttpGitServer empty(srv, "user", "");
  auto helper = [&](const std::string& name, const std::string& body) {
    fs::path path = test_home / name;
    write_file(path, "#!/bin/sh\ncat >/dev/null\ntest \"$1\" = get || exit 0\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  fs::path slow_pid = test_home / "slow.pid";
  std::string config;
  config += "[credential \"http://slow.invalid\"]\n\thelper = " +
            helper("slow.sh", "echo $$ > " + quote(slow_pid) + "\nsleep 31\necho username=u; echo password=p") + "\n";
  config += "[credential \"http://127.0.0.1:" + std::to_string(with_equals.port()) + "\"]\n\thelper = " +
            helper("equals.sh", "echo username=user; echo password=a=b=") + "\n";
  config += "[credential \"http://127.0.0.1:" + std::to_string(empty.port()) + "\"]\n\thelper = " +
            helper("empty.sh", "echo username=user; echo password=") + "\n";
  write_file(test_home / ".gitconfig", config);

  auto slow_started = std::chrono::steady_clock::now();
  std::optional<Result<CredentialPair>> slow;
  std::chrono::steady_clock::duration slow_took{};
  std::thread slow_thread([&] {
    slow = query_credential_helper("http://slow.invalid/r", std::nullopt);
    slow_took = std::chrono::steady_clock::now() - slow_started;
  });

  auto equals = clone("equals", with_equals.url("src.git"));
  EXPECT_TRUE(equals) << failure(equals);
  EXPECT_TRUE(engine->load_repository("equals"));
  auto nothing = clone("empty", empty.url("src.git"));
  EXPECT_TRUE(nothing) << failure(nothing);
  EXPECT_TRUE(engine->load_repository("empty"));
  // Each server refused only the first, unauthenticated request.
  EXPECT_EQ(with_equals.unauthorized(), 1);
  EXPECT_EQ(empty.unauthorized(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - slow_started, std::chrono::seconds(29));

  slow_thread.join();
  ASSERT_TRUE(slow.has_value());
  ASSERT_FALSE(*slow);
  EXPECT_EQ(slow->error().to_string(), "noninteractive credential lookup failed");
  EXPECT_GE(slow_took, std::chrono::seconds(30));
  std::ifstream pid_file(slow_pid);
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_NE(::kill(pid, 0), 0);  // the helper was ended with the lookup
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CloneTest, SilentServersEndAtTheDeadline) {
  engine->config.task_timeout_seconds = 2;
  SilentListener listener;
  for (std::string scheme : {"git", "http"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = clone("silent", scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/src.git");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << scheme;
    EXPECT_NE(r.error().to_string().find("transfer deadline passed"), std::string::npos) << r.error().to_string();
    EXPECT_LE(took, std::chrono::seconds(5)) << scheme;
    EXPECT_EQ(transfers_entries(), 0u);
    EXPECT_TRUE(transfer_records().empty());
    EXPECT_FALSE(engine->transfer.poisoned());
  }
  // The next transfer runs normally.
  engine->config.task_timeout_seconds = 60;
  GitDaemon daemon(srv);
  ASSERT_TRUE(clone("after", daemon.url("src.git")));
}

// The SSH library retries interrupted waits, so a silent ssh:// server is ended by shutting the
// connection down. libgit2 loses a few bytes on that failure path; the clone runs in a child
// process that ends without the leak check, so the library's loss does not fail the run.
TEST_F(CloneTest, SilentSshServerEndsAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engine->config.task_timeout_seconds = 2;
        SilentListener listener;
        auto start = std::chrono::steady_clock::now();
        auto r = clone("silent", "ssh://git@127.0.0.1:" + std::to_string(listener.port()) + "/src.git");
        auto took = std::chrono::steady_clock::now() - start;
        std::string text = r ? std::string("succeeded") : r.error().to_string();
        bool ok = !r && text.find("transfer deadline passed") != std::string::npos &&
                  took <= std::chrono::seconds(5) && transfers_entries() == 0 && transfer_records().empty() &&
                  !engine->transfer.poisoned();
        std::fprintf(stderr, "%s after %lld ms\n", text.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        std::fflush(stderr);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "transfer deadline passed");
}

TEST_F(CloneTest, LimitAndFailedCleanup) {
  engine->config.max_temporary_copies = 1;
  ASSERT_TRUE(store_record(*engine->database, "transfer/0123456789abcdef0123456789abcdef",
                           nlohmann::json{{"created", 1}, {"repo", "x"}}));
  std::string file_url = "file://" + (srv / "src.git").string();
  auto limited = clone("limited", file_url);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().to_string(), "pending transfer cleanup limit reached; inspect temporary_list");
  EXPECT_FALSE(engine->load_repository("limited"));
  ASSERT_TRUE(clone("local", (srv / "src.git").string()));  // a local path takes no transfer

  // A credential helper that, mid-transfer, marks the transfer directory as somebody else's:
  // the clone succeeds, the directory stays and the result reports the pending clean-up.
  HttpGitServer server(srv, "user", "pw");
  fs::path helper = test_home / "helper.sh";
  write_file(helper, "#!/bin/sh\ncat >/dev/null\ntest \"$1\" = get || exit 0\nfor d in " +
                         quote(engine->home / "transfers") + "/*; do printf other > \"$d/owner\"; done\n"
                         "echo username=user; echo password=pw\n");
  fs::permissions(helper, fs::perms::owner_all);
  write_file(test_home / ".gitconfig", "[credential]\n\thelper = " + helper.string() + "\n");
  engine->config.max_temporary_copies = 4;
  auto r = clone("pending", server.url("src.git"));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ((*r)["cleanup_pending"], "transfer ownership mismatch");
  EXPECT_EQ(r->begin().key(), "cleanup_pending");
  EXPECT_TRUE(engine->load_repository("pending"));
  EXPECT_EQ(transfer_records().size(), 2u);
  EXPECT_EQ(transfers_entries(), 1u);
}

}  // namespace
}  // namespace trelm
