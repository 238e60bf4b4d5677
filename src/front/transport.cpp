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
#include "platform/system.hpp"

namespace trelm {
using namespace platform;

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The lengths are public (the token always has 64 digits); only the content must not leak.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  volatile unsigned char result = diff;
  return result == 0;
}

// ---------------------------------------------------------------------------------------------
// Server

namespace {

constexpr const char* TEXT_PLAIN = "text/plain; charset=UTF-8";
constexpr std::uint64_t NO_LIMIT = UINT64_MAX;

// The library's listener with access to its listening socket, so that tests can break it.
class Listener : public httplib::Server {
 public:
  void break_socket() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  }
};

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, TEXT_PLAIN);
  res.set_header("Connection", "close");
}

// The operating system's reason for a failed bind, found by trying the same bind once more.
Error bind_failure(std::uint16_t port) {
  Error error(fmt::format("cannot listen on 127.0.0.1:{}", port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::move(error).caused_by(errno_error(errno).message());
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::move(error).caused_by(errno_error(errno).message());
  }
  ::close(fd);
  return error;
}

}  // namespace

struct DaemonServer::Impl {
  DaemonServerOptions options;
  DaemonRequestHandler handler;
  Listener server;
  std::atomic<std::size_t> in_flight{0};
  std::thread listener;
  std::mutex mutex;
  std::condition_variable changed;
  bool listener_ended = false;
  bool stopping = false;
  std::optional<Error> failure;

  // The slot that this thread reserved for the request it is serving, not yet handed to a reply.
  static thread_local Impl* reserved_slot;

  bool try_reserve_slot() {
    std::size_t current = in_flight.load();
    while (current < options.max_in_flight) {
      if (in_flight.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }
  void release_slot() { in_flight.fetch_sub(1); }

  bool authorized(const httplib::Request& req) const {
    if (!req.has_header("Authorization")) return false;
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view PREFIX = "Bearer ";
    if (value.size() != PREFIX.size() + options.token.size()) return false;
    const bool prefix_ok = std::string_view(value).substr(0, PREFIX.size()) == PREFIX;
    const bool token_ok = constant_time_equal(std::string_view(value).substr(PREFIX.size()), options.token);
    return prefix_ok && token_ok;
  }

  void install() {
    server.new_task_queue = [n = options.max_in_flight] {
      // Room for every request in flight plus as many connections again that are being refused
      // or idle, so the request after the last slot is answered "busy" instead of queued.
      return new httplib::ThreadPool(n + MAX_IN_FLIGHT_REQUESTS);
    };
    server.set_socket_options([](socket_t sock) {
      // Without SO_REUSEPORT: a second listener on a port in use must fail.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(5);
    const auto stall = options.stall_timeout;
    server.set_read_timeout(stall);
    server.set_write_timeout(stall);
    server.set_tcp_nodelay(true);
    server.set_default_headers({{"Server", "trelm/0.3.1"}});

    server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req)) {
        refuse(res, 401, "unauthorized");
        return 401;
      }
      if (req.method != "POST") {
        refuse(res, 405, "POST required");
        return 405;
      }
      return 100;
    });

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (reserved_slot == this) {  // left over from a request that never reached its reply
        reserved_slot = nullptr;
        release_slot();
      }
      if (!authorized(req)) {
        refuse(res, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method != "POST") {
        refuse(res, 405, "POST required");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!try_reserve_slot()) {
        refuse(res, 503, "busy");
        return httplib::Server::HandlerResponse::Handled;
      }
      reserved_slot = this;
      if (options.body_limit != NO_LIMIT && req.has_header("Content-Length")) {
        const std::string length_text = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
        if (ec == std::errc::result_out_of_range ||
            (ec == std::errc() && end == length_text.data() + length_text.size() && length > options.body_limit)) {
          reserved_slot = nullptr;
          release_slot();
          refuse(res, 413, "body too large");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(".*", [this](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& read_content) {
      if (reserved_slot != this) {  // cannot happen: every POST passes the pre-routing handler
        res.status = 500;
        return;
      }
      std::string body;
      bool too_large = false;
      const bool read_ok = read_content([&](const char* data, std::size_t length) {
        if (options.body_limit != NO_LIMIT && length > options.body_limit - body.size()) {
          too_large = true;
          return false;
        }
        body.append(data, length);
        return true;
      });
      if (too_large || !read_ok) {
        reserved_slot = nullptr;
        release_slot();
        if (too_large) {
          refuse(res, 413, "body too large");
        } else {
          res.status = 500;
        }
        return;
      }
      res.status = 200;
      res.set_content(handler(std::move(body)), "application/json");
      // The slot stays reserved until the reply has been written (the logger below runs then).
    });

    // The library calls its logger after each reply has been written: that is when a request
    // stops counting as in flight.
    server.set_logger([this](const httplib::Request&, const httplib::Response&) {
      if (reserved_slot == this) {
        reserved_slot = nullptr;
        release_slot();
      }
    });
  }
};

thread_local DaemonServer::Impl* DaemonServer::Impl::reserved_slot = nullptr;

DaemonServer::DaemonServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DaemonServer::~DaemonServer() { stop(); }

Result<std::unique_ptr<DaemonServer>> DaemonServer::start(std::uint16_t port, DaemonServerOptions options,
                                                          DaemonRequestHandler handler) {
  ignore_sigpipe();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  impl->install();
  int bound;
  if (port == 0) {
    bound = impl->server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(bind_failure(0));
  } else {
    if (!impl->server.bind_to_port("127.0.0.1", port)) return std::unexpected(bind_failure(port));
    bound = port;
  }
  Impl* raw = impl.get();
  try {
    impl->listener = std::thread([raw] {
      raw->server.listen_after_bind();
      std::lock_guard lock(raw->mutex);
      raw->listener_ended = true;
      if (!raw->stopping) raw->failure = Error("the daemon's HTTP server stopped receiving requests");
      raw->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail("cannot start the HTTP server: {}", e.what());
  }
  while (!raw->server.is_running()) {
    std::unique_lock lock(raw->mutex);
    if (raw->listener_ended) break;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::unique_ptr<DaemonServer> server(new DaemonServer(std::move(impl)));
  server->port_ = static_cast<std::uint16_t>(bound);
  return server;
}

std::optional<Error> DaemonServer::wait_for_failure(std::chrono::milliseconds turn) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, turn, [&] { return impl_->failure.has_value(); });
  return impl_->failure;
}

void DaemonServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Closing the listening socket ends the accept loop; the library then joins its connection
  // threads, each of which finishes the request it is serving and sends the reply.
  // The library ignores a stop that comes before its accept loop runs, so repeat it until the
  // loop has ended.
  for (;;) {
    impl_->server.stop();
    std::unique_lock lock(impl_->mutex);
    if (impl_->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return impl_->listener_ended; })) break;
    if (!impl_->listener.joinable()) break;
  }
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::size_t DaemonServer::in_flight() const { return impl_->in_flight.load(); }

void DaemonServer::break_listener_for_testing() { impl_->server.break_socket(); }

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
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return syntax_error();
  }
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port > 65535) return syntax_error();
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

