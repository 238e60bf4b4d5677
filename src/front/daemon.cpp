#include "front/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "front/request_reader.hpp"
#include "front/startup.hpp"
#include "front/transport.hpp"
#include "operations/dispatcher.hpp"
#include "program/program_services.hpp"
#include "platform/locks.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"
#include "records/config.hpp"
#include "records/connection.hpp"
#include "util/json_writer.hpp"

namespace trelm {
using namespace platform;
namespace {

constexpr auto RECEIVE_TURN = std::chrono::milliseconds(200);
constexpr auto MAINTENANCE_TURN = std::chrono::milliseconds(200);
constexpr auto SWEEP_INTERVAL = std::chrono::seconds(5);
// A request whose body and answer together are at least this large has its freed memory handed
// back to the system when it ends.
constexpr std::size_t LARGE_REQUEST_BYTES = 1 << 20;

using json::dump_compact;

std::string error_reply(std::string text) {
  nlohmann::json reply = nlohmann::json::object();
  reply["error"] = std::move(text);
  return dump_compact(reply);
}

// An open descriptor that is closed on every path.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes connection.json so that no other user can read the token and no client ever reads a
// half-written file: a private temporary file, synced, then renamed into place. The returned
// descriptor stays open for the daemon's life.
Result<OwnedFd> publish_connection_file(const std::filesystem::path& home, std::string_view content) {
  const auto final_path = home / "connection.json";
  const auto temp_path = home / fmt::format(".connection.json.{}.tmp", current_process_id());
  auto io_error = [&](int err, const std::filesystem::path& path) {
    return std::unexpected(errno_error(err).context(fmt::format("cannot write {}", path.string())));
  };
  ::unlink(temp_path.c_str());
  OwnedFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return io_error(errno, temp_path);
  if (::fchmod(fd.get(), 0600) != 0) return io_error(errno, temp_path);
  if (auto written = write_all(fd.get(), content); !written) {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(written).error().context(fmt::format("cannot write {}", temp_path.string())));
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    return io_error(err, temp_path);
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_path.c_str());
    return io_error(err, final_path);
  }
  OwnedFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return fd;
}

std::string connection_text(std::uint16_t port, const std::string& token, std::uint32_t pid) {
  std::string text;
  Connection{fmt::format("http://127.0.0.1:{}/", port), token, pid}.write_json(text);
  return text;
}

}  // namespace

std::uint64_t request_body_limit(std::uint64_t max_file_bytes) {
  const std::uint64_t doubled = max_file_bytes > UINT64_MAX / 2 ? UINT64_MAX : max_file_bytes * 2;
  return std::max<std::uint64_t>(doubled, 1048576);
}

Result<std::string> make_bearer_token() {
  auto first = TRELM_TRY(random_uuid_v4());
  auto second = TRELM_TRY(random_uuid_v4());
  return to_hex(first) + to_hex(second);
}

namespace {

// An import churns hundreds of megabytes, which the allocator then keeps, cut into free pieces
// of every size, in the arena of the thread that ran it; every later request served on that
// thread paid for it (a search ran at half speed until the daemon restarted). Imports therefore
// run on a thread of their own, and the request threads keep their compact heaps.
constexpr std::array<std::string_view, 3> HEAP_CHURNING_OPERATIONS = {"repo_register", "repo_clone", "repo_fetch"};

// An answer the operation has ready before its call ends leaves as the request's reply: the
// reply is that text with one more byte. Once it has left whole, the call only reads on, and
// gives way to a compaction that waits for the gate.
class EarlyDaemonAnswer final : public EarlyAnswer {
 public:
  EarlyDaemonAnswer(EarlyReply& reply, DaemonState& state) : reply_(reply), state_(state) {}
  ~EarlyDaemonAnswer() override {
    if (reading_on_) state_.read_on_ended();
  }
  EarlyDaemonAnswer(const EarlyDaemonAnswer&) = delete;
  EarlyDaemonAnswer& operator=(const EarlyDaemonAnswer&) = delete;
  bool send(std::string& text) override {
    if (!std::string_view(text).starts_with(RESULT_REPLY_OPENING)) return false;
    text += '}';
    // Counted before the answer leaves: the caller may ask for a compaction as soon as it has it.
    if (!reading_on_) state_.read_on_began();
    reading_on_ = true;
    const bool sent = reply_.send(text);
    text.pop_back();
    if (!sent) {
      reading_on_ = false;
      state_.read_on_ended();
    }
    return sent;
  }
  bool wanted() const override { return !state_.compaction_waiting() && reply_.wanted(); }

