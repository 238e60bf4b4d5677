// The daemon's HTTP server.
//
// One network thread runs an event loop that accepts connections, reads request heads and bodies
// with their deadlines, and finishes replies that could not leave at once; an idle or slow
// connection costs it a descriptor and nothing else. A request whose body is complete takes a
// slot and is handed, with its connection, to one of the workers: threads with an event loop of
// their own, one per slot, so that every request holding a slot has a thread and a slow operation
// never holds up the network.
//
// The worker runs the request and writes the reply, then keeps the connection for a short window.
// A client that sends its next request within the window is served on that same thread, without
// any hand-over, so that a kept-alive exchange costs what a thread per connection would: the
// client and one server thread each wake once. A connection quiet for the window goes back to
// the network loop; so does a worker's quiet connection at once when the network loop needs that
// worker for another request.
//
// A connection belongs to one loop at a time, and only that loop's thread touches it. Moving it
// takes its descriptor out of the old loop and registers it with the new one; its epoch counts
// the moves, so that a handler of the old loop that still runs after the move does nothing.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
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
// How long a handler's own sending of its reply waits for the client to read, at most, before
// the rest is left to the network loop.
constexpr auto EARLY_REPLY_WAIT = std::chrono::milliseconds(20);
// A request that finds every slot taken while some are held by handlers working on after their
// early reply waits up to this long for one, looking again this often: they stop at once when a
// request waits, so that it is not refused for work no one waits for.
constexpr auto SLOT_WAIT = std::chrono::milliseconds(50);
constexpr auto SLOT_RETRY = std::chrono::milliseconds(1);
// Once the server stops, a reply still being written gets at most this long.
constexpr auto STOP_REPLY_GRACE = std::chrono::seconds(1);
// How often deadlines are checked; a deadline is kept to within this much.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(50);
// How long a worker keeps a connection it has answered, waiting for the next request, before
// handing it back to the network loop. A client that calls again at once is served without a
// hand-over; a quiet one costs the worker nothing but this wait.
constexpr auto WORKER_WINDOW = std::chrono::milliseconds(20);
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

// The Date field's value; each thread formats it once a second rather than once a reply.
const std::string& http_date() {
  thread_local time_t formatted = -1;
  thread_local std::string text;
  const time_t now = ::time(nullptr);
  if (now != formatted) {
    tm utc{};
    ::gmtime_r(&now, &utc);
    char buffer[64];
    const std::size_t n = ::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    text.assign(buffer, n);
    formatted = now;
  }
  return text;
}

