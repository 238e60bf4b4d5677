// The daemon's HTTP server and client, in process: refusals and their order, the body limit,
// the in-flight limit, a stalled sender, stopping with requests in flight, and the client's
// handling of replies, refusals and addresses.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_test_support.hpp"
#include "front/transport.hpp"
#include "test_server.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawResponse;

// Wrong tokens in these tests are mostly 64 characters too, made of 'b', 'c' or 'f', so their
// refusal turns on content; TOKEN.substr(1), with 63, turns on length instead.
const std::string TOKEN(64, 'a');
// Must stay below TOKEN: namespace-scope strings of one source are built in the order they are
// defined.
const std::string AUTH = "Authorization: Bearer " + TOKEN;

// The token goes in as its own argument, so a test sets only the options it is about. The result
// can be empty, and each caller asserts it before using the port.
std::unique_ptr<DaemonServer> start_server(DaemonRequestHandler handler, DaemonServerOptions options = {}) {
  return testing::start_test_server(TOKEN, std::move(handler), std::move(options));
}

DaemonRequestHandler echo_handler() {
  // The body comes back as a JSON string under "result": the body x gives {"result":"x"}, so a
  // test can tell from the reply which request was answered.
  return [](std::string body) { return testing::echo_reply(body); };
}

// Answers "done"; the body "slow" first waits at the gate.
DaemonRequestHandler done_after_gate(Gate& gate) {
  // The gate is captured by reference and has to outlive the server, so tests declare it before
  // the server.
  return [&gate](std::string body) {
    // Any other body passes straight through, which lets a test send "fast" while the "slow" ones
    // hold their slots.
    if (body == "slow") gate.wait();
    return std::string(R"({"result":"done"})");
  };
}

// Publishes a server the way the client looks for it, in connection.json under the home. The
// directory must already exist, since the file is opened without creating folders.
void write_connection(const std::filesystem::path& home, std::uint16_t port, const std::string& token) {
  // Doubled braces are fmt's escape for literal ones. The token goes in unescaped, so it must not
  // hold quotes or backslashes. The pid is a fixed 1, as the server runs inside the test process.
  testing::write_file(home / "connection.json",
                      fmt::format(R"({{"url":"http://127.0.0.1:{}/","token":"{}","pid":1}})", port, token));
}

// A reply's head, its date (which changes) shown as "D".
std::string head_without_date(const std::string& head) {
  // Searching with the line break in front matches a header name at the start of a line, not the
  // same text inside another value.
  const std::size_t at = head.find("\r\nDate: ");
  // A head without a date comes back unchanged, so a comparison with a text that has "Date: D"
  // fails and shows the real head.
  if (at == std::string::npos) return head;
  // Starts past the line break that was matched, or that one would be found again. A further
  // header must follow the date, because a stored head stops before its closing blank line; here
  // Server follows.
  const std::size_t end = head.find("\r\n", at + 2);
  // "\r\nDate: " is 8 characters long, so at + 8 is the first character of the date itself.
  return head.substr(0, at + 8) + "D" + head.substr(end);
}

// The order shows in the GET without a token: it breaks both rules and gets 401, not 405, so a
// caller without the token learns nothing about methods.
TEST(DaemonServer, RefusesInOrderTokenThenMethod) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // The header name may be in any case, while the scheme must be exactly "Bearer" with one blank
  // after it. The two cases that reach the handler also show the body arriving unchanged.
  const std::vector<Case> cases = {
      {"no token", testing::post_request("", "{}"), 401, "unauthorized"},
      {"no token, GET", testing::post_request("", "", "GET"), 401, "unauthorized"},
      {"wrong token", testing::post_request("Authorization: Bearer " + std::string(64, 'b'), "{}"), 401, "unauthorized"},
      {"token one digit short", testing::post_request("Authorization: Bearer " + TOKEN.substr(1), "{}"), 401, "unauthorized"},
      {"lower-case scheme", testing::post_request("Authorization: bearer " + TOKEN, "{}"), 401, "unauthorized"},
      {"two blanks", testing::post_request("Authorization: Bearer  " + TOKEN, "{}"), 401, "unauthorized"},
      {"token, GET", testing::post_request(AUTH, "", "GET"), 405, "POST required"},
      {"token, PUT", testing::post_request(AUTH, "{}", "PUT"), 405, "POST required"},
      {"lower-case header name", testing::post_request("authorization: Bearer " + TOKEN, "x"), 200, R"({"result":"x"})"},
      {"token, POST", testing::post_request(AUTH, "{}"), 200, R"({"result":"{}"})"},
  };
  // Every case gets a connection of its own, so a refusal that closes its connection cannot
  // disturb the next case.
  for (const auto& c : cases) {
    RawResponse r = testing::raw_exchange(server->port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // Handler replies are JSON, while the server's own refusals are plain text.
    const std::string type = c.status == 200 ? "Content-Type: application/json" : "Content-Type: text/plain; charset=UTF-8";
    EXPECT_NE(r.head.find(type), std::string::npos) << c.name << "\n" << r.head;
  }
  // The slot is released just after the reply is written, so give that a moment.
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }, 2s));
}

