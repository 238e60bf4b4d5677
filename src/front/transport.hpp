// The HTTP transport between the daemon and its clients. The server listens on 127.0.0.1 only;
// a waiting connection costs it a descriptor and no thread. Once a request's head has
// arrived it refuses a request without the exact bearer token (401), with another method than
// POST (405) or while every request slot is taken (503), all before the body is read; a body that
// cannot be read or is framed wrongly gets an empty 500, one over the limit 413. An accepted
// request takes a slot, runs on one of the server's threads and holds the slot until its reply
// is written. The
// client finds a home's daemon through connection.json, talks to 127.0.0.1 and nothing else, and
// turns the reply into a result or an error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

inline constexpr std::size_t MAX_IN_FLIGHT_REQUESTS = 32;
inline constexpr std::uint64_t MAX_DAEMON_REPLY_BYTES = 134217728;
inline constexpr std::string_view DAEMON_UNAVAILABLE =
    "daemon unavailable; run trelm start or inspect daemon.log";
inline constexpr std::string_view DAEMON_NOT_RUNNING = "daemon not running; run trelm start";

// True when both texts are equal, in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

struct DaemonServerOptions {
  std::string token;
  // The largest accepted body; the largest 64-bit value means no limit.
  std::uint64_t body_limit = 1048576;
  std::size_t max_in_flight = MAX_IN_FLIGHT_REQUESTS;
  // Connections cost no thread while they wait, but none waits for ever: a kept-alive connection
  // without a request, a request head (from its first byte), a body (from the end of the head)
  // and the writing of one reply each have a deadline.
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  std::chrono::milliseconds reply_timeout{30000};
  // Asked after each handled request; true makes the server stop receiving (its listener closed,
  // so that a new connection is refused) before that request's reply goes out.
  std::function<bool()> stop_requested;
};

// Runs one accepted request: takes the body, gives the compact JSON text of the 200 reply.
using DaemonRequestHandler = std::function<std::string(std::string body)>;

// While the server runs a handler, the handler may send its 200 reply itself before it returns,
// and then do work of its own while the client reads the reply (a search reads on for its next
// page). The request counts as in flight until the handler returns, and the reply it returns is
// not sent again.
class EarlyReply {
 public:
  virtual ~EarlyReply() = default;
  // Sends `body` as the 200 reply. True when it has left whole; false when it was not taken
  // (nothing was sent: the reply the handler returns goes out as usual), or when the rest has to
  // wait for the client to read (it leaves once the handler returns).
  virtual bool send(std::string_view body) = 0;
  // Whether work after the reply should go on: false once the server stops, or when the client
  // has sent more (its next request).
  virtual bool wanted() const = 0;
};

// The early reply of the request whose handler runs on this thread, or null.
EarlyReply* early_reply();

class DaemonServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts serving on threads of its own.
  static Result<std::unique_ptr<DaemonServer>> start(std::uint16_t port, DaemonServerOptions options,
                                                     DaemonRequestHandler handler);
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // The port the server really listens on.
  std::uint16_t port() const { return port_; }

  // Waits up to `turn` for the server's receiving to fail; gives that failure, or nothing when
  // it still serves (or was stopped on purpose).
  std::optional<Error> wait_for_failure(std::chrono::milliseconds turn);

  // Stops receiving at once (the listener and every connection without an accepted request are
  // closed); returns once every accepted request has been answered. Idempotent.
  void stop();

  // Requests accepted and not yet answered.
  std::size_t in_flight() const;

  // Connections open at the moment (each one costs a descriptor, no thread).
  std::size_t open_connections() const;

  // Breaks the listening socket as a system failure would; lets tests drive the failure path.
  void break_listener_for_testing();

 private:
  struct Impl;
  explicit DaemonServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Checks a daemon address: "http://127.0.0.1:{port}/" exactly; gives the port.
Result<std::uint16_t> check_daemon_url(std::string_view url);

// One operation call on the daemon of `home`, bounded as a whole by `timeout` (zero is refused).
Result<nlohmann::json> call_daemon(const std::filesystem::path& home, std::string_view operation,
                                   const nlohmann::json& arguments, std::chrono::nanoseconds timeout);

// True when `error`, from a daemon call, says that no daemon took the call at all: there was no
// connection file, or nothing listened at its address. A refusal, a broken or late reply, or an
// error of the operation may come from a daemon that is there.
bool is_unanswered_call(const Error& error);

// A kept-alive connection to one daemon, for callers that make many calls in a row.
class DaemonConnection {
 public:
  static Result<DaemonConnection> open(const std::filesystem::path& home);
  DaemonConnection(DaemonConnection&&) noexcept;
  DaemonConnection& operator=(DaemonConnection&&) noexcept;
  ~DaemonConnection();

  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments,
                              std::chrono::nanoseconds timeout);

 private:
  struct Impl;
  explicit DaemonConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelm
