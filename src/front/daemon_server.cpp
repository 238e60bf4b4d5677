// The daemon's HTTP server: one network thread drives every connection with asynchronous reads,
// writes and deadlines, so that an idle or slow connection costs a descriptor and nothing else;
// accepted requests run on a small pool of workers, at most one per request slot.
#include <time.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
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

// Workers for accepted requests, started as they are needed and kept for the next ones. There
// are never more than the number of request slots, since each task holds one.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() { stop(); }

  // False when no worker runs and none could be started: the task will not run.
  bool submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // A waiting worker counts as idle until it has taken a task, so compare with the queue.
    if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          tasks_.pop_back();
          return false;
        }
      }
    }
    changed_.notify_one();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, nothing left
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Connection;

// Everything the server shares between its network thread, its workers and its owner.
struct ServerCore {
  DaemonServerOptions options;
  DaemonRequestHandler handler;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread network;
  WorkerPool workers;
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> connection_count{0};

  // Network thread only.
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> connections;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Error> failure;
  bool stopped = false;

  ServerCore(DaemonServerOptions o, DaemonRequestHandler h)
      : options(std::move(o)), handler(std::move(h)), workers(std::max<std::size_t>(options.max_in_flight, 1)) {}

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

  void accept_next();
  void begin_stop();  // network thread
  void report_failure(Error error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    changed.notify_all();
  }
};

