// The daemon and its front end as a new user meets them, each case on the real program and a
// temporary home: stop followed at once by start or by compact, an owner of the home that answers
// nothing, a daemon slow to open its database, connections that are idle or send slowly, a
// connection that stalls the stop, the exact token, two Authorization fields, a pipelined
// refusal, malformed body lengths, a hang-up signal, a configuration file with a byte-order mark
// or control characters, and the operation list.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_test_support.hpp"
#include "front/catalogue.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
using testing::RunResult;

// Runs the real program like run_trelm, but kills it when it has not ended within `ceiling`, so
// that a daemon that stopped answering fails the test instead of hanging it.
RunResult run_trelm_within(const std::vector<std::string>& args, std::chrono::milliseconds ceiling,
                           const std::string& input = "") {
  testing::TempDir io;
  const auto in_path = io.path() / "in", out_path = io.path() / "out", err_path = io.path() / "err";
  testing::write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = testing::trelm_binary().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  RunResult result;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    const bool ended = testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ceiling);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.exit_code = -2;  // did not end within the ceiling
    } else {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = testing::read_file(out_path);
  result.err = testing::read_file(err_path);
  return result;
}

// Connections held open by a test and closed at its end.
class OpenConnections {
 public:
  ~OpenConnections() {
    stop_.store(true);
    if (dripper_.joinable()) dripper_.join();
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }
  std::size_t size() const { return fds_.size(); }

  // Opens `count` connections that each send a request head one byte per second, for ever.
  void add_slow_headers(std::uint16_t port, int count) {
    std::vector<int> slow;
    for (int i = 0; i < count; ++i) {
      int fd = testing::connect_local(port);
      if (fd < 0) break;
      slow.push_back(fd);
      fds_.push_back(fd);
    }
    dripper_ = std::thread([this, slow] {
      const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
      for (std::size_t i = 0; !stop_.load(); ++i) {
        const char byte = i < head.size() ? head[i] : 'x';
        for (int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int t = 0; t < 10 && !stop_.load(); ++t) std::this_thread::sleep_for(100ms);
      }
    });
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread dripper_;
};

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class DaemonFaultsTest : public testing::DaemonHomeTest {
 protected:
  bool health_answers() {
    RunResult health = run_trelm_within(args({"call", "health"}), 60s);
    return health.exit_code == 0 && health.out.find("\"schema\": 2") != std::string::npos;
  }
};

// A daemon that has answered `stop` no longer looks alive, and the next start waits for it to let
// the home go and then launches a new one.
TEST_F(DaemonFaultsTest, StopThenStartLeavesARunningDaemonEveryTime) {
  RunResult first = run_trelm_within(args({"start"}), 60s);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (int round = 0; round < 20; ++round) {
    const int old_pid = connection()["pid"].get<int>();
    RunResult stop = run_trelm_within(args({"stop"}), 60s);
    ASSERT_EQ(stop.exit_code, 0) << round << ": " << stop.err;
    ASSERT_EQ(stop.out, "\"stopping\"\n");
    RunResult start = run_trelm_within(args({"start"}), 60s);
    ASSERT_EQ(start.exit_code, 0) << round << ": " << start.err;
    ASSERT_TRUE(health_answers()) << "no daemon after round " << round;
    ASSERT_NE(connection()["pid"].get<int>(), old_pid) << round;
    ASSERT_TRUE(testing::wait_until([&] { return testing::daemons_serving(home_).size() == 1u; }, 20s)) << round;
  }
  EXPECT_EQ(run_trelm_within(args({"stop"}), 60s).exit_code, 0);
}

TEST_F(DaemonFaultsTest, BridgeStartedRightAfterStopLaunchesADaemon) {
  ASSERT_EQ(run_trelm_within(args({"start"}), 60s).exit_code, 0);
  const int old_pid = connection()["pid"].get<int>();
  ASSERT_EQ(run_trelm_within(args({"stop"}), 60s).exit_code, 0);
  // The bridge makes sure a daemon runs before it reads its (here empty) input.
  RunResult bridge = run_trelm_within(args({"mcp"}), 60s);
  EXPECT_EQ(bridge.exit_code, 0) << bridge.err;
  EXPECT_EQ(bridge.err, "");
  // Not the stopping daemon, which is gone once it has finished: a new one.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto pids = testing::daemons_serving(home_);
        return std::find(pids.begin(), pids.end(), old_pid) == pids.end();
      },
      20s));
  EXPECT_TRUE(health_answers());
  EXPECT_NE(connection()["pid"].get<int>(), old_pid);
  EXPECT_EQ(run_trelm_within(args({"stop"}), 60s).exit_code, 0);
}

