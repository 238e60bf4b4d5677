/*
 * Pins down how transfers obtain credentials and when they are cut off, without a real server. The
 * table tests feed helper output and progress numbers straight to the parsing and limit functions.
 * The fixture calls the libgit2 credential callbacks directly and flattens each answer to one
 * string, either the credential type with its fields or "!" and the error. Helper answers come
 * from shell scripts named in a scratch Git configuration, so that configuration has to be written
 * before a callback runs.
 */
#include "git/credentials.hpp"

#include <git2/sys/credential.h>

#include "transfers_fixture.hpp"

namespace trelm {
namespace {

using namespace transfer_test;

TEST(CredentialOutput, ParseTable) {
  struct Case {
    std::string output;
    std::string expected;  // "user|password" or "!error"
  };
  // Values split at the first "=", so "a=b=c" survives whole, and a repeated field takes its last
  // value. An empty password counts as present, unlike an absent one. With both fields absent the
  // username is reported, as it is checked first.
  std::vector<Case> cases = {
      {"username=u\npassword=p\n", "u|p"},
      {"username=u\r\npassword=p\r\n", "u|p"},
      {"username=u\npassword=a=b=c\n", "u|a=b=c"},
      {"username=u\npassword=\n", "u|"},
      {"username=first\nusername=second\npassword=p", "second|p"},
      {"protocol=http\nhost=x\nnoise\nusername=u\npassword=p\n", "u|p"},
      {"username=u\n", "!missing credential password"},
      {"password=p\n", "!missing credential username"},
      {"", "!missing credential username"},
  };
  for (const Case& c : cases) {
    auto got = parse_credential_output(c.output);
    EXPECT_EQ(got ? got->username + "|" + got->password : "!" + got.error().to_string(), c.expected) << c.output;
  }
}

TEST(TransferLimits, ProgressTable) {
  auto now = TransferClock::now();
  auto later = now + std::chrono::seconds(5);
  EXPECT_TRUE(transfer_may_continue(later, now, 0));
  // 8589934592 is 8 GiB. The limit is inclusive: exactly that many bytes pass and one more stops
  // the transfer.
  EXPECT_TRUE(transfer_may_continue(later, now, 8589934592ull));
  EXPECT_FALSE(transfer_may_continue(later, now, 8589934593ull));
  EXPECT_FALSE(transfer_may_continue(now, now, 0));  // the very instant of the deadline
  EXPECT_TRUE(transfer_may_continue(later, now, 100, 100));
  EXPECT_FALSE(transfer_may_continue(later, now, 101, 100));
  EXPECT_EQ(transfer_byte_limit(), MAX_FETCH_BYTES);
  TransferCallbackState fresh = new_transfer_state(30);
  EXPECT_EQ(fresh.byte_limit, MAX_FETCH_BYTES);
  EXPECT_EQ(fresh.attempts, 0);
  // One second of slack covers the time that passes between making the state and this check.
  EXPECT_GT(fresh.deadline, TransferClock::now() + std::chrono::seconds(29));
  // Adding this many seconds to the clock would overflow, so the deadline saturates at the latest
  // time point.
  EXPECT_EQ(transfer_deadline(UINT64_MAX), TransferClock::time_point::max());
  EXPECT_GT(transfer_deadline(10), TransferClock::now());
  git_indexer_progress stats{};
  TransferCallbackState state{later, 0};
  stats.received_bytes = MAX_FETCH_BYTES;
  EXPECT_EQ(fetch_progress_callback(&stats, &state), 0);
  stats.received_bytes = MAX_FETCH_BYTES + 1;
  EXPECT_NE(clone_progress_callback(&stats, &state), 0);
}

struct CredentialsTest : EngineFixture {
  void configure(const std::string& config) { write_file(test_home / ".gitconfig", config); }
  std::string call(unsigned allowed, const char* user = nullptr, bool clone = false, int times = 1) {
    // One state serves every round, so attempts add up across the loop as they do within one
    // transfer.
    TransferCallbackState state{TransferClock::now() + std::chrono::seconds(60), 0};
    std::string last;
    for (int i = 0; i < times; ++i) {
      git_credential* cred = nullptr;
      int rc = clone ? clone_credentials_callback(&cred, "http://127.0.0.1:1/r", user, allowed, &state)
                     : fetch_credentials_callback(&cred, "http://127.0.0.1:1/r", user, allowed, &state);
      // The message is copied at once, because a later libgit2 call may replace the last error.
      if (rc < 0) {
        const git_error* e = git_error_last();
        last = "!" + std::string(e && e->message ? e->message : "?");
      } else {
        last = std::to_string(cred->credtype);
        // The type tells which concrete struct lies behind the base pointer; casting before
        // checking it would read the wrong layout.
        if (cred->credtype == GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
          auto* up = reinterpret_cast<git_credential_userpass_plaintext*>(cred);
          last += std::string(":") + up->username + ":" + up->password;
        } else if (cred->credtype == GIT_CREDENTIAL_SSH_KEY) {
          last += std::string(":") + reinterpret_cast<git_credential_ssh_key*>(cred)->username;
        } else if (cred->credtype == GIT_CREDENTIAL_USERNAME) {
          last += std::string(":") + reinterpret_cast<git_credential_username*>(cred)->username;
        }
        // On success the caller owns the credential; its strings are already copied into the
        // result.
        git_credential_free(cred);
      }
    }
    return last;
  }
};

TEST_F(CredentialsTest, HelperAnswersAndFailures) {
  fs::path script = test_home / "helper.sh";
  fs::path askpass = test_home / "askpass.sh";
  fs::path askpass_ran = test_home / "askpass-ran";
  // The askpass program would answer successfully, so only the marker file reveals that it ran.
  write_file(askpass, "#!/bin/sh\ntouch " + quote(askpass_ran) + "\necho secret\n");
  fs::permissions(askpass, fs::perms::owner_all);
  ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
  ::setenv("GIT_ASKPASS", askpass.c_str(), 1);
  ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  ::setenv("DISPLAY", ":0", 1);
  struct Case {
    std::string helper_body;  // shell run for "get"
    std::string expected;
  };
  std::string failed = "!noninteractive Git credential helper failed";
  std::string long_password = "printf 'username=u\\npassword='; head -c 65000 /dev/zero | tr '\\0' a; echo";
  std::string huge_password = "printf 'username=u\\npassword='; head -c 70000 /dev/zero | tr '\\0' a; echo";
  std::vector<Case> cases = {
      {"printf 'username=u\\r\\npassword=a=b\\r\\n'", "1:u:a=b"},
      {"echo username=u; echo password=", "1:u:"},
      {"exit 1", failed},
      {"echo username=u", failed},
      // git's answer holds the password: 65000 bytes fit in the 64 KiB cap, 70000 do not.
      {long_password, "1:u:" + std::string(65000, 'a')},
      {huge_password, failed},
      // git passes on only the fields it knows, so 70 KB of other lines never reach the cap.
      {"i=0; while [ $i -lt 3500 ]; do echo \"noise$i=xxxxxxxxxx\"; i=$((i+1)); done; echo username=u; echo password=p",
       "1:u:p"},
  };
  for (const Case& c : cases) {
    // Git passes the operation as the first argument. The script drains its input first, and
    // answers nothing but "get", so other operations succeed silently.
    write_file(script, "#!/bin/sh\ncat >/dev/null\ntest \"$1\" = get || exit 0\n" + c.helper_body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    configure("[credential]\n\thelper = " + script.string() + "\n");
    // The default type is allowed too, yet a failing helper must give the error and not fall back
    // to "8".
    EXPECT_EQ(call(GIT_CREDENTIAL_USERPASS_PLAINTEXT | GIT_CREDENTIAL_DEFAULT), c.expected) << c.helper_body;
    if (c.helper_body == huge_password) {
      // Refused for the cut, not for what a parse of the cut text would say.
      auto looked_up = query_credential_helper("http://127.0.0.1:1/r", std::nullopt);
      ASSERT_FALSE(looked_up);
      EXPECT_EQ(looked_up.error().to_string(), "noninteractive credential lookup failed");
    }
  }
  // With no helper configured git would prompt; it must not, neither through an askpass program.
  configure("");
  EXPECT_EQ(call(GIT_CREDENTIAL_USERPASS_PLAINTEXT), failed);
  EXPECT_FALSE(fs::exists(askpass_ran));
  // The environment outlives this test and would reach later ones in the same process.
  for (const char* v : {"SSH_ASKPASS", "GIT_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY"}) ::unsetenv(v);
}

TEST_F(CredentialsTest, AttemptsTypesAndRefusals) {
  // The leading numbers are libgit2's type bits: 1 plaintext password, 2 SSH key, 8 default, 32
  // username.
  EXPECT_EQ(call(GIT_CREDENTIAL_USERNAME), "32:git");
  EXPECT_EQ(call(GIT_CREDENTIAL_USERNAME, "alice"), "32:alice");
  // When the username is still being asked for, it is answered before any key is offered.
  EXPECT_EQ(call(GIT_CREDENTIAL_USERNAME | GIT_CREDENTIAL_SSH_KEY), "32:git");
  EXPECT_EQ(call(GIT_CREDENTIAL_DEFAULT), "8");
  // The SSH agent's key, for the URL's user or "git".
  EXPECT_EQ(call(GIT_CREDENTIAL_SSH_KEY | GIT_CREDENTIAL_USERPASS_PLAINTEXT), "2:git");
  EXPECT_EQ(call(GIT_CREDENTIAL_SSH_KEY, "alice"), "2:alice");
  EXPECT_EQ(call(GIT_CREDENTIAL_USERNAME, nullptr, false, 3), "32:git");
  // Three attempts are granted per state; the fourth is refused even though the request itself is
  // valid.
  EXPECT_EQ(call(GIT_CREDENTIAL_USERNAME, nullptr, false, 4), "!noninteractive authentication failed");
  EXPECT_EQ(call(GIT_CREDENTIAL_SSH_CUSTOM), "!unsupported authentication");
  EXPECT_EQ(call(GIT_CREDENTIAL_SSH_CUSTOM, nullptr, true), "!unsupported noninteractive authentication");
  // The credential protocol is line based, so a line break in the URL or user would begin another
  // field; such requests are refused.
  EXPECT_FALSE(query_credential_helper("http://x/\nhost=evil", std::nullopt));
  EXPECT_EQ(query_credential_helper("http://x/", "a\rb").error().to_string(), "invalid credential request");
}

}  // namespace
}  // namespace trelm
