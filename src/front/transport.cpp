/*
 * Client half of the daemon transport, plus the constant-time comparison of texts. A call reads
 * the port and token from the home's connection file, posts one JSON object holding the operation
 * and its arguments, and unwraps the reply into a result or an error. One-off calls and kept-alive
 * connections share the same exchange and differ only in how long the HTTP client lives. Error
 * texts matter here: callers learn whether a daemon took the call by comparing them with the
 * shared constants.
 */
#include "front/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include "platform/signals.hpp"
#include "records/connection.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "platform/system.hpp"

namespace trelm {
using namespace platform;

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The lengths are public (the token always has 64 digits); only the content must not leak.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The shorter length keeps both indexes in range. With unequal lengths diff already starts at 1,
  // so the answer is false whatever the loop finds.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // OR-ing keeps every difference found so far, so a mismatch never ends the loop early: 'a'
    // against 'c' leaves 2 in diff, and later equal bytes cannot clear it.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // The volatile store and load discourage the optimiser from turning the loop into one that stops
  // at the first difference.
  volatile unsigned char result = diff;
  return result == 0;
}

// ---------------------------------------------------------------------------------------------
// Client

namespace {

// Parses "a.b.c.d:port" or "[v6]:port" as a socket address; gives whether it is IPv4 127.0.0.1.
Result<std::pair<bool, std::uint16_t>> parse_socket_address(std::string_view text) {
  auto syntax_error = [] { return fail("invalid socket address syntax"); };
  std::string host;
  std::string_view port_text;
  int family;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the bracket is found at 4, so the host is the 3 characters "::1" and the
    // port text starts at 6.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return syntax_error();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    family = AF_INET6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax_error();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    family = AF_INET;
  }
  // With one to five digits the conversion below cannot fail or overflow, so its result needs no
  // check; 99999 still fits and is caught by the range test.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return syntax_error();
  }
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return syntax_error();
  // Sized for an IPv6 address, the larger of the two families, so inet_pton can write either.
  unsigned char buffer[sizeof(in6_addr)];
  if (host.find('%') != std::string::npos || ::inet_pton(family, host.c_str(), buffer) != 1) {
    return syntax_error();
  }
  bool loopback = false;
  if (family == AF_INET) {
    in_addr addr;
    std::memcpy(&addr, buffer, sizeof addr);
    loopback = ntohl(addr.s_addr) == INADDR_LOOPBACK;
  }
  return std::pair{loopback, static_cast<std::uint16_t>(port)};
}

// The cause of an exchange that no daemon took part in: nothing listens at the address.
constexpr std::string_view NO_CONNECTION = "could not connect to the daemon";

std::string describe_client_error(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return std::string(NO_CONNECTION);
    case httplib::Error::ConnectionTimeout: return "timed out connecting to the daemon";
    case httplib::Error::Read: return "failed to read the daemon's reply";
    case httplib::Error::Write: return "failed to send the request";
    default: return fmt::format("HTTP exchange failed ({})", httplib::to_string(error));
  }
}

struct ConnectionInfo {
  std::uint16_t port;
  std::string token;
};

Result<ConnectionInfo> read_connection(const std::filesystem::path& home) {
  const auto path = home / "connection.json";
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Any failure to open the file, not just its absence, is reported as no daemon running; the
      // system's reason is kept as the cause.
      return std::unexpected(Error(std::string(DAEMON_NOT_RUNNING), {errno_error(errno).message()}));
    }
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // Saved first, because close may overwrite errno. An interrupted read does not get here:
        // it goes round the loop again.
        int err = errno;
        ::close(fd);
        return std::unexpected(Error(std::string(DAEMON_NOT_RUNNING), {errno_error(err).message()}));
      }
    }
    ::close(fd);
  }
  auto connection = TRELM_TRY(Connection::from_json_text(text));
  // Only the port is kept from the address, since make_client always connects to 127.0.0.1.
  const std::uint16_t port = TRELM_TRY(check_daemon_url(connection.url));
  return ConnectionInfo{port, std::move(connection.token)};
}

std::unique_ptr<httplib::Client> make_client(std::uint16_t port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_tcp_nodelay(true);
  client->set_decompress(false);
  // A redirect is not followed, so the bearer token is not sent on to another address.
  client->set_follow_location(false);
  return client;
}

