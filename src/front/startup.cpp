#include "front/startup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "front/transport.hpp"
#include "platform/locks.hpp"
#include "platform/system.hpp"
#include "records/config.hpp"

namespace trelm {
using namespace platform;
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROBE_LIMIT = std::chrono::milliseconds(500);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

class Deadline {
 public:
  explicit Deadline(std::chrono::nanoseconds timeout) : start_(Clock::now()), at_(start_ + timeout) {}
  // Moves the deadline to `total` after the start.
  void extend_to(std::chrono::nanoseconds total) { at_ = std::max(at_, start_ + total); }
  bool passed() const { return Clock::now() >= at_; }
  std::chrono::nanoseconds remaining() const {
    return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(at_ - Clock::now()));
  }
  std::chrono::nanoseconds probe_time() const { return std::min<std::chrono::nanoseconds>(remaining(), PROBE_LIMIT); }
  void sleep_poll() const { std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(remaining(), POLL_INTERVAL)); }

 private:
  Clock::time_point start_;
  Clock::time_point at_;
};

// The whole number of milliseconds in the environment variable `name`, when it holds one.
std::optional<std::chrono::milliseconds> milliseconds_from_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint32_t value = 0;
  const auto [stop, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || stop != end || stop == text) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// A probe that failed for whatever reason counts as no answer.
std::optional<nlohmann::json> probe(const std::filesystem::path& home, const Deadline& deadline) {
  const auto time = deadline.probe_time();
  if (time <= std::chrono::nanoseconds::zero()) return std::nullopt;
  auto health = probe_daemon_health(home, time);
  if (!health) return std::nullopt;
  return std::move(*health);
}

// Creates the home and its missing parents; the home itself is private to its user.
Status create_home(const std::filesystem::path& home) {
  std::error_code ec;
  if (std::filesystem::is_directory(home, ec)) return {};
  if (home.has_parent_path() && home.parent_path() != home) {
    std::filesystem::create_directories(home.parent_path(), ec);
    if (ec) return std::unexpected(errno_error(ec.value()).context(fmt::format("cannot create {}", home.parent_path().string())));
  }
  if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_error(errno).context(fmt::format("cannot create {}", home.string())));
  }
  return {};
}

}  // namespace

bool is_accepted_health(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  auto schema = reply.find("schema");
  auto version = reply.find("version");
  if (schema == reply.end() || version == reply.end()) return false;
  const bool schema_ok = (schema->is_number_unsigned() && schema->get<std::uint64_t>() == 2) ||
                         (schema->is_number_integer() && schema->get<std::int64_t>() == 2);
  const bool version_ok = version->is_string() && !version->get_ref<const std::string&>().empty();
  return schema_ok && version_ok;
}

Result<nlohmann::json> probe_daemon_health(const std::filesystem::path& home, std::chrono::nanoseconds timeout) {
  auto reply = TRELM_TRY(call_daemon(home, "health", nlohmann::json::object(), timeout));
  if (!is_accepted_health(reply)) return fail("unexpected daemon health response");
  return reply;
}

std::chrono::nanoseconds startup_timeout(std::chrono::nanoseconds normal) {
  if (auto hook = milliseconds_from_environment("TRELM_TEST_START_TIMEOUT_MS"); hook && hook->count() > 0) return *hook;
  return normal;
}

void delay_state_open_for_tests() {
  if (auto hook = milliseconds_from_environment("TRELM_TEST_STATE_OPEN_DELAY_MS")) std::this_thread::sleep_for(*hook);
}

Result<ChildProcess> spawn_daemon_process(const std::filesystem::path& home, const std::filesystem::path& executable) {
  return spawn_detached(executable, {"--home", home.string(), "serve"}, home / "daemon.log");
}