// Trying the wrong header first and then last shows that the server picks neither the first nor
// the last of several headers.
TEST(DaemonServer, OnlyASingleAuthorizationHeaderIsAccepted) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  const std::string bad = "Authorization: Bearer " + std::string(64, 'c');
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(bad + "\r\n" + AUTH, "{}")).status, 401);
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH + "\r\n" + bad, "{}")).status, 401);
  // Two identical, correct headers are refused as well, so the number of headers matters and not
  // just their values.
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH + "\r\n" + AUTH, "{}")).status, 401);
  // The same token sent once is accepted, so the refusals above come from the doubled header.
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH, "{}")).status, 200);
}

TEST(DaemonServer, BodyLimitAcceptsExactlyTheLimit) {
  DaemonServerOptions options;
  options.body_limit = 1000;
  // Atomic because the handler runs on the server's threads while the test reads the count on its
  // own.
  std::atomic<int> handled{0};
  auto server = start_server(
      [&](std::string body) {
        ++handled;
        // Replies with the length received, as a JSON number: 1000 bytes give {"result":1000},
        // which shows that the body arrived whole.
        return fmt::format(R"({{"result":{}}})", body.size());
      },
      options);
  ASSERT_TRUE(server);
  RawResponse at_limit = testing::raw_exchange(server->port(), testing::post_request(AUTH, std::string(1000, 'x')));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, R"({"result":1000})");

  // One byte over, and announced in Content-Length, so the server can know the size before it
  // reads the body.
  RawResponse over = testing::raw_exchange(server->port(), testing::post_request(AUTH, std::string(1001, 'x')));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "body too large");

  // Without a length up front the limit is found while reading.
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal: 3e9 is 3*256 + 14*16 + 9 = 1001, one byte over the limit. The
  // chunk of size 0 ends the body properly, so the size is the one thing wrong with it.
  chunked += "3e9\r\n" + std::string(1001, 'y') + "\r\n0\r\n\r\n";
  RawResponse over_chunked = testing::raw_exchange(server->port(), chunked);
  EXPECT_EQ(over_chunked.status, 413);
  EXPECT_EQ(over_chunked.body, "body too large");
  // Just the request at the limit reached the handler; both oversized bodies were refused before
  // it.
  EXPECT_EQ(handled.load(), 1);
  // The slot is released just after the reply is written, so give that a moment.
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }, 2s));
}

TEST(DaemonServer, ThirtyThirdConcurrentRequestIsBusy) {
  Gate gate;
  // No options are given, so this checks the default limit of 32 requests in flight.
  auto server = start_server(done_after_gate(gate));
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  std::vector<std::future<RawResponse>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      // The 20 s also bound an early end of the test: futures from std::async block in their
      // destructors, and these are destroyed before the opener, which was declared earlier, opens
      // the gate.
      return testing::raw_exchange(server->port(), testing::post_request(AUTH, "slow"), 20s);
    }));
  }
  // Once 32 handlers wait at the gate, all slots are known to be taken, so the exact count and the
  // busy reply below do not depend on timing.
  ASSERT_TRUE(gate.wait_for_waiting(32));
  EXPECT_EQ(server->in_flight(), 32u);

  // "fast" does not wait at the gate, so if it got a slot it would be answered "done"; a busy
  // reply can come only from the limit.
  RawResponse busy = testing::raw_exchange(server->port(), testing::post_request(AUTH, "fast"), 5s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  // The whole head is compared, order of headers included. Content-Length 4 is the length of
  // "busy", and the connection is closed after the refusal.
  EXPECT_EQ(head_without_date(busy.head),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 4\r\n"
            "Date: D\r\nServer: trelm/0.3.1\r\nConnection: close");
  // The token is still checked first.
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request("", "fast"), 5s).status, 401);

  // The gate stays open from here on, so later requests pass whatever their body is.
  gate.open();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  // Slots are released shortly after the replies are written, so without this wait the next
  // request could still be refused as busy.
  ASSERT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }));
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH, "fast")).status, 200);
}