// A reply's head, for a body of `body_bytes` bytes; the body is sent after it as it is.
std::string reply_head(int status, std::string_view content_type, std::size_t body_bytes, bool keep_alive,
                       bool http10_keep_alive) {
  // Appended piece by piece rather than formatted: this is written for every reply.
  auto append_number = [](std::string& text, std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
  };
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out += reason_phrase(status);
  out += "\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  append_number(out, body_bytes);
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\nServer: trelm/0.3.1\r\n";
  if (status == 405) out += "Allow: POST\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

class Connection;
struct ServerCore;

// What a connection does first on the loop it moves to.
using Resume = void (Connection::*)();

// An event loop and the thread that runs it: the network loop, or a worker.
struct Loop {
  explicit Loop(bool worker) : is_worker(worker) {}

  const bool is_worker;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;

  // A worker's own state, touched by its thread only: the connection it keeps (waiting for the
  // next request, or being served) and when it gives a quiet connection back.
  std::shared_ptr<Connection> held;
  Clock::time_point window_end;
  // Whether the worker keeps a connection; read without the thread to prefer free workers.
  std::atomic<bool> holding{false};
  // Whether the worker may take a request (guarded by ServerCore::pool_mutex). It leaves the pool
  // when it starts serving one of its own connection's requests or the network loop hands it one.
  bool in_pool = true;
};

// Everything the server shares between its threads and its owner.
struct ServerCore {
  DaemonServerOptions options;
  DaemonRequestHandler handler;
  Loop network{false};
  std::vector<std::unique_ptr<Loop>> workers;
  std::atomic<std::size_t> in_flight{0};
  // Slots held by handlers working on after their early reply left whole, and requests waiting
  // for a slot because of them.
  std::atomic<std::size_t> reading_on{0};
  std::atomic<std::size_t> slot_wanted{0};
  std::atomic<std::size_t> connection_count{0};
  std::atomic<bool> stopping{false};
  // Set once every request has been answered and the loops wind down: whatever still moves
  // between loops is closed on arrival.
  std::atomic<bool> winding_down{false};

  // The listener is used by one accept at a time and closed by the stop: the mutex keeps the two
  // apart.
  std::mutex acceptor_mutex;
  tcp::acceptor acceptor{network.io};
  asio::steady_timer accept_retry{network.io};
  // Deadlines are checked by one sweep over the network loop's connections a few times a second,
  // so that a request costs no timer of its own. Workers keep a connection only for their short
  // window, inside every deadline.
  asio::steady_timer sweep_timer{network.io};
  std::atomic<bool> sweeping{true};
  // The connections of the network loop; its thread only.
  std::set<std::shared_ptr<Connection>> network_connections;

  // The workers free to take a request; each one that is not holds a request slot.
  std::mutex pool_mutex;
  std::vector<Loop*> pool;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Error> failure;
  bool stopped = false;

  ServerCore(DaemonServerOptions o, DaemonRequestHandler h) : options(std::move(o)), handler(std::move(h)) {
    const std::size_t count = std::max<std::size_t>(options.max_in_flight, 1);
    for (std::size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<Loop>(true));
    for (auto& worker : workers) pool.push_back(worker.get());
  }

  bool authorized(const http::RequestHead& head) const {
    // A second Authorization field is refused like a wrong token, whatever the first one holds.
    const std::string* value = head.find_only("Authorization");
    if (value == nullptr) return false;
    constexpr std::string_view PREFIX = "Bearer ";
    const std::string_view text = *value;
    if (text.size() != PREFIX.size() + options.token.size()) return false;
    const bool prefix_ok = text.substr(0, PREFIX.size()) == PREFIX;
    const bool token_ok = constant_time_equal(text.substr(PREFIX.size()), options.token);
    return prefix_ok && token_ok;
  }

  bool slots_full() const { return in_flight.load() >= options.max_in_flight; }

  // On the network loop: takes a slot and a worker for a request, or nothing when every slot is
  // taken. There is one worker per slot, and a worker out of the pool holds a slot, so a free
  // slot always finds a worker; a worker keeping a quiet connection is taken only when no other
  // is free.
  Loop* reserve_for_network() {
    std::lock_guard lock(pool_mutex);
    if (in_flight.load() >= options.max_in_flight || pool.empty()) return nullptr;
    auto chosen = std::find_if(pool.rbegin(), pool.rend(), [](Loop* w) { return !w->holding.load(); });
    if (chosen == pool.rend()) chosen = pool.rbegin();
    Loop* worker = *chosen;
    pool.erase(std::next(chosen).base());
    worker->in_pool = false;
    in_flight.fetch_add(1);
    return worker;
  }

  enum class WorkerReserve { taken, busy, claimed };

  // On a worker, for a request of the connection it keeps: a slot, unless every slot is taken or
  // the network loop has just handed the worker another request (then the connection goes back
  // to the network loop with its request).
  WorkerReserve reserve_on_worker(Loop& worker) {
    std::lock_guard lock(pool_mutex);
    if (!worker.in_pool) return WorkerReserve::claimed;
    if (in_flight.load() >= options.max_in_flight) return WorkerReserve::busy;
    pool.erase(std::find(pool.begin(), pool.end(), &worker));
    worker.in_pool = false;
    in_flight.fetch_add(1);
    return WorkerReserve::taken;
  }

  // The worker has run its request; it may take another one while the reply leaves.
  void return_to_pool(Loop& worker) {
    std::lock_guard lock(pool_mutex);
    if (worker.in_pool) return;
    worker.in_pool = true;
    pool.push_back(&worker);
  }

  // Only a stop and a reported failure wait for the requests in flight to end, so an ordinary
  // request wakes nobody; both set their flag under the mutex before they wait.
  void release_slot() {
    std::lock_guard lock(mutex);
    if (in_flight.fetch_sub(1) == 1 && (stopped || failure)) changed.notify_all();
  }

  void accept_next();  // holding acceptor_mutex
  void sweep();
  void begin_stop();   // any thread; idempotent
  void run_worker(Loop& worker);
  void wind_down();    // once every accepted request has been answered
  void report_failure(Error error) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(error);
    changed.notify_all();
  }
};

