// The daemon's HTTP server: a fixed set of threads drives every connection with asynchronous
// reads, writes and deadlines, so that an idle or slow connection costs a descriptor and nothing
// else. An accepted request runs on the thread that read it, within its connection's strand, so
// that a quick operation is answered without passing between threads; there is one thread more
// than there are request slots, so the network always has a thread even when every slot runs a
// long operation.
#include <time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>  // before Asio 1.74, whose coroutine header uses std::exchange without it

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "front/http_request.hpp"
#include "front/transport.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"

namespace trelm {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* TEXT_PLAIN = "text/plain; charset=UTF-8";
constexpr std::uint64_t NO_LIMIT = UINT64_MAX;
// A request head larger than this is refused rather than buffered further.
constexpr std::size_t MAX_HEAD_BYTES = 65536;
// After a refusal the rest of what the client sends is read and dropped for this long, so that
// closing does not reset the connection before the client has read the refusal.
constexpr auto LINGER = std::chrono::seconds(2);
// Once the server stops, a reply still being written gets at most this long.
constexpr auto STOP_REPLY_GRACE = std::chrono::seconds(1);
// How often deadlines are checked; a deadline is kept to within this much.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(50);

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string http_date() {
  const time_t now = ::time(nullptr);
  tm utc{};
  ::gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

std::string reply_text(int status, std::string_view content_type, std::string_view body, bool keep_alive,
                       bool http10_keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  if (!content_type.empty()) out += fmt::format("Content-Type: {}\r\n", content_type);
  out += fmt::format("Content-Length: {}\r\nDate: {}\r\nServer: trelm/0.3.1\r\n", body.size(), http_date());
  if (status == 405) out += "Allow: POST\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

class Connection;

// Everything the server shares between its threads and its owner.
struct ServerCore {
  DaemonServerOptions options;
  DaemonRequestHandler handler;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> connection_count{0};
  std::atomic<bool> stopping{false};

  // The listener is used by one accept at a time and closed by the stop: the mutex keeps the two
  // apart.
  std::mutex acceptor_mutex;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  // Deadlines are checked by one sweep over the connections a few times a second, so that a
  // request costs no timer of its own.
  asio::steady_timer sweep_timer{io};
  std::atomic<bool> sweeping{true};

  std::mutex connections_mutex;
  std::set<std::shared_ptr<Connection>> connections;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Error> failure;
  bool stopped = false;

  ServerCore(DaemonServerOptions o, DaemonRequestHandler h) : options(std::move(o)), handler(std::move(h)) {}

  bool authorized(const http::RequestHead& head) const {
    const std::string* value = head.find("Authorization");
    if (value == nullptr) return false;
    constexpr std::string_view PREFIX = "Bearer ";
    const std::string_view text = *value;
    if (text.size() != PREFIX.size() + options.token.size()) return false;
    const bool prefix_ok = text.substr(0, PREFIX.size()) == PREFIX;
    const bool token_ok = constant_time_equal(text.substr(PREFIX.size()), options.token);
    return prefix_ok && token_ok;
  }

  bool slots_full() const { return in_flight.load() >= options.max_in_flight; }

  bool try_reserve_slot() {
    std::size_t current = in_flight.load();
    while (current < options.max_in_flight) {
      if (in_flight.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
  }

  void release_slot() {
    std::lock_guard lock(mutex);
    in_flight.fetch_sub(1);
    changed.notify_all();
  }

  void accept_next();  // holding acceptor_mutex
  void sweep();
  void begin_stop();   // any thread; idempotent
  void report_failure(Error error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    changed.notify_all();
  }
};

// One client connection; all its handlers run on its strand, one at a time. Reads and writes are
// first tried without waiting: a request that has arrived whole is read, run and answered on the
// thread that saw it arrive, without handing anything to another thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` carries the connection's strand.
  Connection(ServerCore& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  using Executor = tcp::socket::executor_type;
  Executor executor() { return socket_.get_executor(); }

  void start() {
    asio::dispatch(executor(), [self = shared_from_this()] { self->wait_for_request(); });
  }

  // Whether the connection's deadline has passed; read by the server's sweep on any thread.
  bool overdue(Clock::time_point now) const { return now.time_since_epoch().count() >= deadline_.load(); }

  // The sweep found the deadline passed; on the strand, check again and act.
  void on_sweep(Clock::time_point now) {
    if (!overdue(now)) return;
    switch (phase_) {
      case Phase::body:
        // The body did not arrive in time: it cannot be read.
        clear_deadline();
        refuse(500, "", "");
        break;
      case Phase::serving:
      case Phase::closed: break;
      default: close();
    }
  }

  // The server stops: what has not been accepted is dropped; an accepted request still gets its
  // reply, within a short grace once it is being written.
  void on_server_stopping() {
    switch (phase_) {
      case Phase::serving: break;
      case Phase::replying:
        if (holds_slot_) {
          const auto grace = (Clock::now() + STOP_REPLY_GRACE).time_since_epoch().count();
          deadline_.store(std::min(deadline_.load(), grace));
        } else {
          close();
        }
        break;
      default: close();
    }
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    clear_deadline();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (holds_slot_) {
      holds_slot_ = false;
      server_.release_slot();
    }
    server_.connection_count.fetch_sub(1);
    std::lock_guard lock(server_.connections_mutex);
    server_.connections.erase(shared_from_this());
  }

 private:
  enum class Phase { idle, head, body, serving, replying, lingering, closed };

  void set_deadline(Clock::time_point deadline) { deadline_.store(deadline.time_since_epoch().count()); }
  void clear_deadline() { deadline_.store(std::numeric_limits<Clock::rep>::max()); }

  void wait_for_request() {
    if (server_.stopping.load()) {
      close();
      return;
    }
    phase_ = Phase::idle;
    request_ = {};
    body_.clear();
    chunked_ = {};
    head_scan_ = 0;
    set_deadline(Clock::now() + server_.options.idle_timeout);
    // What is already buffered (a request sent right behind the last one) is handled by the
    // pump, so that a stream of such requests does not deepen the stack.
    want_data_ = true;
    pump();
  }

  void read_more() {
    want_read_ = true;
    pump();
  }

  // Handles buffered data and reads without waiting, until the connection has to wait for the
  // client (then an asynchronous read takes over) or something else has been started.
  void pump() {
    if (pumping_) return;  // the loop further up the stack carries on
    pumping_ = true;
    while (phase_ != Phase::closed && !reading_ && (want_data_ || want_read_)) {
      if (want_data_) {
        want_data_ = false;
        on_data();
        continue;
      }
      want_read_ = false;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        reading_ = true;
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& wait_error) {
          self->reading_ = false;
          if (self->phase_ == Phase::closed) return;
          if (wait_error) return self->on_read(wait_error, 0);
          self->read_more();
        });
        break;
      }
      on_read(ec, n);
    }
    pumping_ = false;
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    const bool failed = ec || n == 0;  // zero bytes: the client has closed its side
    switch (phase_) {
      case Phase::closed: return;
      case Phase::lingering:
        if (failed) return close();
        return read_more();  // dropped
      case Phase::replying:
      case Phase::serving:
        return;  // an answer is on its way; the connection closes or reads again after it
      case Phase::body:
        // The connection failed halfway through the body: it cannot be read.
        if (failed) return refuse(500, "", "");
        break;
      default:
        if (failed) return close();
    }
    in_.append(chunk_.data(), n);
    want_data_ = true;
    pump();
  }

  // Moves the request along with whatever has arrived.
  void on_data() {
    if (phase_ == Phase::idle) {
      // Blank lines between requests are tolerated.
      std::size_t skip = 0;
      while (skip < in_.size() && (in_[skip] == '\r' || in_[skip] == '\n')) ++skip;
      in_.erase(0, skip);
      if (in_.empty()) return read_more();
      phase_ = Phase::head;
      set_deadline(Clock::now() + server_.options.header_timeout);
    }
    if (phase_ == Phase::head) {
      const std::size_t end = http::find_head_end(in_, head_scan_);
      if (end == std::string::npos) {
        if (in_.size() > MAX_HEAD_BYTES) return refuse(431, "", "");
        head_scan_ = in_.size() >= 3 ? in_.size() - 3 : 0;
        return read_more();
      }
      if (end > MAX_HEAD_BYTES) return refuse(431, "", "");
      auto head = http::parse_request_head(std::string_view(in_).substr(0, end));
      in_.erase(0, end);
      if (!head) return refuse(400, "", "");
      return on_head(std::move(*head));
    }
    if (phase_ == Phase::body) return continue_body();
  }

  void on_head(http::RequestHead head) {
    request_ = std::move(head);
    keep_alive_ = http::wants_keep_alive(*request_);
    // The refusals that need no body come first, in this order.
    if (!server_.authorized(*request_)) return refuse(401, TEXT_PLAIN, "unauthorized");
    if (request_->method != "POST") return refuse(405, TEXT_PLAIN, "POST required");
    if (server_.slots_full()) return refuse(503, TEXT_PLAIN, "busy");
    framing_ = http::body_framing(*request_);
    if (framing_.kind == http::BodyFraming::Kind::malformed) return refuse(500, "", "");
    const std::uint64_t limit = server_.options.body_limit;
    if (framing_.kind == http::BodyFraming::Kind::length && limit != NO_LIMIT && framing_.length > limit) {
      return refuse(413, TEXT_PLAIN, "body too large");
    }
    phase_ = Phase::body;
    set_deadline(Clock::now() + server_.options.body_timeout);
    const bool has_body = framing_.kind == http::BodyFraming::Kind::chunked ||
                          (framing_.kind == http::BodyFraming::Kind::length && framing_.length > 0);
    if (has_body && http::expects_continue(*request_) && in_.empty()) {
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      writing_ = true;
      asio::async_write(socket_, asio::buffer(*interim),
                        [self = shared_from_this(), interim](const boost::system::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (self->phase_ == Phase::closed) return;
                          if (ec) return self->refuse(500, "", "");
                          if (self->phase_ == Phase::body) self->continue_body();
                        });
      return;
    }
    continue_body();
  }

  void continue_body() {
    if (writing_) return;  // the interim reply is still going out; its handler carries on
    const std::uint64_t limit = server_.options.body_limit;
    switch (framing_.kind) {
      case http::BodyFraming::Kind::none: return accept();
      case http::BodyFraming::Kind::length: {
        const std::uint64_t missing = framing_.length - body_.size();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(missing, in_.size()));
        body_.append(in_, 0, take);
        in_.erase(0, take);
        if (body_.size() == framing_.length) return accept();
        return read_more();
      }
      case http::BodyFraming::Kind::chunked: {
        std::size_t pos = 0;
        const auto outcome = chunked_.feed(in_, pos, body_, limit);
        in_.erase(0, pos);
        switch (outcome) {
          case http::ChunkedDecoder::Outcome::done: return accept();
          case http::ChunkedDecoder::Outcome::more: return read_more();
          case http::ChunkedDecoder::Outcome::too_large: return refuse(413, TEXT_PLAIN, "body too large");
          case http::ChunkedDecoder::Outcome::malformed: return refuse(500, "", "");
        }
        return;
      }
      case http::BodyFraming::Kind::malformed: return refuse(500, "", "");
    }
  }

  // The whole body is here: the request takes a slot, if one is still free, and runs on this
  // thread; the connection's other handlers wait for it on the strand.
  void accept() {
    if (!server_.try_reserve_slot()) return refuse(503, TEXT_PLAIN, "busy");
    holds_slot_ = true;
    phase_ = Phase::serving;
    clear_deadline();
    std::string reply;
    bool handled = true;
    try {
      reply = server_.handler(std::move(body_));
    } catch (...) {
      handled = false;  // out of memory, most likely: an empty 500 rather than a lost slot
    }
    body_.clear();
    // The listener closes before the reply leaves, so a client that has read "stopping" and
    // probes again finds nobody listening.
    if (server_.options.stop_requested && server_.options.stop_requested()) server_.begin_stop();
    if (phase_ == Phase::closed) return;
    if (!handled) return refuse(500, "", "");
    send_reply(200, "application/json", reply);
  }

  void send_reply(int status, std::string_view content_type, std::string_view body) {
    const bool keep = status == 200 && keep_alive_ && !server_.stopping.load();
    const bool http10 = request_ && request_->minor_version == 0;
    out_ = reply_text(status, content_type, body, keep, http10 && keep);
    phase_ = Phase::replying;
    auto deadline = Clock::now() + server_.options.reply_timeout;
    if (server_.stopping.load()) deadline = std::min(deadline, Clock::now() + STOP_REPLY_GRACE);
    set_deadline(deadline);
    // Most replies fit the socket's buffer and leave at once.
    boost::system::error_code ec;
    std::size_t sent = 0;
    if (!writing_) {
      sent = socket_.write_some(asio::buffer(out_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent = 0;
      }
      if (ec || sent == out_.size()) return on_written(ec, keep);
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this(), keep](const boost::system::error_code& write_error, std::size_t) {
                        self->writing_ = false;
                        self->on_written(write_error, keep);
                      });
  }

  void on_written(const boost::system::error_code& ec, bool keep) {
    if (phase_ == Phase::closed) return;
    // The request counts as in flight until its reply has been written (or could not be).
    if (holds_slot_) {
      holds_slot_ = false;
      server_.release_slot();
    }
    if (ec) return close();
    if (keep && !server_.stopping.load()) return wait_for_request();
    linger();
  }

  // Answers with a refusal or an error and closes the connection afterwards.
  void refuse(int status, std::string_view content_type, std::string_view body) {
    keep_alive_ = false;
    send_reply(status, content_type, body);
  }

  // Stops sending, then reads and drops what the client still sends until it closes or the
  // grace ends, so that it gets to read the reply before the connection goes.
  void linger() {
    if (server_.stopping.load()) return close();
    phase_ = Phase::lingering;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    in_.clear();
    set_deadline(Clock::now() + LINGER);
    read_more();
  }

  ServerCore& server_;
  tcp::socket socket_;
  std::atomic<Clock::rep> deadline_{std::numeric_limits<Clock::rep>::max()};
  Phase phase_ = Phase::idle;
  std::array<char, 16384> chunk_{};
  std::string in_;
  std::size_t head_scan_ = 0;
  std::optional<http::RequestHead> request_;
  bool keep_alive_ = true;
  http::BodyFraming framing_;
  http::ChunkedDecoder chunked_;
  std::string body_;
  std::string out_;
  bool holds_slot_ = false;
  bool reading_ = false;    // an asynchronous wait for input is pending
  bool writing_ = false;    // an asynchronous write is pending
  bool pumping_ = false;
  bool want_data_ = false;  // buffered input to look at
  bool want_read_ = false;  // more input needed
};

// Accept errors that concern one connection or a passing shortage, not the listener itself.
bool accept_error_is_transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void ServerCore::accept_next() {
  acceptor.async_accept(asio::make_strand(io), [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping.load()) return;
    if (ec) {
      std::lock_guard lock(acceptor_mutex);
      if (stopping.load()) return;
      if (accept_error_is_transient(ec)) {
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(ec.value() == ECONNABORTED ? 0 : 50));
        accept_retry.async_wait([this](const boost::system::error_code& wait_error) {
          std::lock_guard retry_lock(acceptor_mutex);
          if (!wait_error && !stopping.load()) accept_next();
        });
        return;
      }
      report_failure(Error("the daemon's HTTP server stopped receiving requests", {ec.message()}));
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    {
      std::lock_guard lock(connections_mutex);
      connections.insert(connection);
    }
    connection_count.fetch_add(1);
    {
      // The next accept is under way before this thread goes on to serve the new connection,
      // whose first request may run here for a long time.
      std::lock_guard lock(acceptor_mutex);
      if (!stopping.load()) accept_next();
    }
    connection->start();  // closes at once when the stop came in between
  });
}

void ServerCore::sweep() {
  sweep_timer.expires_after(SWEEP_INTERVAL);
  sweep_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !sweeping.load()) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> overdue;
    {
      std::lock_guard lock(connections_mutex);
      for (const auto& connection : connections) {
        if (connection->overdue(now)) overdue.push_back(connection);
      }
    }
    for (const auto& connection : overdue) {
      asio::dispatch(connection->executor(), [connection, now] { connection->on_sweep(now); });
    }
    sweep();
  });
}

void ServerCore::begin_stop() {
  if (stopping.exchange(true)) return;
  {
    std::lock_guard lock(acceptor_mutex);
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
  }
  std::vector<std::shared_ptr<Connection>> current;
  {
    std::lock_guard lock(connections_mutex);
    current.assign(connections.begin(), connections.end());
  }
  for (const auto& connection : current) {
    asio::dispatch(connection->executor(), [connection] { connection->on_server_stopping(); });
  }
}

}  // namespace

struct DaemonServer::Impl {
  explicit Impl(DaemonServerOptions options, DaemonRequestHandler handler)
      : core(std::move(options), std::move(handler)) {}
  ServerCore core;
};

DaemonServer::DaemonServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DaemonServer::~DaemonServer() { stop(); }

Result<std::unique_ptr<DaemonServer>> DaemonServer::start(std::uint16_t port, DaemonServerOptions options,
                                                          DaemonRequestHandler handler) {
  platform::ignore_sigpipe();
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  ServerCore* raw = &impl->core;
  auto listen_error = [port](const boost::system::error_code& ec) {
    return std::unexpected(Error(fmt::format("cannot listen on 127.0.0.1:{}", port), {ec.message()}));
  };
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  raw->acceptor.open(endpoint.protocol(), ec);
  if (ec) return listen_error(ec);
  // Without SO_REUSEPORT: a second listener on a port in use must fail.
  raw->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  raw->acceptor.bind(endpoint, ec);
  if (ec) return listen_error(ec);
  raw->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error(ec);
  const std::uint16_t bound = raw->acceptor.local_endpoint(ec).port();
  if (ec) return listen_error(ec);

  {
    std::lock_guard lock(raw->acceptor_mutex);
    raw->accept_next();
  }
  raw->sweep();
  const std::size_t thread_count = std::max<std::size_t>(raw->options.max_in_flight, 1) + 1;
  try {
    for (std::size_t i = 0; i < thread_count; ++i) {
      raw->threads.emplace_back([raw] {
        for (;;) {
          try {
            raw->io.run();
            break;
          } catch (const std::exception& e) {
            // A handler that throws (out of memory) must not take the server down with it.
            std::fprintf(stderr, "trelm: HTTP server: %s\n", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Fewer threads than slots: stop what started and refuse to serve rather than run short.
    raw->begin_stop();
    raw->sweeping.store(false);
    raw->work.reset();
    for (auto& thread : raw->threads) thread.join();
    return fail("cannot start the HTTP server: {}", e.what());
  }
  std::unique_ptr<DaemonServer> server(new DaemonServer(std::move(impl)));
  server->port_ = bound;
  return server;
}

std::optional<Error> DaemonServer::wait_for_failure(std::chrono::milliseconds turn) {
  ServerCore& core = impl_->core;
  std::unique_lock lock(core.mutex);
  // A failure is reported once the requests in flight have been answered, so that the stop that
  // follows it finds nothing left to finish.
  auto reportable = [&] { return core.failure && core.in_flight.load() == 0; };
  core.changed.wait_for(lock, turn, reportable);
  if (reportable()) return core.failure;
  return std::nullopt;
}

void DaemonServer::stop() {
  if (!impl_) return;
  ServerCore* raw = &impl_->core;
  {
    std::lock_guard lock(raw->mutex);
    if (raw->stopped) return;
    raw->stopped = true;
  }
  raw->begin_stop();
  {
    std::unique_lock lock(raw->mutex);
    raw->changed.wait(lock, [&] { return raw->in_flight.load() == 0; });
  }
  // Every accepted request has been answered: close what is left and end the threads.
  std::vector<std::shared_ptr<Connection>> current;
  {
    std::lock_guard lock(raw->connections_mutex);
    current.assign(raw->connections.begin(), raw->connections.end());
  }
  for (const auto& connection : current) {
    asio::dispatch(connection->executor(), [connection] { connection->close(); });
  }
  raw->sweeping.store(false);  // the sweep ends at its next turn, and with it the last work
  raw->work.reset();
  for (auto& thread : raw->threads) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t DaemonServer::in_flight() const { return impl_->core.in_flight.load(); }

std::size_t DaemonServer::open_connections() const { return impl_->core.connection_count.load(); }

void DaemonServer::break_listener_for_testing() {
  ServerCore* raw = &impl_->core;
  std::lock_guard lock(raw->acceptor_mutex);
  ::shutdown(raw->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace trelm