TEST(DaemonServer, StalledBodyEndsThatRequestOnly) {
  DaemonServerOptions options;
  // Short enough for a quick test, and far below the 5 s that the read of the stalled reply
  // allows.
  options.body_timeout = 300ms;
  auto server = start_server(echo_handler(), options);
  ASSERT_TRUE(server);
  int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  // Announces 10 bytes but sends 3, so the server keeps waiting for the other 7 until the body
  // time-out ends the request.
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nContent-Length: 10\r\n\r\nabc";
  testing::send_all(fd, head);
  // Others are served while the stalled sender waits.
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH, "{}")).status, 200);
  RawResponse stalled = testing::read_response(fd, 5s);
  // The echo handler would have answered 200 with "abc", so a 500 with an empty body shows that
  // the partial body was not handed to it.
  EXPECT_EQ(stalled.status, 500);
  EXPECT_EQ(stalled.body, "");
  ::close(fd);
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }, 2s));
}

TEST(DaemonServer, ClientDroppingMidBodyLeavesServerServing) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  // 40 is more than the default 32 slots: if each dropped request kept one, the request at the end
  // would be refused as busy.
  for (int i = 0; i < 40; ++i) {
    int fd = testing::connect_local(server->port());
    ASSERT_GE(fd, 0);
    // Announces 100 bytes and sends the 7 of "partial", so the close that follows cuts the body
    // short.
    testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nContent-Length: 100\r\n\r\npartial");
    ::close(fd);
  }
  ASSERT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }));
  EXPECT_EQ(testing::raw_exchange(server->port(), testing::post_request(AUTH, "{}")).status, 200);
}

TEST(DaemonServer, StopAnswersRequestsInFlight) {
  Gate gate;
  auto server = start_server([&](std::string) {
    gate.wait();
    return std::string(R"({"result":"late"})");
  });
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  // Copied up front, because stop() runs on another thread later and the port is needed again
  // after it, to show that nothing listens there.
  const auto port = server->port();
  auto pending = std::async(std::launch::async, [&] {
    return testing::raw_exchange(port, testing::post_request(AUTH, "{}"), 20s);
  });
  // The request has to be inside its handler before the stop begins, or the stop could come first
  // and leave nothing in flight to wait for.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // stop() blocks until the handler returns, so it runs on its own thread; called here, it would
  // never reach the line that opens the gate.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);  // waits for the request
  gate.open();
  stopped.get();
  // The client gets its full reply although the server was already stopping when the handler
  // finished.
  RawResponse r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":"late"})");
  // With the server stopped the port refuses new connections, which connect_local reports as -1.
  EXPECT_LT(testing::connect_local(port), 0);
}

TEST(DaemonServer, ListenerFailureIsReportedAndStopStillDrains) {
  Gate gate;
  auto server = start_server([&](std::string) {
    gate.wait();
    return std::string(R"({"result":1})");
  });
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  // A healthy server has no failure to report, so the wait runs out its 50 ms and comes back
  // empty.
  EXPECT_FALSE(server->wait_for_failure(50ms));
  auto pending = std::async(std::launch::async, [&] {
    return testing::raw_exchange(server->port(), testing::post_request(AUTH, "{}"), 20s);
  });
  // The request must be in its handler before the listener breaks, so that there is something left
  // to drain.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  server->break_listener_for_testing();
  // The failure is reported once the request in flight has been answered.
  EXPECT_FALSE(server->wait_for_failure(300ms));
  gate.open();
  // Opening the gate lets the request finish, and then the failure comes out; the 10 s are only an
  // upper bound.
  auto failure = server->wait_for_failure(10s);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "the daemon's HTTP server stopped receiving requests");
  EXPECT_EQ(failure->causes().size(), 1u);  // the system's reason
  EXPECT_EQ(pending.get().status, 200);
  // Stopping after a listener failure has to return as usual, with no request left to wait for.
  server->stop();
}

TEST(DaemonServer, PortInUseFails) {
  auto first = start_server(echo_handler());
  ASSERT_TRUE(first);
  DaemonServerOptions options;
  // Set by hand because this test calls DaemonServer::start directly, to choose the port;
  // start_server takes no port.
  options.token = TOKEN;
  auto second = DaemonServer::start(first->port(), options, echo_handler());
  ASSERT_FALSE(second);
  // The message names the address that was tried, and the system's reason follows as its single
  // cause.
  EXPECT_EQ(second.error().message(), fmt::format("cannot listen on 127.0.0.1:{}", first->port()));
  ASSERT_EQ(second.error().causes().size(), 1u);
  EXPECT_NE(second.error().causes()[0].find("Address already in use"), std::string::npos);
}