Result<nlohmann::json> ensure_daemon_running(const std::filesystem::path& home,
                                             const std::filesystem::path& executable,
                                             std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return fail("startup timeout must be positive");
  Deadline deadline(timeout);
  const auto log_path = (home / "daemon.log").string();

  if (auto health = probe(home, deadline)) return std::move(*health);

  TRELM_TRY_VOID(create_home(home));
  auto startup_lock = TRELM_TRY(LockFile::open(home / "startup.lock"));
  for (;;) {
    if (deadline.passed()) {
      return fail("daemon startup timed out waiting for another starter; inspect {}", log_path);
    }
    const bool taken = TRELM_TRY_CTX(startup_lock.try_lock_exclusive(), "lock daemon startup");
    if (taken) break;
    deadline.sleep_poll();
  }

  // startup.lock stays held until this function returns, on every path.
  if (auto health = probe(home, deadline)) return std::move(*health);

  auto daemon_lock = TRELM_TRY(LockFile::open(home / "daemon.lock"));
  std::optional<ChildProcess> child;
  // How long, from the call, a launched daemon that is still starting is waited for: opening a
  // large database copies and checks it first, which can take longer than `timeout`.
  std::chrono::nanoseconds patience = timeout;
  // Called holding daemon.lock, which means that nobody owns the home: checks the configuration,
  // lets the lock go and launches the daemon, which takes it for its life.
  auto launch = [&]() -> Status {
    TRELM_TRY_VOID(write_default_config(home));
    const Config config = TRELM_TRY(load_config(home));
    patience = std::max<std::chrono::nanoseconds>(timeout, std::chrono::seconds(config.task_timeout_seconds));
    if (deadline.passed()) return fail("daemon startup timed out before launch");
    TRELM_TRY_VOID(daemon_lock.unlock());
    child = TRELM_TRY_CTX(spawn_daemon_process(home, executable),
                          "could not start trelm daemon; start it manually and retry");
    return {};
  };
  const bool nobody_owns = TRELM_TRY_CTX(daemon_lock.try_lock_exclusive(), "check daemon owner");
  if (nobody_owns) TRELM_TRY_VOID(launch());

  // True when this starter's own daemon is alive and holds daemon.lock: it has got past the owner
  // test and is opening the database, so the start is under way, not stuck.
  auto child_is_starting = [&]() -> Result<bool> {
    if (!child) return false;
    if (TRELM_TRY(child->try_wait())) return false;
    return !TRELM_TRY(daemon_lock.try_lock_exclusive());
  };
  bool extended = false;
  for (;;) {
    if (deadline.passed() && !extended && patience > timeout && TRELM_TRY(child_is_starting())) {
      extended = true;
      deadline.extend_to(patience);
      std::fprintf(stderr, "trelm: the daemon is still checking its database; waiting up to %llds for it\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(patience).count()));
      std::fflush(stderr);
    }
    if (deadline.passed()) {
      const double seconds = std::chrono::duration<double>(extended ? patience : timeout).count();
      return fail("daemon startup timed out after {:.1f}s; an existing or starting owner was left running; inspect {}",
                  seconds, log_path);
    }
    if (auto health = probe(home, deadline)) {
      // The daemon outlives this call; a long-running caller (the MCP bridge) must not keep it as
      // a zombie once it stops.
      if (child) child->reap_in_background();
      return std::move(*health);
    }
    if (child) {
      auto exit_code = TRELM_TRY(child->try_wait());
      if (exit_code) {
        const bool taken = TRELM_TRY(daemon_lock.try_lock_exclusive());
        if (taken) {
          return fail("daemon exited with exit code {}; inspect {}", static_cast<unsigned>(*exit_code), log_path);
        }
        child.reset();  // another process owns the home now: wait for it instead
      }
    } else {
      // The owner that kept this starter waiting may be a daemon on its way out (it has answered
      // `stop` and no longer listens): once it lets daemon.lock go, nobody owns the home and
      // this starter launches one, instead of waiting for an answer that will never come.
      const bool freed = TRELM_TRY_CTX(daemon_lock.try_lock_exclusive(), "check daemon owner");
      if (freed) {
        TRELM_TRY_VOID(launch());
        continue;
      }
    }
    deadline.sleep_poll();
  }
}

}  // namespace trelm
