// The daemon as a real process on a temporary home: serve, the HTTP refusals, call, stop, the
// interrupt signals, start with its races and failures, and the client commands' messages.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_test_support.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::RawResponse;
using testing::RunResult;

// Each test drives the built program from outside, as child processes working on one home
// directory, and judges it by exit codes, exact output, files left in the home and raw HTTP
// answers. A test that needs settings writes the config before launching anything, then starts a
// ServeProcess and waits for readiness, because the port, token and pid it uses next are read from
// connection.json. From there it goes through client commands, which find the daemon by that same
// file, or through hand-written requests on a socket. The start tests have no ServeProcess, so
// they look for daemons by the home they serve.
class DaemonProcessTest : public testing::DaemonHomeTest {};

// Exact standard output of a health call: keys sorted, two-space indent, final newline. It fits
// only a home configured with compression_level 5 whose database is new, and the version and
// schema values must change along with the program's.
const char* HEALTH_PRETTY =
    "{\n"
    "  \"compression_level\": 5,\n"
    "  \"recovery\": {\n"
    "    \"integrity_checked\": true,\n"
    "    \"state\": \"new\"\n"
    "  },\n"
    "  \"schema\": 2,\n"
    "  \"version\": \"0.3.1\"\n"
    "}\n";

TEST_F(DaemonProcessTest, ServePublishesConnectionAndOwnsTheHome) {
  write_config("compression_level = 5\n");
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();

  struct stat st{};
  ASSERT_EQ(::stat((home_ / "connection.json").c_str(), &st), 0);
  // The file holds the bearer token, so group and others get no access. The mask drops the
  // file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::read_file(home_ / "connection.json");
  // regex_match has to consume the whole text, so key order, the lack of spaces and the lack of a
  // final newline are all pinned here.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"url":"http://127\.0\.0\.1:[0-9]+/","token":"[0-9a-f]{64}","pid":[0-9]+\})")))
      << text;
  EXPECT_EQ(connection()["pid"].get<int>(), serve.pid());
  EXPECT_NE(port(), 0);

  // The losing process must leave the winner untouched: the first daemon keeps running and its
  // connection file stays byte for byte the same, so clients still reach it.
  RunResult second = testing::run_trelm(args({"serve"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("trelm: another daemon owns this home: ")) << second.err;
  EXPECT_FALSE(serve.exited());
  EXPECT_EQ(testing::read_file(home_ / "connection.json"), text);

  RunResult health = testing::run_trelm(args({"call", "health"}));
  EXPECT_EQ(health.exit_code, 0) << health.err;
  EXPECT_EQ(health.out, HEALTH_PRETTY);
}

// The files a clean start removes are held open by the daemon only until it serves: then they
// are closed (which gives their blocks back), not at its stop.
TEST_F(DaemonProcessTest, AServingDaemonLetsGoOfTheFilesItsStartRemoved) {
  {
    // A first run with an orderly stop leaves a cleanly closed home behind, which is what makes
    // the later start report the state "clean" instead of "new".
    testing::ServeProcess first(home_);
    ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
    ASSERT_EQ(testing::run_trelm(args({"stop"})).exit_code, 0);
    ASSERT_EQ(first.wait_exit(), std::optional<int>(0));
  }
  const auto snapshot = home_ / "workspaces.kelb.recovery.partial";
  const auto backup = home_ / "workspaces.kelb.recovery.bak";
  { std::ofstream(backup) << "an older backup"; }
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_FALSE(std::filesystem::exists(backup));
  // On Linux a descriptor whose file has been unlinked reads back through /proc as the old path
  // followed by " (deleted)", so a removed file that is still open can be recognised by name.
  auto removed_still_held = [&] {
    std::vector<std::string> held;
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(serve.pid()) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      // A descriptor may close between the listing and this read. The error code then leaves an
      // empty target, which matches neither path, instead of throwing.
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
      if (target == snapshot.string() + " (deleted)" || target == backup.string() + " (deleted)") {
        held.push_back(target);
      }
    }
    return held;
  };
  // Readiness can be seen before the files are closed, so the check polls. The loop ends at the
  // first empty list, and the 20 seconds only bound a failing run.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!removed_still_held().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(removed_still_held(), std::vector<std::string>{});
  // A process that has ended would show no held files either, so the empty list counts only while
  // the daemon is alive.
  EXPECT_FALSE(serve.exited());
  RunResult health = testing::run_trelm(args({"call", "health"}));
  EXPECT_NE(health.out.find("\"state\": \"clean\""), std::string::npos) << health.out;
}

TEST_F(DaemonProcessTest, HttpRefusalsAndBodyLimit) {
  // The limit is twice max_file_bytes but at least 1 MiB; twice 100 is far below that, so the
  // floor applies.
  write_config("max_file_bytes = 100\n");  // body limit: 1 MiB
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  const auto p = port();
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const std::string token = connection()["token"];
  // HTTP statuses report refusals of the request itself, while a faulty operation still gets 200
  // with an error in the JSON. The last two cases sit on either side of the limit: 1048576 spaces
  // are accepted and parsed to the end, hence column 1048577, and one more byte gives 413.
  const std::vector<Case> cases = {
      {"no token", testing::post_request("", R"({"operation":"health"})"), 401, "unauthorized"},
      {"GET with token", testing::post_request(auth(), "", "GET"), 405, "POST required"},
      {"lower-case header", testing::post_request("authorization: Bearer " + token, R"({"operation":"maintenance_status"})"),
       200, R"({"result":{"state":"ready"}})"},
      {"operation not a string", testing::post_request(auth(), R"({"operation":5})"), 200, R"({"error":"missing operation"})"},
      {"at the limit", testing::post_request(auth(), std::string(1048576, ' ')), 200,
       R"({"error":"EOF while parsing a value at line 1 column 1048577"})"},
      {"one byte over", testing::post_request(auth(), std::string(1048577, ' ')), 413, "body too large"},
  };
  for (const auto& c : cases) {
    RawResponse r = testing::raw_exchange(p, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST_F(DaemonProcessTest, StopEndsTheProcessAndDropsRequestsNotYetReceived) {
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  // A request whose body is still arriving has not been received when the stop comes: it is not
  // run, and it does not hold the stop up.
  int fd = testing::connect_local(port());
  ASSERT_GE(fd, 0);
  const std::string body = R"({"operation":"health"})";
  // The header announces all 22 bytes of the body but only 5 are sent, so the daemon is left
  // waiting for 17 more.
  testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body.substr(0, 5));
  // Gives the daemon time to accept the connection and read the partial request, so that the stop
  // meets it half received.
  std::this_thread::sleep_for(100ms);

  RunResult stop = testing::run_trelm(args({"stop"}));
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.out, "\"stopping\"\n");
  // The exit is awaited before the remaining bytes are sent, which proves that the stop did not
  // depend on them.
  EXPECT_EQ(serve.wait_exit(), std::optional<int>(0));
  testing::send_all(fd, body.substr(5));
  RawResponse late = testing::read_response(fd);
  ::close(fd);
  EXPECT_EQ(late.status, 0);
  EXPECT_TRUE(late.closed_by_server);

  EXPECT_FALSE(std::filesystem::exists(home_ / "connection.json"));
  RunResult again = testing::run_trelm(args({"stop"}));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(again.err.starts_with("trelm: daemon not running; run trelm start: ")) << again.err;
}

TEST_F(DaemonProcessTest, InterruptSignalsStopOrderly) {
  // Each signal gets a fresh daemon on the same home, so every later round also needs the previous
  // one to have released it. Exit code 0 tells a handled signal from death by its default action.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    testing::ServeProcess serve(home_);
    ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
    ::kill(serve.pid(), sig);
    EXPECT_EQ(serve.wait_exit(), std::optional<int>(0)) << sig;
    EXPECT_FALSE(std::filesystem::exists(home_ / "connection.json")) << sig;
  }
}

TEST_F(DaemonProcessTest, StartLaunchesOneDetachedDaemonEvenWhenRacing) {
  // The async policy is required: with the default one both calls could be deferred until get()
  // and run one after the other, with no race.
  auto first = std::async(std::launch::async, [&] { return testing::run_trelm(args({"start"})); });
  auto second = std::async(std::launch::async, [&] { return testing::run_trelm(args({"start"})); });
  RunResult a = first.get(), b = second.get();
  // No config is written here, so the compression level is the default 3. Both clients must print
  // the same health, whichever of them launched the daemon.
  const std::string health =
      R"({"compression_level":3,"recovery":{"integrity_checked":true,"state":"new"},"schema":2,"version":"0.3.1"})"
      "\n";
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(a.out, health);
  EXPECT_EQ(b.out, health);
  auto daemons = testing::daemons_serving(home_);
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(connection()["pid"].get<int>(), daemons[0]);
  // Detached: its own session, so a terminal's hang-up does not reach it.
  const std::string stat = testing::read_file("/proc/" + std::to_string(daemons[0]) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or a closing one, so
  // parsing starts two characters past the last ')'. From "812 (x) S 1 812 812" the four reads
  // give S, 1, 812 and 812.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, sid;
  fields >> state >> ppid >> pgrp >> sid;
  // A session's id is the pid of its leader, so equality means the daemon leads its own.
  EXPECT_EQ(sid, std::to_string(daemons[0]));

  // A running daemon answers the next start at once.
  RunResult third = testing::run_trelm(args({"start"}));
  EXPECT_EQ(third.out, health);
  EXPECT_EQ(testing::daemons_serving(home_), daemons);

  EXPECT_EQ(testing::run_trelm(args({"stop"})).exit_code, 0);
  // The daemon was launched by the start command and is not this test's child, so its end is found
  // by polling.
  EXPECT_TRUE(testing::wait_until([&] { return testing::daemons_serving(home_).empty(); }));
}

TEST_F(DaemonProcessTest, StartWithInvalidConfigLaunchesNothing) {
  // The value exceeds the highest port, 65535. It begins after the seven characters "port = ",
  // hence column 8 in the message.
  write_config("port = 70000\n");
  RunResult start = testing::run_trelm(args({"start"}));
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_TRUE(start.err.starts_with("trelm: TOML parse error at line 1, column 8\n")) << start.err;
  // The log belongs to a launched daemon, so its absence shows that the config was refused before
  // any launch.
  EXPECT_FALSE(std::filesystem::exists(home_ / "daemon.log"));
  EXPECT_TRUE(testing::daemons_serving(home_).empty());
}

TEST_F(DaemonProcessTest, StartFailsQuicklyWhenThePortIsTaken) {
  // The port stays zero for bind, so the kernel picks a free one and getsockname reads it back.
  // Close-on-exec keeps the spawned programs from inheriting the listener.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);
  write_config("port = " + std::to_string(taken) + "\n");

  const auto started = std::chrono::steady_clock::now();
  RunResult start = testing::run_trelm(args({"start"}));
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(blocker);
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.err, "trelm: daemon exited with exit code 1; inspect " + (home_ / "daemon.log").string() + "\n");
  EXPECT_LT(took, 12s);  // it fails as soon as the child has died, not at the 15-second deadline
  // The client reports only the exit code and where to look; the reason itself is written to the
  // log by the child.
  const std::string log = testing::read_file(home_ / "daemon.log");
  EXPECT_NE(log.find(fmt::format("trelm: cannot listen on 127.0.0.1:{}: Address already in use", taken)), std::string::npos)
      << log;
}

TEST_F(DaemonProcessTest, ClientCommandMessagesWithoutDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err_prefix;
  };
  const std::string not_running = "trelm: daemon not running; run trelm start: ";
  std::filesystem::create_directories(home_);
  // The malformed arguments fail with their own messages although no daemon runs, so the JSON is
  // checked before the connection is looked up. A "-" takes the JSON from standard input, where
  // empty input and invalid UTF-8 fail differently.
  const std::vector<Case> cases = {
      {{"stop"}, "", "", not_running},
      {{"call", "health"}, "", "", not_running},
      {{"call", "health", "--json", "{"}, "", "", "trelm: EOF while parsing an object at line 1 column 2"},
      {{"call", "health", "--json", "-"}, "", "", "trelm: EOF while parsing a value at line 1 column 1"},
      {{"call", "health", "--json", "-"}, "\xff", "", "trelm: stream did not contain valid UTF-8"},
      {{"compact"}, "", "", "trelm: no database to compact\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> full = args({});
    full.insert(full.end(), c.args.begin(), c.args.end());
    RunResult r = testing::run_trelm(full, c.input);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.args[0] << ": " << r.err;
  }
  // No daemon has served this home, so the lock file comes from the client commands above.
  EXPECT_TRUE(std::filesystem::exists(home_ / "daemon.lock"));

  // A connection file that points elsewhere is refused before anything is sent.
  testing::write_file(home_ / "connection.json", R"({"url":"http://10.1.2.3:80/","token":"x","pid":1})");
  RunResult remote = testing::run_trelm(args({"stop"}));
  EXPECT_EQ(remote.err, "trelm: refusing non-loopback daemon address\n");
  // This address passes the loopback check, so the failure comes from connecting. A file without a
  // live daemon behind it gets a different message from a missing file.
  testing::write_file(home_ / "connection.json", R"({"url":"http://127.0.0.1:1/","token":"x","pid":1})");
  RunResult stale = testing::run_trelm(args({"stop"}));
  EXPECT_TRUE(stale.err.starts_with("trelm: daemon unavailable; run trelm start or inspect daemon.log: ")) << stale.err;
}

TEST_F(DaemonProcessTest, DoctorPrintsGitAndHomeThenNeedsTheDaemon) {
  write_config("compression_level = 9\n");
  RunResult down = testing::run_trelm(args({"doctor"}));
  EXPECT_EQ(down.exit_code, 1);
  // Doctor reads the config itself, so the git and home lines appear on standard output even when
  // the daemon query then fails the command.
  EXPECT_TRUE(std::regex_match(down.out, std::regex("git version [^\n]+\nhome=" + home_.string() + " compression_level=9\n")))
      << down.out;
  EXPECT_TRUE(down.err.starts_with("trelm: daemon not running; run trelm start")) << down.err;

  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  RunResult up = testing::run_trelm(args({"doctor"}));
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_NE(up.out.find("\ndaemon={\"compression_level\":9,"), std::string::npos) << up.out;
  // With the daemon holding the home, compact is handed to it.
  RunResult compact = testing::run_trelm(args({"compact"}));
  EXPECT_EQ(compact.exit_code, 0) << compact.err;
  // Declining to compact is a normal result with a reason, not an error, so the command still
  // exits with 0.
  EXPECT_NE(compact.out.find("\"reason\":\"below_threshold\""), std::string::npos) << compact.out;
  EXPECT_FALSE(serve.exited()) << "the daemon answered the compaction and keeps serving";
}

}  // namespace
}  // namespace trelm