TEST(DaemonClient, TurnsRepliesIntoResultsAndErrors) {
  // Needs no lock as long as it changes only between calls: call_daemon waits for the reply, so
  // the handler has read the text before the next one is set.
  std::string next_reply;
  auto server = start_server([&](std::string) { return next_reply; });
  ASSERT_TRUE(server);
  testing::TempDir home;
  write_connection(home.path(), server->port(), TOKEN);
  struct Case {
    std::string reply;
    // Empty means that an error is expected. A JSON null is a value of its own here: the call
    // succeeded and its result is null.
    std::optional<nlohmann::json> result;
    std::string error;
  };
  // A reply without "result", even one that is not an object, counts as a null result. "error"
  // wins over "result" when both are there, and an error that is not a string becomes the fixed
  // text "daemon error".
  const std::vector<Case> cases = {
      {R"({"result":{"b":1,"a":[true,null]}})", nlohmann::json::parse(R"({"a":[true,null],"b":1})"), ""},
      {R"({"result":null})", nlohmann::json(nullptr), ""},
      {R"({})", nlohmann::json(nullptr), ""},
      {R"([1,2])", nlohmann::json(nullptr), ""},
      {R"({"error":"outer: inner: root"})", std::nullopt, "outer: inner: root"},
      {R"({"error":{"x":1},"result":3})", std::nullopt, "daemon error"},
  };
  for (const auto& c : cases) {
    next_reply = c.reply;
    auto result = call_daemon(home.path(), "anything", nlohmann::json::object(), 5s);
    if (c.result) {
      ASSERT_TRUE(result) << c.reply << ": " << result.error().to_string();
      // JSON objects compare by content, so the swapped keys of the first case do not matter.
      EXPECT_EQ(*result, *c.result) << c.reply;
    } else {
      ASSERT_FALSE(result) << c.reply;
      EXPECT_EQ(result.error().to_string(), c.error) << c.reply;
      EXPECT_FALSE(is_unanswered_call(result.error())) << "a daemon answered " << c.reply;
    }
  }
  // A reply that does not parse must end as an error, not as a null result like the odd but valid
  // replies above.
  next_reply = "not json";
  EXPECT_FALSE(call_daemon(home.path(), "anything", nullptr, 5s));
}

TEST(DaemonClient, SendsOperationAndArgumentsSorted) {
  std::string seen;
  auto server = start_server([&](std::string body) {
    seen = body;
    // An empty object counts as a successful null result, so the calls below pass and the test can
    // look at the request alone.
    return std::string("{}");
  });
  ASSERT_TRUE(server);
  testing::TempDir home;
  write_connection(home.path(), server->port(), TOKEN);
  ASSERT_TRUE(call_daemon(home.path(), "op", nullptr, 5s));
  // The body is compared as text, with its keys in alphabetical order and null arguments written
  // out rather than dropped.
  EXPECT_EQ(seen, R"({"arguments":null,"operation":"op"})");
  ASSERT_TRUE(call_daemon(home.path(), "op", nlohmann::json::parse(R"({"z":1,"a":"é"})"), 5s));
  EXPECT_EQ(seen, R"({"arguments":{"a":"é","z":1},"operation":"op"})");
}

TEST(DaemonClient, RefusalsAndDeadDaemonAreUnavailable) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  testing::TempDir home;
  // A token of the right length but the wrong content, so the server is reached and refuses the
  // call.
  write_connection(home.path(), server->port(), std::string(64, 'f'));
  auto refused = call_daemon(home.path(), "health", nlohmann::json::object(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), DAEMON_UNAVAILABLE);
  // The 401 is looked for in the full text, which joins the message with its causes; the message
  // alone is the general one.
  EXPECT_NE(refused.error().to_string().find("401"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(is_unanswered_call(refused.error())) << "a refusal comes from a daemon";

  const auto port = server->port();
  server->stop();
  // The right token is written now, so the closed port is the only reason left for the call to
  // fail.
  write_connection(home.path(), port, TOKEN);
  auto dead = call_daemon(home.path(), "health", nlohmann::json::object(), 5s);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(), DAEMON_UNAVAILABLE);
  // The outer message is the same as for the refusal; what tells the two apart is that here
  // nothing answered.
  EXPECT_TRUE(is_unanswered_call(dead.error())) << dead.error().to_string();
}

TEST(DaemonClient, TimeoutsAndMissingConnectionFile) {
  Gate gate;
  auto server = start_server([&](std::string) {
    gate.wait();
    return std::string("{}");
  });
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  testing::TempDir home;

  // Has to come before write_connection: the home is still empty, so the call fails on the missing
  // file and does not reach the server.
  auto missing = call_daemon(home.path(), "health", nullptr, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "daemon not running; run trelm start: No such file or directory (os error 2)");
  EXPECT_TRUE(is_unanswered_call(missing.error()));

  write_connection(home.path(), server->port(), TOKEN);
  // A time-out of zero has an error text of its own, whereas the time-outs above zero below end as
  // an unavailable daemon.
  auto zero = call_daemon(home.path(), "health", nullptr, 0s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "daemon request timed out");

  // One nanosecond is more than zero but less than a millisecond, so a time-out cut down to whole
  // milliseconds would turn into zero. It has to fail promptly and not count as "no limit".
  auto tiny = call_daemon(home.path(), "health", nullptr, 1ns);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), DAEMON_UNAVAILABLE);

  // Measured on the steady clock, so a change of the system time during the call cannot distort
  // the result.
  const auto started = std::chrono::steady_clock::now();
  auto slow = call_daemon(home.path(), "health", nullptr, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), DAEMON_UNAVAILABLE);
  EXPECT_LT(took, 20s);  // bounded by the time-out, far below the gate that never opens
  EXPECT_FALSE(is_unanswered_call(slow.error())) << "a daemon took the call and is slow to answer";
  gate.open();
}