// Sets an environment variable for the programs that a test runs, until the end of the scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnvironment() { ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

// The starters' deadline shortened to 1.5 s, and the launched daemon's opening of its database
// made to take 3.5 s, as the copy and check of a large database do.
struct SlowDatabaseCheck {
  ScopedEnvironment timeout{"TRELM_TEST_START_TIMEOUT_MS", "1500"};
  ScopedEnvironment delay{"TRELM_TEST_STATE_OPEN_DELAY_MS", "3500"};
};

const char* const STILL_CHECKING = "trelm: the daemon is still checking its database; waiting up to 600s for it\n";

// A daemon that start launched and that is still opening its database when the deadline comes
// is waited for: start succeeds once it answers, having said so once on standard error.
TEST_F(DaemonFaultsTest, StartWaitsForItsDaemonWhileTheDatabaseIsChecked) {
  SlowDatabaseCheck slow;
  RunResult start = run_trelm_within(args({"start"}), 120s);
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.err, STILL_CHECKING);
  EXPECT_NE(start.out.find(R"("schema":2)"), std::string::npos) << start.out;
  EXPECT_TRUE(health_answers());
  EXPECT_EQ(testing::daemons_serving(home_).size(), 1u);
}

// The MCP bridge's own start waits the same way and then serves.
TEST_F(DaemonFaultsTest, BridgeWaitsForItsDaemonWhileTheDatabaseIsChecked) {
  SlowDatabaseCheck slow;
  RunResult bridge = run_trelm_within(args({"mcp"}), 120s);
  EXPECT_EQ(bridge.exit_code, 0) << bridge.err;
  EXPECT_EQ(bridge.err, STILL_CHECKING);
  EXPECT_TRUE(health_answers());
}