// One client connection. Reads and writes are first tried without waiting: a request that has
// arrived whole is read and answered by the thread that saw it arrive.
// The connection whose request's handler runs on this thread.
thread_local EarlyReply* serving_early_reply = nullptr;

class Connection : public std::enable_shared_from_this<Connection>, private EarlyReply {
 public:
  Connection(ServerCore& server, tcp::socket socket)
      : server_(server), socket_(std::make_unique<tcp::socket>(std::move(socket))) {
    boost::system::error_code ignored;
    socket_->non_blocking(true, ignored);
  }

  // A new connection on the network loop.
  void begin() {
    loop_ = &server_.network;
    server_.network_connections.insert(shared_from_this());
    wait_for_request();
    settle();
  }

  // Runs on `loop`'s thread when the connection has moved there.
  void adopt(Loop& loop, Resume resume) {
    loop_ = &loop;
    auto self = shared_from_this();
    if (loop.is_worker) {
      if (loop.held) loop.held->hand_back();  // the network loop needs this worker: its quiet connection goes
      loop.held = self;
      loop.holding.store(true);
    } else {
      server_.network_connections.insert(self);
    }
    if (server_.winding_down.load()) return close();
    // What has no accepted request is dropped once the server stops.
    if (server_.stopping.load()) on_server_stopping();
    if (phase_ != Phase::closed) (this->*resume)();
    settle();
  }

  // On a worker: the connection goes back to the network loop, which waits for its client.
  void hand_back() {
    auto self = shared_from_this();
    move_to(server_.network, &Connection::read_more);
    settle();
  }

  // Whether the connection waits for its client (then a worker may hand it back).
  bool waiting_for_client() const { return phase_ != Phase::closed && reading_; }

  // Whether the connection's deadline has passed; checked by the network loop's sweep.
  bool overdue(Clock::time_point now) const { return now.time_since_epoch().count() >= deadline_; }

  // The sweep found the deadline passed.
  void on_sweep() {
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
    settle();
  }

  // The server stops: what has not been accepted is dropped; an accepted request still gets its
  // reply, within a short grace once it is being written.
  void on_server_stopping() {
    switch (phase_) {
      case Phase::serving: break;
      case Phase::replying:
        if (holds_slot_) {
          deadline_ = std::min(deadline_, (Clock::now() + STOP_REPLY_GRACE).time_since_epoch().count());
        } else {
          close();
        }
        break;
      default: close();
    }
  }

  void close() {
    if (phase_ == Phase::closed) return;
    auto self = shared_from_this();
    phase_ = Phase::closed;
    pending_move_.reset();
    clear_deadline();
    end_slot_wait();
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    if (holds_slot_) {
      holds_slot_ = false;
      server_.release_slot();
    }
    server_.connection_count.fetch_sub(1);
    forget();
  }

 private:
  enum class Phase { idle, head, body, serving, replying, lingering, closed };
  struct Move {
    Loop* target;
    Resume resume;
  };

  // Handlers of asynchronous operations; one whose connection has moved meanwhile does nothing.
  template <class Body>
  auto guarded(Body body) {
    return [self = shared_from_this(), epoch = epoch_.load(), body](const boost::system::error_code& ec, auto&&...) {
      if (self->epoch_.load() != epoch) return;
      body(*self, ec);
      self->settle();
    };
  }