TEST(DaemonClient, AddressChecks) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", ""},
      {"http://127.0.0.1:0/", ""},
      {"http://127.0.0.1:8080", "invalid daemon address"},
      {"https://127.0.0.1:8080/", "invalid daemon address"},
      {"http://", "invalid daemon address"},
      {"http:///", "invalid daemon socket address: invalid socket address syntax"},
      {"", "invalid daemon address"},
      {"http://localhost:8080/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://127.0.0.1/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://127.0.0.1:65536/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://127.0.0.1:-1/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://127.0.0.1:80/x/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://127.1:80/", "invalid daemon socket address: invalid socket address syntax"},
      {"http://[::1]:8080/", "refusing non-loopback daemon address"},
      {"http://127.0.0.2:8080/", "refusing non-loopback daemon address"},
      {"http://10.0.0.1:8080/", "refusing non-loopback daemon address"},
      {"http://0.0.0.0:8080/", "refusing non-loopback daemon address"},
  };
  for (const auto& c : cases) {
    // Looks at the text of the url alone, so nothing has to listen on these ports.
    auto port = check_daemon_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(port) << c.url;
    } else {
      ASSERT_FALSE(port) << c.url;
      EXPECT_EQ(port.error().to_string(), c.error) << c.url;
    }
  }
  testing::TempDir home;
  // The same check has to guard real calls: the error is the refusal itself, not a failed
  // connection to that address.
  testing::write_file(home.path() / "connection.json", R"({"url":"http://[::1]:9/","token":"t","pid":1})");
  auto refused = call_daemon(home.path(), "health", nullptr, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "refusing non-loopback daemon address");
}

TEST(DaemonClient, KeptAliveConnectionMakesManyCalls) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  testing::TempDir home;
  write_connection(home.path(), server->port(), TOKEN);
  auto connection = DaemonConnection::open(home.path());
  ASSERT_TRUE(connection);
  // 200 calls go through one connection object, so state left behind by a call would show up in a
  // later one.
  for (int i = 0; i < 200; ++i) {
    // The counter is the argument, so a reply that belonged to another call would not match: call
    // 5 must bring back {"arguments":5,"operation":"op"}.
    auto result = connection->call("op", i, 5s);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, fmt::format(R"({{"arguments":{},"operation":"op"}})", i));
  }
}

// Idle connections and slow senders cost no request slot: with hundreds of them open, the limit
// still counts only requests being served, and a stop still ends at once.
TEST(DaemonServer, SlotsCountOnlyRequestsBeingServed) {
  Gate gate;
  auto server = start_server(done_after_gate(gate));
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  const auto port = server->port();
  std::vector<int> open;
  // Closes the sockets however the test ends, a failed assertion included. It refers to the
  // vector, so it covers sockets added later, and being declared after the server it runs before
  // the server is destroyed.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{open};
  for (int i = 0; i < 500; ++i) {  // idle
    int fd = testing::connect_local(port);
    // Client and server share this process, so the 740 connections take about 1480 descriptors;
    // the process limit has to allow that or the test stops here.
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  for (int i = 0; i < 200; ++i) {  // halfway through a head
    int fd = testing::connect_local(port);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    // The last header line has no line end, so the head stays incomplete and there is no request
    // to serve yet.
    testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  for (int i = 0; i < 40; ++i) {  // halfway through a body
    int fd = testing::connect_local(port);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    // Announces 50 bytes and sends 3. The token has already arrived, so these are valid requests
    // that lack only the rest of their body.
    testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nContent-Length: 50\r\n\r\nslo");
  }
  // 500 idle + 200 in their head + 40 in their body = 740. The server accepts connections on its
  // own time, so the test waits until it has counted them all.
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() >= 740; }));
  // The 40 with an unfinished body alone would exceed the limit of 32, so a count of 0 shows that
  // none of them holds a slot.
  EXPECT_EQ(server->in_flight(), 0u);
  EXPECT_EQ(testing::raw_exchange(port, testing::post_request(AUTH, "fast"), 10s).status, 200);

  std::vector<std::future<RawResponse>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return testing::raw_exchange(port, testing::post_request(AUTH, "slow"), 30s);
    }));
  }
  // All 32 slots can still be filled, although 740 other connections are open.
  ASSERT_TRUE(gate.wait_for_waiting(32));
  RawResponse busy = testing::raw_exchange(port, testing::post_request(AUTH, "fast"), 10s);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");

  // Stopping waits for the 32 requests being served and for nothing else.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  gate.open();
  // The 740 connections are still open at this point, as the closer runs only at the end of the
  // test, so the stop cannot have waited for the clients to close them.
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  EXPECT_LT(testing::connect_local(port), 0);
}

