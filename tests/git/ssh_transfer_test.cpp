// Clones and fetches over a real ssh:// server: the SSH key comes from the agent, the server's
// host key must be in known_hosts, and no failure ever asks anybody for anything.
#include <set>

#include "git/clone.hpp"
#include "git/credentials.hpp"
#include "git/fetch.hpp"
#include "ssh_fixture.hpp"

namespace trelm {
namespace {

using namespace transfer_test;
using namespace ssh_test;

struct SshTransferTest : EngineFixture {
  fs::path srv;   // served repositories
  fs::path work;  // where the source's commits are made
  fs::path keys;
  fs::path client_key;
  std::unique_ptr<SshAgent> agent;
  std::unique_ptr<ScopedEnv> agent_env;

  void SetUp() override {
    EngineFixture::SetUp();
    if (!sshd_available()) GTEST_SKIP() << "no SSH server installed (" << SSHD_PROGRAM << " is absent)";
  }
  // The source repository, the client key and an agent holding it (in the child only).
  void prepare() {
    srv = dir.path() / "srv";
    work = dir.path() / "work";
    keys = dir.path() / "keys";
    fs::create_directories(srv);
    fs::create_directories(keys);
    make_hand_repo(work);
    sh("env -u GIT_DIR git clone -q --bare " + quote(work) + " " + quote(srv / "src.git"));
    sh(git(work) + "remote add served " + quote(srv / "src.git"));
    client_key = keys / "client";
    make_key(client_key);
    agent = std::make_unique<SshAgent>(dir.path() / "agent");
    agent->add(client_key);
    agent_env = std::make_unique<ScopedEnv>("SSH_AUTH_SOCK", agent->socket().string());
  }
  void TearDown() override {
    agent_env.reset();
    agent.reset();
    EngineFixture::TearDown();
  }

  // libgit2's SSH transport loses memory on every connection, successful or not (its
  // known_hosts handling). Each test's transfers therefore run in a child process that ends
  // without the leak check: the child reports its failed checks on its error output and through its
  // exit status. The git:// and http:// tests keep the leak check on the same clone and fetch
  // code.
  template <class Body>
  void in_child(Body&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          body();
          // The child's own failures, on the error output the parent shows when the child fails
          // (a death test's child forwards no events).
          const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
          for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.failed())
              std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                           part.summary());
          }
          agent_env.reset();
          agent.reset();
          std::error_code ec;
          fs::remove_all(dir.path(), ec);  // the scratch directory's own clean-up does not run
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  void trust(const std::string& known_hosts) { write_file(test_home / ".ssh" / "known_hosts", known_hosts); }

  Result<nlohmann::json> clone(const std::string& id, const std::string& source) {
    return repo_clone(*engine, nlohmann::json{{"repo", id}, {"source", source}});
  }
  Result<nlohmann::json> fetch(const std::string& id) { return repo_fetch(*engine, nlohmann::json{{"repo", id}}); }

  std::set<std::string> stored_objects(const std::string& id) { return stored_object_ids(*engine, id); }
  static std::set<std::string> git_objects(const fs::path& repo) { return git_object_ids(repo); }
  std::string source_rev(const std::string& what) { return sh(git(srv / "src.git") + "rev-parse " + what).substr(0, 40); }

  // The record of `id` against `git clone --no-checkout` of the same URL through the git
  // command's own ssh client (the same client key and known_hosts).
  void expect_like_git_clone(const std::string& id, const std::string& url) {
    TempDir scratch;
    std::map<std::string, std::string> expected;
    {
      ScopedEnv ssh_command("GIT_SSH_COMMAND",
                            "ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o "
                            "UserKnownHostsFile=" +
                                quote(test_home / ".ssh" / "known_hosts") + " -i " + quote(client_key));
      expected = oracle_clone_refs(url, scratch.path());
    }
    ASSERT_TRUE(expected.contains("refs/heads/main")) << "the oracle clone failed";
    auto record = engine->load_repository(id);
    ASSERT_TRUE(record) << failure(record);
    EXPECT_EQ(record->refs, expected) << url;
    EXPECT_EQ(stored_objects(id), git_objects(scratch.path() / "oracle")) << url;
    EXPECT_EQ(record->fetch_source, url);
    EXPECT_TRUE(record->path.empty() && record->git_dir.empty());
    EXPECT_TRUE(record->stored);
    EXPECT_EQ(transfers_entries(), 0u);
    EXPECT_TRUE(transfer_records().empty());
  }