// A launched daemon that ends while it is being waited for past the deadline fails the start as
// soon as it has ended, and a home owned by a process that never answers fails at the deadline.
TEST_F(DaemonFaultsTest, StartStillFailsForADeadDaemonOrAnOwnerThatNeverAnswers) {
  SlowDatabaseCheck slow;
  // A directory where the database file belongs: opening the state fails once the delay is over.
  std::filesystem::create_directories(home_ / "workspaces.kelb");
  const std::string log = (home_ / "daemon.log").string();
  RunResult dead = run_trelm_within(args({"start"}), 120s);
  EXPECT_EQ(dead.exit_code, 1);
  EXPECT_EQ(dead.err, std::string(STILL_CHECKING) + "trelm: daemon exited with exit code 1; inspect " + log + "\n");
  EXPECT_TRUE(testing::daemons_serving(home_).empty());

  const int owner = ::open((home_ / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(owner, 0);
  ASSERT_EQ(::flock(owner, LOCK_EX | LOCK_NB), 0);
  RunResult stuck = run_trelm_within(args({"start"}), 120s);
  ::close(owner);
  EXPECT_EQ(stuck.exit_code, 1);
  EXPECT_EQ(stuck.err, "trelm: daemon startup timed out after 1.5s; an existing or starting owner was left running; inspect " +
                           log + "\n");
  EXPECT_TRUE(testing::daemons_serving(home_).empty());
}

// `compact` right after `stop` finds the home still owned by a daemon that no longer listens: it
// waits for that daemon to let the home go, then compacts on the home itself.
TEST_F(DaemonFaultsTest, StopThenCompactCompactsTheHomeEveryTime) {
  for (int round = 0; round < 5; ++round) {
    RunResult start = run_trelm_within(args({"start"}), 60s);
    ASSERT_EQ(start.exit_code, 0) << round << ": " << start.err;
    RunResult stop = run_trelm_within(args({"stop"}), 60s);
    ASSERT_EQ(stop.out, "\"stopping\"\n") << round << ": " << stop.err;
    RunResult compact = run_trelm_within(args({"compact"}), 60s);
    EXPECT_EQ(compact.exit_code, 0) << round << ": " << compact.err;
    // The compaction's own answer, as compact JSON on one line.
    const nlohmann::json answer = nlohmann::json::parse(compact.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << round << ": " << compact.out;
    EXPECT_EQ(answer.dump() + "\n", compact.out) << round;
    for (const char* key : {"compacted", "reason", "threshold_bytes", "reclaimed_bytes", "before_bytes", "after_bytes"}) {
      ASSERT_TRUE(answer.contains(key)) << round << ": " << key << " missing in " << compact.out;
    }
    EXPECT_EQ(answer.at("compacted"), false) << compact.out;
    EXPECT_EQ(answer.at("reason"), "below_threshold") << compact.out;
    EXPECT_EQ(answer.at("threshold_bytes"), 1000000000u) << compact.out;
    EXPECT_EQ(answer.at("reclaimed_bytes"), 0u) << compact.out;
    EXPECT_TRUE(answer.at("before_bytes").is_number_unsigned()) << compact.out;
    EXPECT_EQ(answer.at("after_bytes"), answer.at("before_bytes")) << compact.out;
    EXPECT_EQ(compact.err.find("trelm: "), std::string::npos) << round << ": " << compact.err;
    ASSERT_TRUE(testing::wait_until([&] { return testing::daemons_serving(home_).empty(); }, 20s)) << round;
  }
}

// An owner of the home that answers nothing (its connection file names a port where nobody
// listens): `compact` works on the home once the owner lets go within the bound, and fails with
// the client's error when it holds on past it.
TEST_F(DaemonFaultsTest, CompactWaitsForASilentOwnerOnlyWithinTheBound) {
  ASSERT_EQ(run_trelm_within(args({"start"}), 60s).exit_code, 0);
  const std::string stale = testing::read_file(home_ / "connection.json");
  ASSERT_EQ(run_trelm_within(args({"stop"}), 60s).exit_code, 0);
  ASSERT_TRUE(testing::wait_until([&] { return testing::daemons_serving(home_).empty(); }, 20s));
  testing::write_file(home_ / "connection.json", stale);
  auto hold_lock = [&] {
    const int owner = ::open((home_ / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(owner, 0);
    EXPECT_EQ(::flock(owner, LOCK_EX | LOCK_NB), 0);
    return owner;
  };

  const int letting_go = hold_lock();
  std::thread release([&] {
    std::this_thread::sleep_for(1s);
    ::close(letting_go);
  });
  RunResult freed = run_trelm_within(args({"compact"}), 60s);
  release.join();
  EXPECT_EQ(freed.exit_code, 0) << freed.err;
  EXPECT_NE(freed.out.find("\"reason\":\"below_threshold\""), std::string::npos) << freed.out;

  const int holding_on = hold_lock();
  RunResult held;
  {
    ScopedEnvironment bound{"TRELM_TEST_START_TIMEOUT_MS", "1000"};
    held = run_trelm_within(args({"compact"}), 60s);
  }
  ::close(holding_on);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_EQ(held.err, "trelm: daemon unavailable; run trelm start or inspect daemon.log: could not connect to the daemon\n");
}

// Whether process `pid` holds an exclusive flock on `path`, read from /proc/locks so that looking
// takes no lock that the process could find taken.
bool holds_flock(pid_t pid, const std::filesystem::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, device;
    long owner = 0;
    if (!(fields >> number >> kind >> advisory >> mode >> owner >> device)) continue;
    const std::string inode = device.substr(device.rfind(':') + 1);
    if (kind == "FLOCK" && mode == "WRITE" && owner == pid && inode == std::to_string(file.st_ino)) return true;
  }
  return false;
}

// A daemon still opening its database owns the home before it publishes its connection file:
// `compact` finds no one to ask at first, and asks again once that daemon is up instead of
// waiting for a lock that a running daemon keeps.
TEST_F(DaemonFaultsTest, CompactAsksADaemonThatComesUpWhileItWaits) {
  std::optional<testing::ServeProcess> serve;
  {
    ScopedEnvironment delay{"TRELM_TEST_STATE_OPEN_DELAY_MS", "3000"};
    serve.emplace(home_);
  }
  ASSERT_TRUE(testing::wait_until([&] { return holds_flock(serve->pid(), home_ / "daemon.lock"); }, 20s));
  ASSERT_FALSE(std::filesystem::exists(home_ / "connection.json"));
  RunResult compact = run_trelm_within(args({"compact"}), 60s);
  EXPECT_EQ(compact.exit_code, 0) << compact.err;
  const nlohmann::json answer = nlohmann::json::parse(compact.out, nullptr, false);
  ASSERT_TRUE(answer.is_object() && answer.contains("reason")) << compact.out;
  EXPECT_EQ(answer.at("reason"), "below_threshold") << compact.out;
  // The daemon did the work and still serves.
  EXPECT_TRUE(health_answers());
  EXPECT_EQ(run_trelm_within(args({"stop"}), 60s).exit_code, 0);
  EXPECT_EQ(serve->wait_exit(20s), 0) << serve->stderr_text();
}

// Idle and slowly sending connections cost the daemon no worker: requests are still answered,
// and stop ends the process while they are open.
TEST_F(DaemonFaultsTest, IdleAndSlowConnectionsNeitherBlockRequestsNorTheStop) {
  raise_descriptor_limit();
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const auto p = port();
  OpenConnections open;
  // Kept-alive connections that have made one request and then say nothing.
  const std::string health = testing::post_request(auth(), R"({"operation":"health"})");
  for (int i = 0; i < 500; ++i) {
    int fd = testing::connect_local(p);
    ASSERT_GE(fd, 0) << i;
    open.add(fd);
    if (i % 50 == 0) {
      ASSERT_TRUE(testing::send_all(fd, health));
      ASSERT_EQ(testing::read_response(fd).status, 200) << i;
    }
  }
  open.add_slow_headers(p, 200);
  std::this_thread::sleep_for(2s);  // let the slow senders get going

  for (int i = 0; i < 3; ++i) {
    RawResponse r = testing::raw_exchange(p, health, 20s);
    EXPECT_EQ(r.status, 200) << i;
  }
  EXPECT_TRUE(health_answers());

  RunResult stop = run_trelm_within(args({"stop"}), 60s);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(serve.wait_exit(20s), std::optional<int>(0)) << serve.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(home_ / "connection.json"));
}

// After stop has been answered, a connection that stalls (idle, halfway through its head or
// halfway through its body) does not keep the process alive.
TEST_F(DaemonFaultsTest, StalledConnectionsDoNotDelayTheEndOfServe) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const auto p = port();
  OpenConnections open;
  int idle = testing::connect_local(p);
  int half_head = testing::connect_local(p);
  int half_body = testing::connect_local(p);
  ASSERT_TRUE(idle >= 0 && half_head >= 0 && half_body >= 0);
  open.add(idle);
  open.add(half_head);
  open.add(half_body);
  testing::send_all(half_head, "POST / HTTP/1.1\r\nHost: x\r\n");
  testing::send_all(half_body, "POST / HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\nContent-Length: 100\r\n\r\n{\"op");
  std::this_thread::sleep_for(200ms);

  RunResult stop = run_trelm_within(args({"stop"}), 60s);
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  // Within generous bounds of the one second the stop takes: the stalled connections' own
  // deadlines (ten seconds and more) would come much later.
  EXPECT_EQ(serve.wait_exit(8s), std::optional<int>(0)) << serve.stderr_text();
  // The request whose body had not arrived was not run: its connection is closed unanswered.
  RawResponse dropped = testing::read_response(half_body, 5s);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_TRUE(dropped.closed_by_server);
}

TEST_F(DaemonFaultsTest, AuthorizationMustMatchExactly) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const std::string body = R"({"operation":"maintenance_status"})";
  struct Case {
    const char* name;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"exact", auth(), 200},
      {"blanks after the colon", "Authorization:   Bearer " + token(), 200},
      {"trailing blank", auth() + " ", 401},
      {"trailing tab", auth() + "\t", 401},
      {"two trailing blanks", auth() + "  ", 401},
      {"one digit more", auth() + "0", 401},
  };
  for (const auto& c : cases) {
    RawResponse r = testing::raw_exchange(port(), testing::post_request(c.line, body), 10s);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "unauthorized") << c.name;
    }
  }
}

