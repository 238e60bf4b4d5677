// The daemon's HTTP server hands answered kept-alive connections between its workers and its
// network loop: a connection keeps being served whether its next request comes at once (on the
// worker that answered it) or later (back on the network loop), a worker's quiet connection never
// keeps a request from a slot, a reply the client does not read never ties up a worker, and a
// stop closes the connections the workers keep.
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

const std::string TOKEN(64, 'b');
const std::string AUTH = "Authorization: Bearer " + TOKEN;

// Echoes the body; "slow" waits at the gate; "big:N" answers with N bytes of text.
std::unique_ptr<DaemonServer> start_server(Gate& gate, DaemonServerOptions options = {}) {
  return testing::start_test_server(
      TOKEN,
      [&gate](std::string body) {
        if (body == "slow") gate.wait();
        if (body.starts_with("big:")) return R"({"result":")" + std::string(std::stoul(body.substr(4)), 'x') + "\"}";
        return testing::echo_reply(body);
      },
      std::move(options));
}

struct Socket {
  int fd;
  explicit Socket(std::uint16_t port) : fd(testing::connect_local(port)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  RawResponse exchange(const std::string& request) {
    testing::send_all(fd, request);
    return testing::read_response(fd, 20s);
  }
};

// What a kept-alive connection sends right after an answer, and what it gets back.
struct NextRequest {
  const char* name;
  std::string request;  // for "expect", the head only: the body follows the interim reply
  int status;
  std::string body;
  bool stays_open;
};

std::vector<NextRequest> next_requests() {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  return {
      {"plain", testing::post_request(AUTH, "next"), 200, testing::echo_reply("next"), true},
      {"chunked", chunked, 200, testing::echo_reply("abcde"), true},
      {"expect", "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", 200,
       testing::echo_reply("next"), true},
      {"unauthorized", testing::post_request("Authorization: Bearer wrong", "next"), 401, "unauthorized", false},
      {"wrong method", testing::post_request(AUTH, "next", "GET"), 405, "POST required", false},
      {"malformed length", "POST / HTTP/1.1\r\nHost: x\r\n" + AUTH + "\r\nContent-Length: -5\r\n\r\n", 500, "", false},
  };
}

// Each kind of next request, sent at once (the worker that answered still keeps the connection)
// and after a pause (the connection is back on the network loop), gets the same answer, and the
// connection serves again or is closed as that answer says.
TEST(DaemonWorkers, NextRequestOnAKeptAliveConnectionIsAnsweredAlike) {
  Gate gate;
  auto server = start_server(gate);
  ASSERT_TRUE(server);
  for (const auto pause : {0ms, 150ms}) {
    for (const auto& next : next_requests()) {
      SCOPED_TRACE(std::string(next.name) + (pause.count() ? " after a pause" : " at once"));
      Socket s(server->port());
      ASSERT_GE(s.fd, 0);
      ASSERT_EQ(s.exchange(testing::post_request(AUTH, "first")).status, 200);
      std::this_thread::sleep_for(pause);
      RawResponse r = s.exchange(next.request);
      if (std::string_view(next.name) == "expect") {
        ASSERT_EQ(r.status, 100);
        r = s.exchange("next");
      }
      EXPECT_EQ(r.status, next.status);
      EXPECT_EQ(r.body, next.body);
      if (next.stays_open) {
        RawResponse again = s.exchange(testing::post_request(AUTH, "again"));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, testing::echo_reply("again"));
      } else {
        EXPECT_TRUE(testing::closed_within(s.fd, 10s));
      }
    }
  }
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }));
}

// A request that starts arriving while the worker that answered the last one still keeps the
// connection, and ends after its window, is read whole: what had arrived goes along with the
// connection to the network loop.
TEST(DaemonWorkers, RequestSplitAcrossTheWindowIsReadWhole) {
  Gate gate;
  auto server = start_server(gate);
  ASSERT_TRUE(server);
  const std::string request = testing::post_request(AUTH, "split body");
  const std::size_t head_end = request.find("\r\n\r\n");
  for (const std::size_t split : {std::size_t{10}, head_end + 2, head_end + 6}) {
    SCOPED_TRACE(split);
    Socket s(server->port());
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(s.exchange(testing::post_request(AUTH, "first")).status, 200);
    testing::send_all(s.fd, request.substr(0, split));
    std::this_thread::sleep_for(150ms);
    RawResponse r = s.exchange(request.substr(split));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, testing::echo_reply("split body"));
  }
}