// One client connection, driven on the network thread alone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io) {}

  void start() { wait_for_request(); }

  // The server stops: what has not been accepted is dropped; an accepted request still gets its
  // reply, within a short grace once it is being written.
  void on_server_stopping() {
    switch (phase_) {
      case Phase::serving: break;
      case Phase::replying:
        if (holds_slot_) arm_timer(std::min(deadline_, Clock::now() + STOP_REPLY_GRACE));
        else close();
        break;
      default: close();
    }
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (holds_slot_) {
      holds_slot_ = false;
      server_.release_slot();
    }
    server_.connection_count.fetch_sub(1);
    server_.connections.erase(shared_from_this());
  }

 private:
  enum class Phase { idle, head, body, serving, replying, lingering, closed };

  void arm_timer(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.expires_at(deadline);
    const auto generation = ++timer_generation_;
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (ec || generation != self->timer_generation_) return;
      self->on_deadline();
    });
  }

  void on_deadline() {
    switch (phase_) {
      case Phase::body:
        // The body did not arrive in time: it cannot be read.
        refuse(500, "", "");
        break;
      case Phase::closed: break;
      default: close();
    }
  }

  void wait_for_request() {
    if (server_.stopping) {
      close();
      return;
    }
    phase_ = Phase::idle;
    request_ = {};
    body_.clear();
    chunked_ = {};
    head_scan_ = 0;
    arm_timer(Clock::now() + server_.options.idle_timeout);
    on_data();
  }

  void read_more() {
    if (reading_) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                             std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(const boost::system::error_code& ec, std::size_t n) {
    reading_ = false;
    switch (phase_) {
      case Phase::closed: return;
      case Phase::lingering:
        if (ec) return close();
        return read_more();  // dropped
      case Phase::replying:
      case Phase::serving:
        return;  // an answer is on its way; the connection closes or reads again after it
      case Phase::body:
        // The connection failed halfway through the body: it cannot be read.
        if (ec) return refuse(500, "", "");
        break;
      default:
        if (ec) return close();
    }
    in_.append(chunk_.data(), n);
    on_data();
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
      arm_timer(Clock::now() + server_.options.header_timeout);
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
    arm_timer(Clock::now() + server_.options.body_timeout);
    const bool has_body = framing_.kind == http::BodyFraming::Kind::chunked ||
                          (framing_.kind == http::BodyFraming::Kind::length && framing_.length > 0);
    if (has_body && http::expects_continue(*request_) && in_.empty()) {
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(socket_, asio::buffer(*interim),
                        [self = shared_from_this(), interim](const boost::system::error_code& ec, std::size_t) {
                          if (self->phase_ == Phase::closed) return;
                          if (ec) return self->refuse(500, "", "");
                          self->continue_body();
                        });
      return;
    }
    continue_body();
  }

  void continue_body() {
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

  // The whole body is here: the request takes a slot, if one is still free, and goes to a worker.
  void accept() {
    if (!server_.try_reserve_slot()) return refuse(503, TEXT_PLAIN, "busy");
    holds_slot_ = true;
    phase_ = Phase::serving;
    timer_.cancel();
    ++timer_generation_;
    auto self = shared_from_this();
    const bool submitted = server_.workers.submit([self, body = std::move(body_)]() mutable {
      std::string reply;
      bool handled = true;
      try {
        reply = self->server_.handler(std::move(body));
      } catch (...) {
        handled = false;
      }
      const bool stop_now = self->server_.options.stop_requested && self->server_.options.stop_requested();
      // The connection is let go of on the network thread, never here.
      auto& io = self->server_.io;
      asio::post(io, [self = std::move(self), reply = std::move(reply), handled, stop_now]() mutable {
        // The listener closes before the reply leaves, so a client that has read "stopping" and
        // probes again finds nobody listening.
        if (stop_now) self->server_.begin_stop();
        if (self->phase_ == Phase::closed) return;
        if (!handled) return self->refuse(500, "", "");
        self->send_reply(200, "application/json", reply);
      });
    });
    body_.clear();
    if (!submitted) refuse(500, "", "");
  }

  void send_reply(int status, std::string_view content_type, std::string_view body) {
    const bool keep = status == 200 && keep_alive_ && !server_.stopping;
    const bool http10 = request_ && request_->minor_version == 0;
    out_ = reply_text(status, content_type, body, keep, http10 && keep);
    phase_ = Phase::replying;
    auto deadline = Clock::now() + server_.options.reply_timeout;
    if (server_.stopping) deadline = std::min(deadline, Clock::now() + STOP_REPLY_GRACE);
    arm_timer(deadline);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this(), keep](const boost::system::error_code& ec,
                                                                                   std::size_t) {
      if (self->phase_ == Phase::closed) return;
      // The request counts as in flight until its reply has been written (or could not be).
      if (self->holds_slot_) {
        self->holds_slot_ = false;
        self->server_.release_slot();
      }
      if (ec) return self->close();
      if (keep && !self->server_.stopping) return self->wait_for_request();
      self->linger();
    });
  }

  // Answers with a refusal or an error and closes the connection afterwards.
  void refuse(int status, std::string_view content_type, std::string_view body) {
    keep_alive_ = false;
    send_reply(status, content_type, body);
  }

  // Stops sending, then reads and drops what the client still sends until it closes or the
  // grace ends, so that it gets to read the reply before the connection goes.
  void linger() {
    if (server_.stopping) return close();
    phase_ = Phase::lingering;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    in_.clear();
    arm_timer(Clock::now() + LINGER);
    read_more();
  }

  ServerCore& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  Clock::time_point deadline_{};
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
  bool reading_ = false;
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
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (accept_error_is_transient(ec)) {
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(ec.value() == ECONNABORTED ? 0 : 50));
        accept_retry.async_wait([this](const boost::system::error_code& wait_error) {
          if (!wait_error && !stopping) accept_next();
        });
        return;
      }
      report_failure(Error("the daemon's HTTP server stopped receiving requests", {ec.message()}));
      return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.insert(connection);
    connection_count.fetch_add(1);
    connection->start();
    accept_next();
  });
}

void ServerCore::begin_stop() {
  if (stopping) return;
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  const auto current = connections;  // closing removes from the set
  for (const auto& connection : current) connection->on_server_stopping();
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

  raw->accept_next();
  try {
    raw->network = std::thread([raw] {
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
  } catch (const std::system_error& e) {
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
  asio::post(raw->io, [raw] { raw->begin_stop(); });
  {
    std::unique_lock lock(raw->mutex);
    raw->changed.wait(lock, [&] { return raw->in_flight.load() == 0; });
  }
  // Every accepted request has been answered: close what is left and end the network thread.
  asio::post(raw->io, [raw] {
    const auto current = raw->connections;
    for (const auto& connection : current) connection->close();
    raw->work.reset();
  });
  if (raw->network.joinable()) raw->network.join();
  raw->workers.stop();
}

std::size_t DaemonServer::in_flight() const { return impl_->core.in_flight.load(); }

std::size_t DaemonServer::open_connections() const { return impl_->core.connection_count.load(); }

void DaemonServer::break_listener_for_testing() {
  ServerCore* raw = &impl_->core;
  asio::post(raw->io, [raw] { ::shutdown(raw->acceptor.native_handle(), SHUT_RDWR); });
}

}  // namespace trelm