// A second Authorization field is refused like a wrong token, whichever of the two is right; and
// a request that fails the token check right behind an answered one still gets its refusal.
TEST_F(DaemonFaultsTest, TwoAuthorizationFieldsAndAPipelinedRefusal) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const std::string body = R"({"operation":"maintenance_status"})";
  const std::string wrong = "Authorization: Bearer " + std::string(64, '0');
  struct Case {
    const char* name;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"right, then wrong", auth() + "\r\n" + wrong},
      {"wrong, then right", wrong + "\r\n" + auth()},
      {"right twice", auth() + "\r\n" + auth()},
      {"right, then lower-case right", auth() + "\r\nauthorization: Bearer " + token()},
  };
  for (const auto& c : cases) {
    RawResponse r = testing::raw_exchange(port(), testing::post_request(c.lines, body), 10s);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, "unauthorized") << c.name;
  }

  // One write holding an authorized request and, behind it, one with a wrong token or none: both
  // are answered, in order, and the refusal closes the connection.
  for (const std::string& second : {wrong, std::string()}) {
    int fd = testing::connect_local(port());
    ASSERT_GE(fd, 0);
    testing::send_all(fd, testing::post_request(auth(), body) + testing::post_request(second, body));
    const auto replies = testing::read_responses_until_closed(fd, 10s);
    ::close(fd);
    ASSERT_EQ(replies.size(), 2u) << second;
    EXPECT_EQ(replies[0].status, 200) << second;
    EXPECT_EQ(replies[0].body, R"({"result":{"state":"ready"}})") << second;
    EXPECT_EQ(replies[1].status, 401) << second;
    EXPECT_EQ(replies[1].body, "unauthorized") << second;
    EXPECT_TRUE(replies[1].closed_by_server) << second;
  }
  // The same when the second request comes after the first answer has been read.
  int fd = testing::connect_local(port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, testing::post_request(auth(), body));
  EXPECT_EQ(testing::read_response(fd, 10s).status, 200);
  testing::send_all(fd, testing::post_request(wrong, body));
  const auto late = testing::read_responses_until_closed(fd, 10s);
  ::close(fd);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].status, 401);
  EXPECT_EQ(late[0].body, "unauthorized");
}