// A request whose body is still arriving when its slot would be needed is refused once its body
// is complete, so that the limit holds even when many bodies finish together.
TEST(DaemonServer, SlotIsTakenWhenTheBodyIsComplete) {
  Gate gate;
  DaemonServerOptions options;
  // With a single slot, one request held at the gate is enough to fill the server.
  options.max_in_flight = 1;
  auto server = start_server(
      [&](std::string body) {
        if (body == "slow") gate.wait();
        return std::string(R"({"result":"done"})");
      },
      options);
  Gate::Opener opener{gate};
  ASSERT_TRUE(server);
  int late = testing::connect_local(server->port());
  ASSERT_GE(late, 0);
  // Two of the four bytes of "fast". The request starts before the other one but is not complete,
  // so it must leave the slot free.
  testing::send_all(late, "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nContent-Length: 4\r\n\r\nfa");
  auto first = std::async(std::launch::async, [&] {
    return testing::raw_exchange(server->port(), testing::post_request(AUTH, "slow"), 30s);
  });
  // The slot went to the request that was complete first, although the late one had sent its head
  // earlier.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // Completes the body while the slot is taken, so the refusal is decided now and not when the
  // head arrived.
  testing::send_all(late, "st");
  RawResponse refused = testing::read_response(late, 10s);
  ::close(late);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "busy");
  gate.open();
  EXPECT_EQ(first.get().status, 200);
}

TEST(DaemonServer, ExpectContinueAndPipelinedRequests) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  // Only the head is sent; the client waits for the interim reply before it sends the body, as
  // Expect: 100-continue asks.
  testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The interim reply has no Content-Length, which the reader takes as 0, so it returns at the
  // blank line without waiting for a body.
  RawResponse interim = testing::read_response(fd, 10s);
  EXPECT_EQ(interim.status, 100);
  testing::send_all(fd, "{}");
  RawResponse answer = testing::read_response(fd, 10s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"result":"{}"})");
  // Two requests in one write are answered in order on the kept-alive connection.
  testing::send_all(fd, testing::post_request(AUTH, "a") + testing::post_request(AUTH, "b"));
  // Collected by hand because read_response drops whatever it received after the first reply, and
  // here both replies may arrive in one read.
  std::string both;
  testing::wait_until(
      [&] {
        char buffer[4096];
        // Does not block: with nothing to read it returns -1, and wait_until tries again after its
        // short pause until the 10 s are over.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) both.append(buffer, static_cast<std::size_t>(n));
        return both.find(R"({"result":"b"})") != std::string::npos;
      },
      10s);
  const auto a = both.find(R"({"result":"a"})");
  const auto b = both.find(R"({"result":"b"})");
  EXPECT_NE(a, std::string::npos) << both;
  EXPECT_NE(b, std::string::npos) << both;
  // Replies must keep the order of the requests, since a client can match them by position alone.
  EXPECT_LT(a, b) << both;
  ::close(fd);
}