Result<nlohmann::json> exchange(httplib::Client& client, const std::string& token, std::string_view operation,
                                const nlohmann::json& arguments, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto unavailable = [](std::string cause) {
    return std::unexpected(Error(std::string(DAEMON_UNAVAILABLE), {std::move(cause)}));
  };
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::microseconds(0));
  };
  const auto left = remaining();
  const time_t sec = static_cast<time_t>(left.count() / 1000000);
  const time_t usec = static_cast<time_t>(left.count() % 1000000);
  // These limits bound single waits, not the whole exchange, so a reply trickling in could outlast
  // them; the two callbacks therefore test the deadline again. 1.5 seconds becomes sec 1 and usec
  // 500000.
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);

  nlohmann::json request_body = nlohmann::json::object();
  request_body["arguments"] = arguments;
  request_body["operation"] = std::string(operation);

  httplib::Request req;
  req.method = "POST";
  req.path = "/";
  req.headers = {{"Authorization", "Bearer " + token},
                 {"User-Agent", "trelm/0.3.1"},
                 {"Accept", "application/json"}};
  req.body = json::dump_compact(request_body);
  req.set_header("Content-Type", "application/json; charset=utf-8");

  int status = 0;
  bool timed_out = false;
  bool too_large = false;
  std::string body;
  req.response_handler = [&](const httplib::Response& res) {
    status = res.status;
    if (Clock::now() > deadline) {
      timed_out = true;
      return false;
    }
    return res.status < 400;  // a refusal's body is not read
  };
  req.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    if (Clock::now() > deadline) {
      timed_out = true;
      return false;
    }
    // Subtracting cannot wrap, because body never grows past the limit. With 134217000 bytes held,
    // a piece of 728 is still taken and one of 729 is refused.
    if (length > MAX_DAEMON_REPLY_BYTES - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  };

  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client.send(req, res, error);
  // The order matters: a callback that returns false makes send fail too, so the specific reasons
  // must be tested before the general client error. A reply completed after the deadline also
  // counts as timed out.
  if (too_large) return fail("daemon reply exceeds {} bytes", MAX_DAEMON_REPLY_BYTES);
  if (timed_out || Clock::now() > deadline) return unavailable("daemon request timed out");
  if (status >= 400) return unavailable(fmt::format("daemon refused the request with HTTP status {}", status));
  if (!sent) return unavailable(describe_client_error(error));

  auto reply = TRELM_TRY(json::read_json_value(body));
  if (reply.is_object()) {
    // An "error" member wins over "result". A reply with neither, or one that is not an object,
    // yields null as a success.
    if (auto it = reply.find("error"); it != reply.end()) {
      if (it->is_string()) return fail(it->get<std::string>());
      return fail("daemon error");
    }
    if (auto it = reply.find("result"); it != reply.end()) return std::move(*it);
  }
  return nlohmann::json(nullptr);
}

}  // namespace

Result<std::uint16_t> check_daemon_url(std::string_view url) {
  if (url.size() < 8 || !url.starts_with("http://") || !url.ends_with("/")) {
    return fail("invalid daemon address");
  }
  const std::string_view address = url.substr(7, url.size() - 8);
  auto parsed = parse_socket_address(address);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("invalid daemon socket address"));
  if (!parsed->first) return fail("refusing non-loopback daemon address");
  return parsed->second;
}

bool is_unanswered_call(const Error& error) {
  if (error.message() == DAEMON_NOT_RUNNING) return true;
  // The first cause must be the exact text describe_client_error gives for a failed connection; a
  // connect time-out does not match.
  return error.message() == DAEMON_UNAVAILABLE && !error.causes().empty() && error.causes().front() == NO_CONNECTION;
}

Result<nlohmann::json> call_daemon(const std::filesystem::path& home, std::string_view operation,
                                   const nlohmann::json& arguments, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return fail("daemon request timed out");
  // Without this, writing to a socket the daemon has closed could end the process by SIGPIPE
  // instead of returning an error.
  ignore_sigpipe();
  const auto connection = TRELM_TRY(read_connection(home));
  auto client = make_client(connection.port);
  client->set_keep_alive(false);
  return exchange(*client, connection.token, operation, arguments, timeout);
}

struct DaemonConnection::Impl {
  std::string token;
  std::unique_ptr<httplib::Client> client;
};

DaemonConnection::DaemonConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to delete it.
DaemonConnection::DaemonConnection(DaemonConnection&&) noexcept = default;
DaemonConnection& DaemonConnection::operator=(DaemonConnection&&) noexcept = default;
DaemonConnection::~DaemonConnection() = default;

Result<DaemonConnection> DaemonConnection::open(const std::filesystem::path& home) {
  ignore_sigpipe();
  // Port and token are read once and reused by every later call, so a daemon that comes back with
  // different ones needs a newly opened connection.
  auto connection = TRELM_TRY(read_connection(home));
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(connection.token);
  impl->client = make_client(connection.port);
  impl->client->set_keep_alive(true);
  return DaemonConnection(std::move(impl));
}

Result<nlohmann::json> DaemonConnection::call(std::string_view operation, const nlohmann::json& arguments,
                                              std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return fail("daemon request timed out");
  // The timeout covers this call alone. A moved-from connection has no impl_ and must not be
  // called.
  return exchange(*impl_->client, impl_->token, operation, arguments, timeout);
}

}  // namespace trelm