// A body whose length is malformed is answered at once with an empty 500 after the token,
// method and slot checks, and holds nothing; a head that does not parse gets the server's 400.
TEST_F(DaemonFaultsTest, MalformedLengthsAreAnsweredAtOnceAndHoldNoSlot) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const auto p = port();
  auto request = [&](const std::string& method, const std::string& auth_line, const std::string& length_lines) {
    std::string r = method + " / HTTP/1.1\r\nHost: x\r\n";
    if (!auth_line.empty()) r += auth_line + "\r\n";
    return r + length_lines + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"negative", request("POST", auth(), "Content-Length: -5\r\n"), 500, ""},
      {"not a number", request("POST", auth(), "Content-Length: abc\r\n"), 500, ""},
      {"plus sign", request("POST", auth(), "Content-Length: +5\r\n"), 500, ""},
      {"two values in one field", request("POST", auth(), "Content-Length: 5, 6\r\n"), 500, ""},
      {"two different fields", request("POST", auth(), "Content-Length: 5\r\nContent-Length: 6\r\n"), 500, ""},
      {"length and chunked", request("POST", auth(), "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 500, ""},
      {"unknown coding", request("POST", auth(), "Transfer-Encoding: gzip\r\n"), 500, ""},
      {"negative without token", request("POST", "", "Content-Length: -5\r\n"), 401, "unauthorized"},
      {"negative with GET", request("GET", auth(), "Content-Length: -5\r\n"), 405, "POST required"},
      {"head that does not parse", "this is not HTTP\r\n\r\n", 400, ""},
      {"field without a colon", "POST / HTTP/1.1\r\nHost x\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    // Answered at once: well before any deadline of the server (ten seconds and more).
    RawResponse r = testing::raw_exchange(p, c.request, 8s);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Two equal lengths agree: the request goes through.
  const std::string body = R"({"operation":"maintenance_status"})";
  RawResponse same = testing::raw_exchange(
      p, request("POST", auth(), fmt::format("Content-Length: {0}\r\nContent-Length: {0}\r\n", body.size())) + body);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, R"({"result":{"state":"ready"}})");

  // Many malformed requests and many bodies that never finish hold no request slot.
  OpenConnections open;
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connect_local(p);
    ASSERT_GE(fd, 0);
    open.add(fd);
    testing::send_all(fd, request("POST", auth(), "Content-Length: -5\r\n"));
    int slow = testing::connect_local(p);
    ASSERT_GE(slow, 0);
    open.add(slow);
    testing::send_all(slow, request("POST", auth(), "Content-Length: 100\r\n") + "{\"oper");
  }
  std::this_thread::sleep_for(300ms);
  RawResponse r = testing::raw_exchange(p, testing::post_request(auth(), body), 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":{"state":"ready"}})");
}