// With two slots and one taken by a slow request, two kept-alive connections calling in turn
// share the one free worker: each request takes the worker from the other connection.
TEST(DaemonWorkers, ConnectionsTakeTurnsOnTheLastFreeWorker) {
  Gate gate;
  DaemonServerOptions options;
  options.max_in_flight = 2;
  auto server = start_server(gate, options);
  ASSERT_TRUE(server);
  auto slow = std::async(std::launch::async, [&] {
    return testing::raw_exchange(server->port(), testing::post_request(AUTH, "slow"), 30s);
  });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  Socket a(server->port());
  Socket b(server->port());
  ASSERT_TRUE(a.fd >= 0 && b.fd >= 0);
  for (int i = 0; i < 100; ++i) {
    const std::string body = std::to_string(i);
    Socket& s = i % 2 == 0 ? a : b;
    // A slot is free once the last reply has been written, which the client may see a moment
    // before the server has counted it.
    ASSERT_TRUE(testing::wait_until([&] { return server->in_flight() == 1; }));
    RawResponse r = s.exchange(testing::post_request(AUTH, body));
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_EQ(r.body, testing::echo_reply(body));
  }
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 1; }));
  gate.open();
  EXPECT_EQ(slow.get().status, 200);
}

// Quiet kept-alive connections that were just answered hold no slot and keep no worker from a
// request: 32 slow requests right behind them all run, and the 33rd is refused as busy.
TEST(DaemonWorkers, QuietKeptAliveConnectionsLeaveEverySlotFree) {
  Gate gate;
  auto server = start_server(gate);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Socket>> quiet;
  for (int i = 0; i < 40; ++i) {
    quiet.push_back(std::make_unique<Socket>(server->port()));
    ASSERT_EQ(quiet.back()->exchange(testing::post_request(AUTH, "hello")).status, 200);
  }
  std::vector<std::future<RawResponse>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return testing::raw_exchange(server->port(), testing::post_request(AUTH, "slow"), 30s);
    }));
  }
  ASSERT_TRUE(gate.wait_for_waiting(32));
  EXPECT_EQ(server->in_flight(), 32u);
  RawResponse busy = quiet.front()->exchange(testing::post_request(AUTH, "one more"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  gate.open();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  RawResponse after = quiet.back()->exchange(testing::post_request(AUTH, "after"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, testing::echo_reply("after"));
}

// A large reply that its client does not read holds its slot until written, but not its worker:
// with two slots, other requests are still answered, one after another, while it waits.
TEST(DaemonWorkers, UnreadReplyHoldsItsSlotButNoWorker) {
  Gate gate;
  DaemonServerOptions options;
  options.max_in_flight = 2;
  auto server = start_server(gate, options);
  ASSERT_TRUE(server);
  constexpr std::size_t BIG = 16u << 20;
  Socket reader(server->port());
  ASSERT_GE(reader.fd, 0);
  testing::send_all(reader.fd, testing::post_request(AUTH, "big:" + std::to_string(BIG)));
  ASSERT_TRUE(testing::wait_until([&] { return server->in_flight() == 1; }));
  for (int i = 0; i < 20; ++i) {
    // The last small reply's slot is counted free a moment after the client has read it.
    ASSERT_TRUE(testing::wait_until([&] { return server->in_flight() == 1; }));
    RawResponse r = testing::raw_exchange(server->port(), testing::post_request(AUTH, "small"), 20s);
    ASSERT_EQ(r.status, 200) << i;
  }
  // The large reply still waits for its reader.
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 1; }));
  RawResponse big = testing::read_response(reader.fd, 60s);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), BIG + 13);  // {"result":"..."}
  EXPECT_TRUE(testing::wait_until([&] { return server->in_flight() == 0; }));
  RawResponse again = reader.exchange(testing::post_request(AUTH, "again"));
  EXPECT_EQ(again.status, 200);
}

// A stop right after answering closes the kept-alive connections the workers keep, and ends.
TEST(DaemonWorkers, StopClosesConnectionsTheWorkersKeep) {
  Gate gate;
  auto server = start_server(gate);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Socket>> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(std::make_unique<Socket>(server->port()));
    ASSERT_EQ(kept.back()->exchange(testing::post_request(AUTH, "hello")).status, 200);
  }
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
  for (auto& s : kept) EXPECT_TRUE(testing::closed_within(s->fd, 10s));
  EXPECT_EQ(server->open_connections(), 0u);
}

}  // namespace
}  // namespace trelm