std::string describe_client_error(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "could not connect to the daemon";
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
      return std::unexpected(Error("daemon not running; run trelm start", {errno_error(errno).message()}));
    }
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return std::unexpected(Error("daemon not running; run trelm start", {errno_error(err).message()}));
      }
    }
    ::close(fd);
  }
  auto connection = TRELM_TRY(Connection::from_json_text(text));
  const std::uint16_t port = TRELM_TRY(check_daemon_url(connection.url));
  return ConnectionInfo{port, std::move(connection.token)};
}

std::unique_ptr<httplib::Client> make_client(std::uint16_t port) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  client->set_tcp_nodelay(true);
  client->set_decompress(false);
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
  req.body = request_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
  if (too_large) return fail("daemon reply exceeds {} bytes", MAX_DAEMON_REPLY_BYTES);
  if (timed_out || Clock::now() > deadline) return unavailable("daemon request timed out");
  if (status >= 400) return unavailable(fmt::format("daemon refused the request with HTTP status {}", status));
  if (!sent) return unavailable(describe_client_error(error));

  auto reply = TRELM_TRY(json::read_json_value(body));
  if (reply.is_object()) {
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

Result<nlohmann::json> call_daemon(const std::filesystem::path& home, std::string_view operation,
                                   const nlohmann::json& arguments, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return fail("daemon request timed out");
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
DaemonConnection::DaemonConnection(DaemonConnection&&) noexcept = default;
DaemonConnection& DaemonConnection::operator=(DaemonConnection&&) noexcept = default;
DaemonConnection::~DaemonConnection() = default;

Result<DaemonConnection> DaemonConnection::open(const std::filesystem::path& home) {
  ignore_sigpipe();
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
  return exchange(*impl_->client, impl_->token, operation, arguments, timeout);
}

}  // namespace trelm
