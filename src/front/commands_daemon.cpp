// The runs of the daemon's subcommands: `serve` (the daemon in the foreground), `start` (make sure
// one runs in the background), and the client commands `stop`, `call`, `doctor` and `compact`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/daemon_state.hpp"
#include "front/commands.hpp"
#include "front/daemon.hpp"
#include "front/startup.hpp"
#include "front/transport.hpp"
#include "program/program_services.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/locks.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "records/config.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace trelm {
namespace {

constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(86400);
constexpr auto START_TIMEOUT = std::chrono::seconds(15);
constexpr auto LOCK_POLL_INTERVAL = std::chrono::milliseconds(50);

Status print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("failed to write to standard output");
  }
  return {};
}

std::string compact_json(const nlohmann::json& value) { return json::dump_compact(value); }

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> read_standard_input() {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(platform::errno_error(errno).context("cannot read standard input"));
    }
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Invalid UTF-8 sequences become U+FFFD, and surrounding white space is dropped.
std::string clean_line(std::string_view raw) {
  std::string text;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t before = pos;
    auto cp = decode_utf8(raw, pos);
    if (cp) {
      append_utf8(text, *cp);
    } else {
      text += "\xEF\xBF\xBD";
      if (pos == before) ++pos;
    }
  }
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Asks the daemon that holds `lock` to compact. When no one answers, the owner is a daemon that
// has answered `stop` (it listens no more but keeps the lock until its database is closed) or one
// that is still starting (it holds the lock before it publishes its connection file). The lock is
// polled within `bound`: once it is free, the home has no owner and nothing comes back, so the
// caller does the work itself; a connection file that appears meanwhile is asked again, once
// each time it appears. An owner that keeps the lock and never answers fails with the last
// unanswered call's error.
Result<std::optional<nlohmann::json>> compact_through_owner(const std::filesystem::path& home, platform::LockFile& lock,
                                                            std::chrono::nanoseconds bound) {
  auto ask = [&] { return call_daemon(home, "database_compact", nlohmann::json::object(), COMMAND_TIMEOUT); };
  auto result = ask();
  const auto until = std::chrono::steady_clock::now() + bound;
  bool published = !result && result.error().message() != DAEMON_NOT_RUNNING;
  for (;;) {
    if (result) return std::optional<nlohmann::json>(std::move(*result));
    if (!is_unanswered_call(result.error())) return std::unexpected(std::move(result).error());
    if (TRELM_TRY_CTX(lock.try_lock_exclusive(), "check daemon owner")) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(std::move(result).error());
    std::this_thread::sleep_for(LOCK_POLL_INTERVAL);
    const bool present = TRELM_TRY(platform::file_info(home / "connection.json")).has_value();
    if (present && !published) result = ask();
    published = present;
  }
}

}  // namespace

Status run_serve(const std::filesystem::path& home, const ServeOptions&) { return serve_daemon(home); }

Status run_start(const std::filesystem::path& home, const StartOptions&) {
  const auto executable = TRELM_TRY(platform::current_executable_path());
  const auto health = TRELM_TRY(ensure_daemon_running(home, executable, startup_timeout(START_TIMEOUT)));
  return print_line(compact_json(health));
}

Status run_stop(const std::filesystem::path& home, const StopOptions&) {
  const auto result = TRELM_TRY(call_daemon(home, "stop", nlohmann::json::object(), COMMAND_TIMEOUT));
  return print_line(compact_json(result));
}

Status run_call(const std::filesystem::path& home, const CallOptions& options) {
  std::string text = options.json;
  if (options.json == "-") text = TRELM_TRY(read_standard_input());
  const auto arguments = TRELM_TRY(json::read_json_value(text));
  const auto result = TRELM_TRY(call_daemon(home, options.operation, arguments, COMMAND_TIMEOUT));
  return print_line(pretty_json(result));
}

Status run_doctor(const std::filesystem::path& home, const DoctorOptions&) {
  auto git = platform::run_and_capture("git", {"--version"});
  if (!git) return std::unexpected(Error("Git unavailable", {git.error().to_string()}));
  if (git->exit_code != 0) return fail("Git unavailable");
  TRELM_TRY_VOID(print_line(clean_line(git->standard_output)));
  const Config config = TRELM_TRY(load_config(home));
  TRELM_TRY_VOID(print_line(fmt::format("home={} compression_level={}", home.string(), config.compression_level)));
  const auto health = TRELM_TRY(call_daemon(home, "health", nlohmann::json::object(), COMMAND_TIMEOUT));
  return print_line(fmt::format("daemon={}", compact_json(health)));
}

Status run_compact(const std::filesystem::path& home, const CompactOptions&) {
  TRELM_TRY_VOID(platform::create_directories(home, 0700));
  auto lock = TRELM_TRY(platform::LockFile::open(home / "daemon.lock"));
  auto taken = lock.try_lock_exclusive();
  if (!taken || !*taken) {
    // Whoever holds the lock owns the database: hand the work to that daemon.
    auto answer = TRELM_TRY(compact_through_owner(home, lock, startup_timeout(START_TIMEOUT)));
    if (answer) return print_line(compact_json(*answer));
  }
  auto database = platform::file_info(home / "workspaces.kelb");
  if (!database || !*database) return fail("no database to compact");
  const Config config = TRELM_TRY(load_config(home));
  auto result = [&]() -> Result<nlohmann::json> {
    auto state = TRELM_TRY(DaemonState::open(home, config, make_program_services()));
    return state->compact();  // the state is dropped before the lock, closing the database first
  }();
  if (!result) return std::unexpected(std::move(result).error());
  return print_line(compact_json(*result));
}

}  // namespace trelm