 private:
  EarlyReply& reply_;
  DaemonState& state_;
  bool reading_on_ = false;
};

// The daemon only sends an answer's text on, so it asks for the written form.
Result<Answer> call_state(DaemonState& state, const std::string& operation, nlohmann::json arguments) {
  if (std::find(HEAP_CHURNING_OPERATIONS.begin(), HEAP_CHURNING_OPERATIONS.end(), operation) ==
      HEAP_CHURNING_OPERATIONS.end()) {
    EarlyReply* reply = early_reply();
    if (reply == nullptr) return state.call_written(operation, std::move(arguments));
    EarlyDaemonAnswer early(*reply, state);
    EarlyAnswerScope scope(&early);
    return state.call_written(operation, std::move(arguments));
  }
  std::optional<Result<Answer>> result;
  std::exception_ptr fault;
  std::thread runner;
  try {
    runner = std::thread([&] {
      try {
        result.emplace(state.call_written(operation, std::move(arguments)));
      } catch (...) {
        fault = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return state.call_written(operation, std::move(arguments));  // no thread to be had: run it here
  }
  runner.join();
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

}  // namespace

std::string result_reply(nlohmann::json result) {
  std::string text = "{\"result\":";
  if (json::write_value_as_dump(text, result)) {
    text += '}';
    return text;
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["result"] = std::move(result);
  return dump_compact(reply);
}

std::string result_reply(Answer answer) {
  if (!answer.text) return result_reply(std::move(answer.value));
  std::string text = std::move(*answer.text);
  if (std::string_view(text).substr(0, answer.text_start) != RESULT_REPLY_OPENING) {
    text.replace(0, answer.text_start, RESULT_REPLY_OPENING);
  }
  text += '}';
  return text;
}

namespace {

// The reply to a parsed request body. The arguments are handed over to the operation, which may
// let go of a large request's parts as it reads them.
std::string answer_request(Result<DaemonRequest> read, DaemonState& state, std::atomic<bool>& shutdown) {
  if (!read) return error_reply(read.error().to_string());
  nlohmann::json* request = &read->request;
  if (!request->is_object()) return error_reply("missing operation");
  auto op = request->find("operation");
  if (op == request->end() || !op->is_string()) return error_reply("missing operation");
  const std::string& operation = op->get_ref<const std::string&>();
  if (operation == "stop") {
    shutdown.store(true);
    return R"({"result":"stopping"})";
  }
  Result<Answer> result;
  if (read->patch) {
    result = answer_of(state.call(operation, std::move(*read->patch)));
  } else {
    auto args = request->find("arguments");
    nlohmann::json arguments = args == request->end() ? nlohmann::json(nullptr) : std::move(*args);
    result = call_state(state, operation, std::move(arguments));
  }
  if (!result) return error_reply(result.error().to_string());
  return result_reply(std::move(*result));
}

}  // namespace

std::string handle_daemon_request(std::string_view body, DaemonState& state, std::atomic<bool>& shutdown) {
  return answer_request(read_daemon_request(body), state, shutdown);
}

void maintenance_thread_main(const std::atomic<bool>& shutdown, const std::shared_ptr<DaemonState>& state,
                             std::chrono::seconds compact_interval, const IdleTimeSource& idle_time) {
  using Clock = std::chrono::steady_clock;
  auto next_sweep = Clock::now();
  auto next_maintenance = Clock::now() + compact_interval;
  while (!shutdown.load()) {
    if (Clock::now() >= next_sweep) {
      if (auto swept = state->try_sweep_leases(); !swept) {
        std::fprintf(stderr, "temporary cleanup: %s\n", swept.error().to_string().c_str());
      }
      next_sweep = Clock::now() + SWEEP_INTERVAL;
    }
    if (Clock::now() >= next_maintenance) {
      next_maintenance = Clock::now() + compact_interval;
      auto outcome = state->auto_maintain(idle_time());
      if (outcome) {
        std::fprintf(stderr, "Automatic database maintenance: %s\n", dump_compact(*outcome).c_str());
      } else {
        std::fprintf(stderr, "Automatic database maintenance failed: %s\n", outcome.error().to_string().c_str());
      }
    }
    std::this_thread::sleep_for(MAINTENANCE_TURN);
  }
}

Status serve_daemon(const std::filesystem::path& home) {
  // The interrupt signals stay blocked in every thread started from here on; the watcher thread
  // below takes them once the daemon serves.
  ignore_sigpipe();
  TRELM_TRY_VOID(block_shutdown_signals());
  // Every open connection costs a descriptor; let idle ones be many.
  raise_open_file_limit();
  // A large request's big buffers go back to the system when freed instead of staying in the
  // heap of the thread that served it.
  map_large_allocations_alone(LARGE_REQUEST_BYTES);

  TRELM_TRY_VOID(write_default_config(home));

  auto owner_error = [](Error cause) {
    return std::unexpected(Error("another daemon owns this home", {cause.to_string()}));
  };
  auto lock_file = LockFile::open(home / "daemon.lock");
  if (!lock_file) return owner_error(lock_file.error());
  auto locked = lock_file->try_lock_exclusive();
  if (!locked) return owner_error(locked.error());
  if (!*locked) return owner_error(errno_error(EWOULDBLOCK));

  const Config config = TRELM_TRY(load_config(home));

  struct Shared {
    std::atomic<bool> shutdown{false};
    std::atomic<std::shared_ptr<DaemonState>> state;
  };
  auto shared = std::make_shared<Shared>();

  // The token exists before the server does, so nothing gets past it before it is published.
  DaemonServerOptions options;
  options.token = TRELM_TRY(make_bearer_token());
  options.body_limit = request_body_limit(config.max_file_bytes);
  // Once `stop` has been answered the daemon must not look alive: the server closes its listener
  // before that reply goes out, so a starter that probes next is refused and waits for
  // daemon.lock instead of taking the dying daemon for a running one.
  options.stop_requested = [shared] { return shared->shutdown.load(); };
  const std::string token = options.token;
  auto server = TRELM_TRY(DaemonServer::start(config.port, std::move(options), [shared](std::string body) {
    auto state = shared->state.load();
    if (!state) return error_reply("daemon is starting");
    const std::size_t body_bytes = body.size();
    auto request = read_daemon_request(body);
    // Only the parsed request is needed from here on: a large body is not held beside it.
    std::string().swap(body);
    std::string reply = answer_request(std::move(request), *state, shared->shutdown);
    // A large request's working memory is a multiple of its body, freed by now but still held
    // by the allocator: it is handed back, so that an idle daemon does not stay at its peak.
    if (body_bytes + reply.size() >= LARGE_REQUEST_BYTES) release_free_memory();
    return reply;
  }));
  const std::uint16_t port = server->port();
  const std::uint32_t pid = current_process_id();

  delay_state_open_for_tests();
  auto state = TRELM_TRY(DaemonState::open(home, config, make_program_services()));
  shared->state.store(state);

  OwnedFd connection_fd = TRELM_TRY(publish_connection_file(home, connection_text(port, token, pid)));
  // Only now: giving the start-up snapshot's blocks back would have held up the commits and the
  // connection file's flush above.
  state->start_startup_closes();

  ShutdownSignalWatcher signals;
  TRELM_TRY_VOID(signals.start([shared] { shared->shutdown.store(true); }));

  std::thread maintenance;
  try {
    maintenance = std::thread([shared, state, interval = std::chrono::seconds(config.compact_interval_seconds)] {
      maintenance_thread_main(shared->shutdown, state, interval, [] { return user_idle_time(); });
    });
  } catch (const std::system_error& e) {
    return fail("cannot start the maintenance thread: {}", e.what());
  }

  std::optional<Error> failure;
  while (!shared->shutdown.load()) {
    if (auto broken = server->wait_for_failure(RECEIVE_TURN)) {
      failure = std::move(broken);
      // The stop below waits for the requests in flight, joins the maintenance thread and
      // closes the state before the failure is reported, as for any other stop.
      shared->shutdown.store(true);
      break;
    }
  }

  server->stop();
  maintenance.join();
  std::error_code ignored;
  std::filesystem::remove(home / "connection.json", ignored);
  shared->state.store(nullptr);
  state.reset();
  signals.stop();
  Status unlocked = lock_file->unlock();
  connection_fd.reset();
  if (failure) return std::unexpected(std::move(*failure));
  if (!unlocked) return std::unexpected(std::move(unlocked).error().context("cannot unlock daemon.lock"));
  return {};
}

}  // namespace trelm