// After each reply the kept-alive connection waits for the socket before it reads again: a request
// sent as soon as the reply is read, one after a pause (past the time a worker keeps the
// connection), one whose body follows its head after a pause, one in small pieces, and one in
// the same write as the end of the one before are each answered, in order; a client that then
// closes its side gets its connection closed.
TEST(DaemonServer, AKeptAliveConnectionAnswersWhateverFollowsAReply) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  struct Case {
    const char* body;
    std::chrono::milliseconds pause;  // before the request
    std::size_t piece;                // sent in pieces of this size, each after the pause (0: whole)
  };
  // All cases run on one connection in this order, so each also tests the state that the reply
  // before it left behind.
  const std::vector<Case> cases = {
      {"right after", 0ms, 0}, {"again", 0ms, 0},        {"after a pause", 300ms, 0},
      {"head, then body", 0ms, 0}, {"in pieces", 0ms, 7}, {"after another pause", 150ms, 0},
  };
  for (const Case& c : cases) {
    std::this_thread::sleep_for(c.pause);
    const std::string request = testing::post_request(AUTH, c.body);
    if (std::string_view(c.body) == "head, then body") {
      // The 4 covers the blank line, so the first write is a complete head and the second is
      // exactly the body.
      const std::size_t head = request.find("\r\n\r\n") + 4;
      testing::send_all(fd, request.substr(0, head));
      std::this_thread::sleep_for(100ms);
      testing::send_all(fd, request.substr(head));
    } else if (c.piece != 0) {
      // The last piece may be shorter than the others, as substr stops at the end of the request.
      for (std::size_t at = 0; at < request.size(); at += c.piece) {
        testing::send_all(fd, request.substr(at, c.piece));
        std::this_thread::sleep_for(2ms);
      }
    } else {
      testing::send_all(fd, request);
    }
    RawResponse answer = testing::read_response(fd, 10s);
    EXPECT_EQ(answer.status, 200) << c.body;
    EXPECT_EQ(answer.body, testing::echo_reply(c.body)) << c.body;
    // Not closed while this reply was read; the next case needs the connection.
    EXPECT_FALSE(answer.closed_by_server) << c.body;
  }
  // The next request's head in the write that ends this one's body.
  const std::string first = testing::post_request(AUTH, "first");
  const std::string second = testing::post_request(AUTH, "second");
  // The first 20 bytes of the second request are its 17-byte request line and "Hos", so the cut
  // falls inside a header name. The server has to keep these bytes from the read that completed
  // the first body.
  testing::send_all(fd, first + second.substr(0, 20));
  EXPECT_EQ(testing::read_response(fd, 10s).body, testing::echo_reply("first"));
  std::this_thread::sleep_for(50ms);
  // The rest follows after the first reply; the second request parses only if the 20 bytes sent
  // earlier were kept.
  testing::send_all(fd, second.substr(20));
  EXPECT_EQ(testing::read_response(fd, 10s).body, testing::echo_reply("second"));
  ::shutdown(fd, SHUT_WR);
  // Only the sending side was shut down, so the client can still read and sees the server close
  // its end.
  EXPECT_TRUE(testing::closed_within(fd, 10s));
  ::close(fd);
}

// Every reply head byte for byte, with each way of ending or keeping the connection.
TEST(DaemonServer, ReplyHeadsAreTheirExactBytes) {
  auto server = start_server(echo_handler());
  ASSERT_TRUE(server);
  // The body is {"result":"{}"}, which is 15 bytes long. There is no Connection header, as
  // HTTP/1.1 keeps connections open by default.
  const std::string json_ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                              "Date: D\r\nServer: trelm/0.3.1";
  const std::string plain = "Content-Type: text/plain; charset=UTF-8\r\n";
  // Left without its blank line, so that a case can add a Connection header before ending the
  // head.
  const std::string http10 = "POST / HTTP/1.0\r\n" + AUTH + "\r\nContent-Length: 2\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string head;
  };
  // The connection is named wherever it differs from the HTTP/1.1 default: "close" when it ends,
  // "keep-alive" when an HTTP/1.0 client asked for it. The lengths 13 and 12 are those of "POST
  // required" and "unauthorized".
  const std::vector<Case> cases = {
      {"HTTP/1.1", testing::post_request(AUTH, "{}"), json_ok},
      {"HTTP/1.1, close", "POST / HTTP/1.1\r\n" + AUTH + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
       json_ok + "\r\nConnection: close"},
      {"HTTP/1.0, keep-alive", http10 + "Connection: keep-alive\r\n\r\n{}", json_ok + "\r\nConnection: keep-alive"},
      {"HTTP/1.0", http10 + "\r\n{}", json_ok + "\r\nConnection: close"},
      {"GET", testing::post_request(AUTH, "", "GET"),
       "HTTP/1.1 405 Method Not Allowed\r\n" + plain +
           "Content-Length: 13\r\nDate: D\r\nServer: trelm/0.3.1\r\nAllow: POST\r\nConnection: close"},
      {"no token", testing::post_request("", "{}"),
       "HTTP/1.1 401 Unauthorized\r\n" + plain + "Content-Length: 12\r\nDate: D\r\nServer: trelm/0.3.1\r\nConnection: close"},
      {"lengths that disagree", "POST / HTTP/1.1\r\n" + AUTH + "\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nDate: D\r\nServer: trelm/0.3.1\r\nConnection: close"},
  };
  for (const Case& c : cases) {
    RawResponse r = testing::raw_exchange(server->port(), c.request);
    EXPECT_EQ(head_without_date(r.head), c.head) << c.name;
    const std::size_t date = r.head.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos) << c.name;
    // The value starts 8 characters after the match and runs to the next line end. The date format
    // of HTTP has a fixed width of 29 characters, so this checks its form where the comparison
    // above hides it.
    EXPECT_EQ(r.head.find("\r\n", date + 2) - (date + 8), 29u) << c.name << ": " << r.head;
  }
}