  // A new commit on main and a new annotated tag reach the served repository.
  void advance_source(const std::string& tag) {
    std::string g = git(work);
    write_file(work / (tag + ".txt"), tag + "\n");
    sh(g + "add -A && " + g + "commit -q -m " + tag + " && " + g + "tag -a " + tag + " -m " + tag + " && " + g +
       "push -q served main " + tag + " 2>&1");
  }

  // The fetch of `id` brings the advanced source in, and a second one finds nothing new.
  void expect_fetch_follows_source(const std::string& id, const std::string& tag) {
    advance_source(tag);
    auto fetched = fetch(id);
    ASSERT_TRUE(fetched) << failure(fetched);
    EXPECT_GT((*fetched)["received_objects"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*fetched)["head"], source_rev("main"));
    auto record = engine->load_repository(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->refs.at("HEAD"), source_rev("main"));
    EXPECT_EQ(record->refs.at("refs/heads/main"), source_rev("main"));
    EXPECT_EQ(record->refs.at("refs/remotes/origin/main"), source_rev("main"));
    EXPECT_EQ(record->refs.at("refs/tags/" + tag), source_rev("refs/tags/" + tag));
    EXPECT_NE(record->refs.at("refs/tags/" + tag), source_rev("main"));  // the tag object, not its commit
    EXPECT_EQ(stored_objects(id), git_objects(srv / "src.git"));
    EXPECT_EQ(transfers_entries(), 0u);
    EXPECT_TRUE(transfer_records().empty());
    auto again = fetch(id);
    ASSERT_TRUE(again) << failure(again);
    EXPECT_EQ((*again)["received_objects"], 0u);
  }
};

TEST_F(SshTransferTest, CloneAndFetchOverSshUrl) {
  in_child([&] {
    prepare();
    SshServer server(dir.path() / "sshd", client_key.string() + ".pub");
    trust(server.known_hosts_line());
    AskpassTrap askpass(dir.path());
    std::string url = server.url(srv / "src.git");
    auto cloned = clone("viassh", url);
    ASSERT_TRUE(cloned) << failure(cloned) << "\n" << server.log();
    EXPECT_EQ(*cloned, (nlohmann::json{{"default_reference", "HEAD"}, {"repo", "viassh"}, {"storage", "kelb"},
                                       {"stored", true}}));
    expect_like_git_clone("viassh", url);
    expect_fetch_follows_source("viassh", "v2");
    EXPECT_FALSE(askpass.ran());
  });
}

// "user@host:/path" has no port, so libgit2 goes to port 22: served on an address of its own.
TEST_F(SshTransferTest, CloneAndFetchOverScpLikeSource) {
  if (::geteuid() != 0 || !port_free(SCP_ADDRESS, 22))
    GTEST_SKIP() << "port 22 on " << SCP_ADDRESS << " cannot be served here (not root, or already taken)";
  in_child([&] {
    prepare();
    SshServer server(dir.path() / "sshd", client_key.string() + ".pub", {.scp_listener = true});
    ASSERT_TRUE(server.serves_scp_form()) << server.log();
    trust(server.scp_known_hosts_line());
    std::string source = server.scp_source(srv / "src.git");
    auto cloned = clone("viascp", source);
    ASSERT_TRUE(cloned) << failure(cloned) << "\n" << server.log();
    expect_like_git_clone("viascp", source);
    expect_fetch_follows_source("viascp", "v3");
  });
}

// A server whose host key known_hosts does not vouch for is never talked to past the handshake:
// nothing is stored, the transfer directory and its record are gone, and the server saw no login.
// libgit2's words for a host key that known_hosts lacks or contradicts.
constexpr std::string_view HOST_KEY_REFUSED = "invalid or unknown remote ssh hostkey";