TEST_F(DaemonFaultsTest, HangUpStopsOrderly) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  ::kill(serve.pid(), SIGHUP);
  EXPECT_EQ(serve.wait_exit(20s), std::optional<int>(0)) << serve.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(home_ / "connection.json"));
}

TEST_F(DaemonFaultsTest, ConfigWithByteOrderMarkIsRead) {
  write_config("\xEF\xBB\xBF# settings\ncompression_level = 5\n");
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  RunResult health = run_trelm_within(args({"call", "health"}), 60s);
  EXPECT_EQ(health.exit_code, 0) << health.err;
  EXPECT_NE(health.out.find("\"compression_level\": 5"), std::string::npos) << health.out;

  // A mark followed at once by a bad value: the position ignores the mark.
  testing::TempDir other;
  const auto bad_home = other.path() / "h";
  std::filesystem::create_directories(bad_home);
  testing::write_file(bad_home / "config.toml", "\xEF\xBB\xBFport = 70000\n");
  RunResult bad = run_trelm_within({"--home", bad_home.string(), "start"}, 60s);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "trelm: TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | port = 70000\n"
            "  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16\n\n");
}

TEST_F(DaemonFaultsTest, ControlCharactersOfTheConfigAreShownEscaped) {
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"escape in a quoted key", "\"\\u001b[2Jx\" = 1\n",
       "trelm: TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \"\\u001b[2Jx\" = 1\n"
       "  | ^^^^^^^^^^^^\n"
       "unknown field `\\u{1b}[2Jx`, expected one of `compression_level`, `port`, `max_file_bytes`, "
       "`max_results`, `task_timeout_seconds`, `max_output_bytes`, `max_cached_bases`, `max_run_history`, "
       "`temporary_ttl_seconds`, `temporary_max_ttl_seconds`, `max_temporary_copies`, `max_recovery_bytes`, "
       "`auto_compact`, `compact_interval_seconds`, `compact_idle_seconds`, `compact_min_reclaim_bytes`\n\n"},
      {"raw escape on the line", "port = 1\x1b[2J\n",
       "trelm: TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | port = 1\\u{1b}[2J\n"
       "  |         ^^^^^^\n"
       "expected newline, `#`\n\n"},
      {"raw control in a comment", "port = 1 # \x07\x08\n",
       "trelm: TOML parse error at line 1, column 12\n"
       "  |\n"
       "1 | port = 1 # \\u{7}\\u{8}\n"
       "  |            ^^^^^\n"
       "invalid control character in comment\n\n"},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    RunResult start = run_trelm_within(args({"start"}), 60s);
    EXPECT_EQ(start.exit_code, 1) << c.name;
    EXPECT_EQ(start.err, c.expected) << c.name;
    for (char ch : start.err) {
      EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\n') << c.name << ": raw control character";
    }
  }
}

TEST_F(DaemonFaultsTest, HelpOfCallListsTheOperations) {
  RunResult help = run_trelm_within({"help", "call"}, 60s);
  EXPECT_EQ(help.exit_code, 0) << help.err;
  std::set<std::string> words;
  std::string word;
  for (char c : help.out + "\n") {
    if (c == ' ' || c == ',' || c == '\n') {
      if (!word.empty()) words.insert(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  for (const char* own : {"health", "maintenance_status", "database_compact", "stop"}) {
    EXPECT_TRUE(words.count(own)) << own << "\n" << help.out;
  }
  for (const ToolSpec& spec : tool_specs()) {
    EXPECT_TRUE(words.count(std::string(spec.name))) << spec.name << "\n" << help.out;
  }
  EXPECT_EQ(help.out.find("trelm_repo_list"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace trelm