// A handler that has sent its reply early and works on until the client has sent its next request:
// that request is read at once when the handler returns, and is served on the same worker. While
// it is served, it holds the only slot, and the handler before it counts as done: another client
// is refused busy at once instead of waiting for that slot, which would have told the serving
// handler that a request waits.
TEST(DaemonServer, TheRequestAfterAnEarlyReplyFindsItsHandlerDone) {
  Gate gate;
  // This count and the flags below are shared between the server's threads and the test, hence
  // atomic.
  std::atomic<int> served{0};
  std::atomic<bool> second_running{false};
  std::atomic<bool> other_answered{false};
  std::atomic<bool> told_to_stop{false};
  std::atomic<bool> sent_early{false};
  DaemonServerOptions options;
  options.max_in_flight = 1;
  auto server = start_server(
      [&](std::string body) {
        ++served;
        const std::string reply = testing::echo_reply(body);
        // May be null, in which case the handler just replies by returning; the sent_early check
        // below then fails instead of the handler crashing.
        EarlyReply* early = early_reply();
        if (body == "first" && early != nullptr) {
          // Stored before the wait, so the flag is settled once the test sees a handler waiting at
          // the gate.
          sent_early = early->send(reply);
          gate.wait();
        } else if (body == "second" && early != nullptr) {
          second_running = true;
          // Keeps the only slot taken until the other client has its answer, and watches meanwhile
          // for being told that its reply is no longer wanted.
          while (!other_answered.load()) {
            if (!early->wanted()) told_to_stop = true;
            std::this_thread::yield();
          }
        }
        // Also returned after an early send. The client's next read finds the reply to "second",
        // so the early reply is not sent twice.
        return reply;
      },
      options);
  ASSERT_TRUE(server);
  Gate::Opener opener{gate};
  int fd = testing::connect_local(server->port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, testing::post_request(AUTH, "first"));
  EXPECT_EQ(testing::read_response(fd, 10s).body, testing::echo_reply("first"));
  // The client already has its reply while the handler is still running, which is the state this
  // test is about.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  EXPECT_TRUE(sent_early.load());
  // Sent before the gate opens, so the request is already there when the first handler returns.
  testing::send_all(fd, testing::post_request(AUTH, "second"));
  gate.open();
  // The second request must hold the slot before the other client asks, or that client could take
  // the slot itself.
  ASSERT_TRUE(testing::wait_until([&] { return second_running.load(); }));

  RawResponse other = testing::raw_exchange(server->port(), testing::post_request(AUTH, "other"), 10s);
  // Set after the answer has been read; it lets the second handler leave its loop and reply.
  other_answered = true;
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.body, "busy");
  RawResponse second = testing::read_response(fd, 10s);
  EXPECT_EQ(second.body, testing::echo_reply("second"));
  EXPECT_FALSE(second.closed_by_server);
  EXPECT_FALSE(told_to_stop.load()) << "a request waited for the slot of the handler that had returned";
  // "first" and "second"; the other client was refused without reaching the handler.
  EXPECT_EQ(served.load(), 2);
  // The connection serves on.
  testing::send_all(fd, testing::post_request(AUTH, "third"));
  EXPECT_EQ(testing::read_response(fd, 10s).body, testing::echo_reply("third"));
  EXPECT_EQ(served.load(), 3);
  ::close(fd);
}

TEST(DaemonServer, DeadlinesCloseIdleAndSlowConnections) {
  DaemonServerOptions options;
  options.idle_timeout = 200ms;
  options.header_timeout = 300ms;
  auto server = start_server(echo_handler(), options);
  ASSERT_TRUE(server);
  int idle = testing::connect_local(server->port());
  int slow = testing::connect_local(server->port());
  ASSERT_TRUE(idle >= 0 && slow >= 0);
  testing::send_all(slow, "POST / HTTP/1.1\r\n");
  // A head that trickles in still has to be complete by its deadline.
  for (int i = 0; i < 3; ++i) {
    // Three pauses of 150 ms make 450 ms, past the 300 ms allowed for a head, though each pause
    // alone is shorter than either deadline.
    std::this_thread::sleep_for(150ms);
    // The server may have closed the connection by now. send_all then returns false, which does
    // not matter here, and raises no SIGPIPE.
    testing::send_all(slow, "X: y\r\n");
  }
  EXPECT_TRUE(testing::closed_within(idle, 10s));
  EXPECT_TRUE(testing::closed_within(slow, 10s));
  ::close(idle);
  ::close(slow);
  EXPECT_TRUE(testing::wait_until([&] { return server->open_connections() == 0; }));
}

// Covers a difference in the first and in the last character, and a prefix on either side. Only
// the results are checked, not the time they take.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
}

}  // namespace
}  // namespace trelm