TEST_F(SshTransferTest, UnknownOrChangedHostKeyIsRefused) {
  in_child([&] {
    prepare();
    SshServer server(dir.path() / "sshd", client_key.string() + ".pub");
    fs::path other = keys / "other_host";
    make_key(other);
    std::string port = std::to_string(server.port());
    struct Case {
      std::string label;
      std::optional<std::string> known_hosts;  // nullopt: no file at all
    };
    std::vector<Case> cases = {
        {"no known_hosts file", std::nullopt},
        {"empty known_hosts", ""},
        {"another key for the server", "[127.0.0.1]:" + port + " " + public_key(other.string() + ".pub") + "\n"},
        {"the key for another port", "[127.0.0.1]:" + std::to_string(server.port() + 1) + " " + server.host_key() + "\n"},
    };
    AskpassTrap askpass(dir.path());
    for (const Case& c : cases) {
      fs::remove(test_home / ".ssh" / "known_hosts");
      if (c.known_hosts) trust(*c.known_hosts);
      auto refused = clone("refused", server.url(srv / "src.git"));
      ASSERT_FALSE(refused) << c.label;
      EXPECT_NE(refused.error().to_string().find(HOST_KEY_REFUSED), std::string::npos)
          << c.label << ": " << refused.error().to_string();
      EXPECT_FALSE(engine->load_repository("refused")) << c.label;
      EXPECT_EQ(transfers_entries(), 0u) << c.label;
      EXPECT_TRUE(transfer_records().empty()) << c.label;
      EXPECT_EQ(server.log().find("Accepted publickey"), std::string::npos) << c.label;
    }

    // Trusted, cloned; then the server's key changes: the fetch is refused and nothing moves.
    trust(server.known_hosts_line());
    ASSERT_TRUE(clone("kept", server.url(srv / "src.git")));
    auto before = engine->load_repository("kept")->refs;
    trust("[127.0.0.1]:" + port + " " + public_key(other.string() + ".pub") + "\n");
    advance_source("v2");
    auto refused = fetch("kept");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find(HOST_KEY_REFUSED), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(engine->load_repository("kept")->refs, before);
    EXPECT_FALSE(stored_objects("kept").contains(source_rev("main")));
    EXPECT_EQ(transfers_entries(), 0u);
    EXPECT_TRUE(transfer_records().empty());
    EXPECT_FALSE(askpass.ran());
  });
}

// Without a usable key the clone fails without asking anybody, and a server that asks for a
// password gets none: the credential helper finds nothing and no askpass program runs, whatever
// the environment names. Nothing is stored and no transfer is left behind in any case.
TEST_F(SshTransferTest, AuthenticationFailuresAreNoninteractive) {
  in_child([&] {
    prepare();
    // A server that lets every attempt through, so the callback's own limit ends the clone.
    SshServer patient(dir.path() / "sshd", client_key.string() + ".pub", {.max_auth_tries = 50});
    SshServer strict(dir.path() / "sshd-strict", client_key.string() + ".pub");
    SshServer passwords(dir.path() / "sshd-password", client_key.string() + ".pub", {.password_only = true});
    trust(patient.known_hosts_line() + strict.known_hosts_line() + passwords.known_hosts_line());
    fs::path wrong = keys / "wrong";
    make_key(wrong);
    SshAgent empty_agent(dir.path() / "agent-empty");
    SshAgent wrong_agent(dir.path() / "agent-wrong");
    wrong_agent.add(wrong);
    AskpassTrap askpass(dir.path());
    struct Case {
      std::string label;
      std::optional<std::string> agent_socket;  // nullopt: no agent at all
      const SshServer* server;
      std::string message;  // empty: the server hangs up first, the SSH library words the failure
    };
    std::vector<Case> cases = {
        {"no agent", std::nullopt, &patient, "error authenticating: no auth sock variable"},
        {"an agent socket nobody listens on", (dir.path() / "nobody.sock").string(), &patient,
         "error authenticating: failed connecting with agent"},
        {"an agent without keys", empty_agent.socket().string(), &patient, "noninteractive authentication failed"},
        {"an agent with another key", wrong_agent.socket().string(), &patient, "noninteractive authentication failed"},
        {"another key, a server that hangs up", wrong_agent.socket().string(), &strict, ""},
        {"a server that wants a password", agent->socket().string(), &passwords,
         "noninteractive Git credential helper failed"},
    };
    for (const Case& c : cases) {
      ScopedEnv socket("SSH_AUTH_SOCK", c.agent_socket);
      auto refused = clone("refused", c.server->url(srv / "src.git"));
      ASSERT_FALSE(refused) << c.label;
      EXPECT_NE(refused.error().to_string().find(c.message), std::string::npos)
          << c.label << ": " << refused.error().to_string();
      EXPECT_FALSE(engine->load_repository("refused")) << c.label;
      EXPECT_EQ(transfers_entries(), 0u) << c.label;
      EXPECT_TRUE(transfer_records().empty()) << c.label;
    }
    for (const SshServer* server : {&patient, &strict, &passwords})
      EXPECT_EQ(server->log().find("Accepted publickey"), std::string::npos) << server->log();
    EXPECT_FALSE(askpass.ran());
    // The same server lets the agent's right key in.
    auto accepted = clone("accepted", patient.url(srv / "src.git"));
    ASSERT_TRUE(accepted) << failure(accepted);
  });
}

}  // namespace
}  // namespace trelm