  // The loop it belongs to no longer lists the connection.
  void forget() {
    if (loop_ == nullptr) return;
    if (loop_->is_worker) {
      if (loop_->held.get() == this) {
        loop_->holding.store(false);
        loop_->held.reset();
      }
    } else {
      server_.network_connections.erase(shared_from_this());
    }
  }

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline.time_since_epoch().count(); }
  void clear_deadline() { deadline_ = std::numeric_limits<Clock::rep>::max(); }

  // Asks for the connection to move to `target` once the work at hand has unwound; `resume` runs
  // there first.
  void move_to(Loop& target, Resume resume) { pending_move_ = Move{&target, resume}; }

  // At the end of every entry: carries out a move asked for on the way.
  void settle() {
    if (!pending_move_ || phase_ == Phase::closed) return;
    const Move move = *pending_move_;
    pending_move_.reset();
    auto self = shared_from_this();
    boost::system::error_code ec;
    // Pending operations of the old loop end as aborted, and find the epoch changed.
    epoch_.fetch_add(1);
    // A worker chosen for a request it will not get goes back to the pool.
    auto abandon = [&] {
      if (move.target->is_worker && holds_slot_) server_.return_to_pool(*move.target);
      close();
    };
    const auto descriptor = socket_->release(ec);
    if (ec) return abandon();
    auto moved = std::make_unique<tcp::socket>(move.target->io);
    moved->assign(tcp::v4(), descriptor, ec);
    if (ec) {
      ::close(descriptor);
      return abandon();
    }
    moved->non_blocking(true, ec);
    forget();
    socket_ = std::move(moved);
    loop_ = nullptr;
    reading_ = false;
    pumping_ = false;
    want_data_ = false;
    want_read_ = false;
    wait_first_ = false;
    asio::post(move.target->io, [self, move] { self->adopt(*move.target, move.resume); });
  }

  // On a worker: how long it keeps the connection waiting for its client.
  void open_window() {
    if (!loop_->is_worker) return;
    const Clock::time_point deadline{Clock::duration(deadline_)};
    loop_->window_end = std::min(Clock::now() + WORKER_WINDOW, deadline);
  }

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
    open_window();
    // What is already buffered (a request sent right behind the last one) is handled by the
    // pump, so that a stream of such requests does not deepen the stack.
    want_data_ = true;
    // Nothing buffered: the client is most likely still reading the reply, so the first read
    // waits for the socket instead of trying it (a wait looks at the socket's state as it is).
    // After a reply that left before its handler returned, the client has had the handler's
    // time to send its next request, and the read is tried first.
    wait_first_ = in_.empty() && !std::exchange(replied_early_, false);
    pump();
  }

  void read_more() {
    want_read_ = true;
    pump();
  }

  // Handles buffered data and reads without waiting, until the connection has to wait for the
  // client (then an asynchronous wait takes over), has to move, or something else has started.
  void pump() {
    if (pumping_) return;  // the loop further up the stack carries on
    pumping_ = true;
    while (phase_ != Phase::closed && !pending_move_ && !reading_ && (want_data_ || want_read_)) {
      if (want_data_) {
        want_data_ = false;
        on_data();
        continue;
      }
      want_read_ = false;
      boost::system::error_code ec = asio::error::would_block;
      std::size_t n = 0;
      if (wait_first_) {
        wait_first_ = false;
      } else {
        n = socket_->read_some(asio::buffer(chunk_), ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        reading_ = true;
        socket_->async_wait(tcp::socket::wait_read, guarded([](Connection& self, const boost::system::error_code& wait_error) {
          self.reading_ = false;
          if (self.phase_ == Phase::closed) return;
          if (wait_error) return self.on_read(wait_error, 0);
          self.read_more();
        }));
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
    // Slots held by handlers working on after their reply are given up for a waiting request.
    if (server_.slots_full() && server_.reading_on.load() == 0) return refuse(503, TEXT_PLAIN, "busy");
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
      // Workers write nothing that may have to wait for the client.
      if (loop_->is_worker) return move_to(server_.network, &Connection::send_continue);
      return send_continue();
    }
    continue_body();
  }

  // The interim reply that lets the client send its body; the network loop writes it.
  void send_continue() {
    static const std::string INTERIM = "HTTP/1.1 100 Continue\r\n\r\n";
    writing_ = true;
    asio::async_write(*socket_, asio::buffer(INTERIM), guarded([](Connection& self, const boost::system::error_code& ec) {
      self.writing_ = false;
      if (self.phase_ == Phase::closed) return;
      if (ec) return self.refuse(500, "", "");
      if (self.phase_ == Phase::body) self.continue_body();
    }));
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

  // The whole body is here: the request takes a slot, if one is still free, and a worker runs it.
  void accept() {
    if (loop_->is_worker) {
      switch (server_.reserve_on_worker(*loop_)) {
        case ServerCore::WorkerReserve::busy:
          // The network loop waits for a slot that a handler working on after its reply holds.
          if (server_.reading_on.load() != 0) return move_to(server_.network, &Connection::accept);
          return refuse(503, TEXT_PLAIN, "busy");
        case ServerCore::WorkerReserve::claimed: return move_to(server_.network, &Connection::accept);
        case ServerCore::WorkerReserve::taken: break;
      }
      holds_slot_ = true;
      return serve();
    }
    Loop* worker = server_.reserve_for_network();
    if (worker == nullptr) {
      if (server_.reading_on.load() != 0 && !server_.stopping.load() &&
          (!slot_waiting_ || Clock::now() < slot_wait_end_)) {
        return wait_for_slot();
      }
      end_slot_wait();
      return refuse(503, TEXT_PLAIN, "busy");
    }
    end_slot_wait();
    holds_slot_ = true;
    phase_ = Phase::serving;
    clear_deadline();
    move_to(*worker, &Connection::serve);
  }

  // On the network loop: the request looks for a slot again shortly; meanwhile the handlers
  // working on after their reply see that a request waits, and stop.
  void wait_for_slot() {
    if (!slot_waiting_) {
      slot_waiting_ = true;
      slot_wait_end_ = Clock::now() + SLOT_WAIT;
      server_.slot_wanted.fetch_add(1);
    }
    if (!slot_timer_) slot_timer_ = std::make_unique<asio::steady_timer>(server_.network.io);
    slot_timer_->expires_after(SLOT_RETRY);
    slot_timer_->async_wait(guarded([](Connection& self, const boost::system::error_code& ec) {
      if (self.phase_ == Phase::closed) return;
      if (ec) return self.end_slot_wait();
      self.accept();
    }));
  }

  void end_slot_wait() {
    if (slot_timer_) slot_timer_->cancel();
    if (!slot_waiting_) return;
    slot_waiting_ = false;
    server_.slot_wanted.fetch_sub(1);
  }

  // On a worker, holding a slot: runs the request and answers it.
  void serve() {
    phase_ = Phase::serving;
    clear_deadline();
    std::string reply;
    bool handled = true;
    sent_early_ = false;
    early_whole_ = false;
    serving_early_reply = this;
    try {
      reply = server_.handler(std::move(body_));
    } catch (...) {
      handled = false;  // out of memory, most likely: an empty 500 rather than a lost slot
    }
    serving_early_reply = nullptr;
    body_.clear();
    // The listener closes before the reply leaves, so a client that has read "stopping" and
    // probes again finds nobody listening.
    if (server_.options.stop_requested && server_.options.stop_requested()) server_.begin_stop();
    server_.return_to_pool(*loop_);
    if (sent_early_) {
      // The handler sent its reply already; what of it has not left yet goes now.
      sent_early_ = false;
      if (early_error_) return on_written(std::exchange(early_error_, {}));
      if (early_whole_) {
        // A reply that left whole is done with here, on the worker. Its slot is free before the
        // count of working handlers drops, so that a request waiting for it finds it; and both
        // come before the connection's next request, which may be read and served from here on,
        // so that it sees this handler as finished.
        early_whole_ = false;
        replied_early_ = true;
        if (holds_slot_) {
          holds_slot_ = false;
          server_.release_slot();
        }
        server_.reading_on.fetch_sub(1);
        on_written({});
        return;
      }
      if (loop_->is_worker) return move_to(server_.network, &Connection::finish_reply);
      return finish_reply();
    }
    if (!handled) return refuse(500, "", "");
    send_reply(200, "application/json", std::move(reply));
  }

  // The handler's own sending of its reply, before it returns. The reply is written at once, as
  // send_reply writes it, waiting a little for the client to read when it does not fit the
  // socket's buffer: the client is reading it, and the handler should not go on with its own
  // work before it has left.
  bool send(std::string_view body) override {
    if (sent_early_ || writing_ || phase_ != Phase::serving) return false;
    keep_ = keep_alive_ && !server_.stopping.load();
    const bool http10 = request_ && request_->minor_version == 0;
    out_ = reply_head(200, "application/json", body.size(), keep_, http10 && keep_);
    out_body_.clear();
    sent_ = 0;
    const std::size_t total = out_.size() + body.size();
    const auto give_up = Clock::now() + EARLY_REPLY_WAIT;
    // Counted before the reply leaves: the client may send its next request, or another client
    // a request, as soon as it has it.
    server_.reading_on.fetch_add(1);
    boost::system::error_code ec;
    while (sent_ < total) {
      std::array<asio::const_buffer, 2> rest{asio::buffer(out_) + sent_, asio::buffer(body.data(), body.size())};
      if (sent_ >= out_.size()) rest = {asio::buffer(body.data(), body.size()) + (sent_ - out_.size()), {}};
      const std::size_t n = socket_->write_some(rest, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        const auto now = Clock::now();
        if (now >= give_up || !wait_writable(give_up - now)) break;
        continue;
      }
      if (ec) break;
      sent_ += n;
    }
    sent_early_ = true;
    phase_ = Phase::replying;
    auto deadline = Clock::now() + server_.options.reply_timeout;
    if (server_.stopping.load()) deadline = std::min(deadline, Clock::now() + STOP_REPLY_GRACE);
    set_deadline(deadline);
    if (sent_ == total && !ec) {
      // The handler may work on; its slot counts as one a waiting request may claim.
      early_whole_ = true;
      return true;
    }
    server_.reading_on.fetch_sub(1);
    if (ec) {
      // As when send_reply's write fails: the connection closes once the handler returns.
      early_error_ = ec;
      return false;
    }
    // The rest waits for the client: it is kept until the handler returns, and leaves then.
    if (sent_ < out_.size()) {
      out_body_.assign(body);
    } else {
      out_body_.assign(body.substr(sent_ - out_.size()));
      sent_ = out_.size();
    }
    return false;
  }

  // Not once the server stops or is asked to, nor when another request waits for a slot, nor when
  // the client has sent more or closed its side (then nobody reads what the work is for).
  bool wanted() const override {
    if (server_.stopping.load() || !in_.empty() || server_.slot_wanted.load() != 0) return false;
    if (server_.options.stop_requested && server_.options.stop_requested()) return false;
    pollfd poll_fd{socket_->native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&poll_fd, 1, 0) == 0;
  }

  // Waits up to `wait` for the socket to take more; false when it did not.
  bool wait_writable(Clock::duration wait) {
    pollfd poll_fd{socket_->native_handle(), POLLOUT, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    return ::poll(&poll_fd, 1, static_cast<int>(std::max<decltype(ms)>(ms, 1))) == 1;
  }

  // The head and the body leave as two pieces of one write: the body, which may be large, is
  // not copied behind the head.
  void send_reply(int status, std::string_view content_type, std::string body) {
    keep_ = status == 200 && keep_alive_ && !server_.stopping.load();
    const bool http10 = request_ && request_->minor_version == 0;
    out_ = reply_head(status, content_type, body.size(), keep_, http10 && keep_);
    out_body_ = std::move(body);
    phase_ = Phase::replying;
    auto deadline = Clock::now() + server_.options.reply_timeout;
    if (server_.stopping.load()) deadline = std::min(deadline, Clock::now() + STOP_REPLY_GRACE);
    set_deadline(deadline);
    sent_ = 0;
    // Most replies fit the socket's buffer and leave at once.
    if (!writing_) {
      boost::system::error_code ec;
      sent_ = socket_->write_some(unsent(), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        sent_ = 0;
      }
      if (ec || sent_ == out_.size() + out_body_.size()) return on_written(ec);
    }
    // The rest waits for the client to read: the network loop writes it, under the deadline.
    if (loop_->is_worker) return move_to(server_.network, &Connection::finish_reply);
    finish_reply();
  }

  void finish_reply() {
    writing_ = true;
    asio::async_write(*socket_, unsent(),
                      guarded([](Connection& self, const boost::system::error_code& ec) {
                        self.writing_ = false;
                        self.on_written(ec);
                      }));
  }

  // What of the head and the body has not left yet.
  std::array<asio::const_buffer, 2> unsent() const {
    if (sent_ < out_.size()) return {asio::buffer(out_) + sent_, asio::buffer(out_body_)};
    return {asio::buffer(out_body_) + (sent_ - out_.size()), asio::const_buffer()};
  }

  void on_written(const boost::system::error_code& ec) {
    if (phase_ == Phase::closed) return;
    std::string().swap(out_body_);
    // The request counts as in flight until its reply has been written (or could not be).
    if (holds_slot_) {
      holds_slot_ = false;
      server_.release_slot();
    }
    if (ec) return close();
    if (keep_ && !server_.stopping.load()) return wait_for_request();
    replied_early_ = false;  // no next request comes whose first read it is for
    linger();
  }

  // Answers with a refusal or an error and closes the connection afterwards.
  void refuse(int status, std::string_view content_type, std::string_view body) {
    keep_alive_ = false;
    send_reply(status, content_type, std::string(body));
  }

  // Stops sending, then reads and drops what the client still sends until it closes or the
  // grace ends, so that it gets to read the reply before the connection goes.
  void linger() {
    if (server_.stopping.load()) return close();
    phase_ = Phase::lingering;
    boost::system::error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_send, ignored);
    in_.clear();
    set_deadline(Clock::now() + LINGER);
    open_window();
    read_more();
  }

  ServerCore& server_;
  std::unique_ptr<tcp::socket> socket_;
  // The loop the connection belongs to; null while it moves.
  Loop* loop_ = nullptr;
  std::atomic<std::uint64_t> epoch_{0};
  std::optional<Move> pending_move_;
  Clock::rep deadline_ = std::numeric_limits<Clock::rep>::max();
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
  std::string out_body_;
  std::size_t sent_ = 0;    // how much of out_ and out_body_ has left
  bool keep_ = false;       // whether the connection stays open after the reply
  bool holds_slot_ = false;
  bool reading_ = false;    // an asynchronous wait for input is pending
  bool writing_ = false;    // an asynchronous write is pending
  bool sent_early_ = false; // the handler sent its reply before it returned
  bool early_whole_ = false; // and all of it left then
  // Waiting on the network loop for a slot held by a handler working on after its reply.
  bool slot_waiting_ = false;
  Clock::time_point slot_wait_end_;
  std::unique_ptr<asio::steady_timer> slot_timer_;
  boost::system::error_code early_error_;  // and that sending failed
  bool pumping_ = false;
  bool want_data_ = false;  // buffered input to look at
  bool want_read_ = false;  // more input needed
  bool wait_first_ = false;  // the next read waits for the socket before it reads
  bool replied_early_ = false;  // the reply just written left before its handler returned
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
    connection_count.fetch_add(1);
    {
      std::lock_guard lock(acceptor_mutex);
      if (!stopping.load()) accept_next();
    }
    connection->begin();  // closes at once when the stop came in between
  });
}

