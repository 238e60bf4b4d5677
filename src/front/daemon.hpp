// The daemon: the one process per home that owns the database. It holds daemon.lock for its
// whole life, publishes connection.json (address, bearer token, process id) once it can serve,
// carries each accepted HTTP request to the DaemonState, runs the maintenance thread, and on
// `stop`, SIGINT, SIGTERM or SIGHUP finishes the requests in flight before it removes connection.json,
// closes the state and releases the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/daemon_state.hpp"
#include "util/error.hpp"

namespace trelm {

// Runs the daemon of `home` in the foreground until an orderly stop.
Status serve_daemon(const std::filesystem::path& home);

// The largest accepted request body: twice `max_file_bytes` (saturating), at least 1 MiB.
std::uint64_t request_body_limit(std::uint64_t max_file_bytes);

// A fresh bearer token: two random version-4 UUIDs as 64 lower-case hexadecimal digits.
Result<std::string> make_bearer_token();

// The compact JSON text of the reply {"result": result}, byte for byte as nlohmann's compact
// dump (invalid UTF-8 replaced) writes it.
std::string result_reply(nlohmann::json result);
// The same for an answer: its written text as it is, or its value as above.
std::string result_reply(Answer answer);

// Runs one accepted request body and gives the compact JSON text of the reply.
std::string handle_daemon_request(std::string_view body, DaemonState& state, std::atomic<bool>& shutdown);

// The body of the maintenance thread: sweeps at once and then 5 seconds after each sweep, and
// considers automatic maintenance every `compact_interval` (first one interval after start),
// writing its lines to standard error, until `shutdown` is set.
using IdleTimeSource = std::function<std::optional<std::chrono::milliseconds>()>;
void maintenance_thread_main(const std::atomic<bool>& shutdown, const std::shared_ptr<DaemonState>& state,
                             std::chrono::seconds compact_interval, const IdleTimeSource& idle_time);

}  // namespace trelm