void ServerCore::sweep() {
  sweep_timer.expires_after(SWEEP_INTERVAL);
  sweep_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !sweeping.load()) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> overdue;
    for (const auto& connection : network_connections) {
      if (connection->overdue(now)) overdue.push_back(connection);
    }
    for (const auto& connection : overdue) connection->on_sweep();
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
  asio::post(network.io, [this] {
    std::vector<std::shared_ptr<Connection>> current(network_connections.begin(), network_connections.end());
    for (const auto& connection : current) connection->on_server_stopping();
  });
  for (auto& worker : workers) {
    asio::post(worker->io, [w = worker.get()] {
      // A worker holds nothing accepted between requests: its quiet connection closes.
      if (w->held) w->held->on_server_stopping();
    });
  }
}

void ServerCore::run_worker(Loop& worker) {
  for (;;) {
    try {
      if (worker.held && worker.held->waiting_for_client()) {
        if (worker.io.run_one_until(worker.window_end) == 0) {
          if (worker.io.stopped()) return;
          if (worker.held && worker.held->waiting_for_client() && Clock::now() >= worker.window_end) {
            worker.held->hand_back();
          }
        }
      } else if (worker.io.run_one() == 0) {
        return;
      }
    } catch (const std::exception& e) {
      // A handler that throws (out of memory) must not take the server down with it.
      std::fprintf(stderr, "trelm: HTTP server: %s\n", e.what());
    }
  }
}

void ServerCore::wind_down() {
  winding_down.store(true);
  asio::post(network.io, [this] {
    std::vector<std::shared_ptr<Connection>> current(network_connections.begin(), network_connections.end());
    for (const auto& connection : current) connection->close();
    sweeping.store(false);
    sweep_timer.cancel();
    network.work.reset();
  });
  for (auto& worker : workers) {
    asio::post(worker->io, [w = worker.get()] {
      if (w->held) w->held->close();
      w->work.reset();
    });
  }
}

}  // namespace

EarlyReply* early_reply() { return serving_early_reply; }

struct DaemonServer::Impl {
  explicit Impl(DaemonServerOptions options, DaemonRequestHandler handler)
      : core(std::move(options), std::move(handler)) {}
  ~Impl() { finish(); }

  // Ends the loops: every connection closes, the threads end, and what was still on its way
  // between loops (run here, on this thread) closes too, so that no connection outlives the loop
  // its socket belongs to.
  void finish() {
    if (finished) return;
    finished = true;
    core.wind_down();
    if (core.network.thread.joinable()) core.network.thread.join();
    for (auto& worker : core.workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    for (std::size_t ran = 1; ran != 0;) {
      ran = 0;
      for (Loop* loop : loops()) {
        loop->io.restart();
        ran += loop->io.poll();
      }
    }
  }

  std::vector<Loop*> loops() {
    std::vector<Loop*> all{&core.network};
    for (auto& worker : core.workers) all.push_back(worker.get());
    return all;
  }

  ServerCore core;
  bool finished = false;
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
  try {
    for (auto& worker : raw->workers) {
      worker->thread = std::thread([raw, w = worker.get()] { raw->run_worker(*w); });
    }
    raw->network.thread = std::thread([raw] {
      for (;;) {
        try {
          raw->network.io.run();
          break;
        } catch (const std::exception& e) {
          // A handler that throws (out of memory) must not take the server down with it.
          std::fprintf(stderr, "trelm: HTTP server: %s\n", e.what());
        }
      }
    });
  } catch (const std::system_error& e) {
    // Fewer threads than slots: stop what started and refuse to serve rather than run short.
    raw->begin_stop();
    impl->finish();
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
  impl_->finish();
}

std::size_t DaemonServer::in_flight() const { return impl_->core.in_flight.load(); }

std::size_t DaemonServer::open_connections() const { return impl_->core.connection_count.load(); }

void DaemonServer::break_listener_for_testing() {
  ServerCore* raw = &impl_->core;
  std::lock_guard lock(raw->acceptor_mutex);
  ::shutdown(raw->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace trelm
