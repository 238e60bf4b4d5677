// Making sure a daemon answers for a home: probe its health; when nobody answers, let one
// starter at a time (startup.lock) check that nobody owns the home (daemon.lock), validate the
// configuration and launch `trelm --home HOME serve` detached, then wait for it to answer. One
// deadline bounds everything, and a launched daemon is never stopped by its starter.
#pragma once

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace trelm {

// The health object of a running daemon, or an error when none answers with the expected shape
// ("schema" the integer 2, "version" a non-empty string).
Result<nlohmann::json> probe_daemon_health(const std::filesystem::path& home, std::chrono::nanoseconds timeout);

// True when `reply` is a health object of the expected shape.
bool is_accepted_health(const nlohmann::json& reply);

// Returns the health of the daemon of `home`, launching `executable` as its daemon when none
// runs, all within `timeout`. A daemon launched here that is still starting when `timeout` has
// passed (alive and holding daemon.lock) is waited for up to the configured task time-out, and
// standard error says once that its database check is still running.
Result<nlohmann::json> ensure_daemon_running(const std::filesystem::path& home,
                                             const std::filesystem::path& executable,
                                             std::chrono::nanoseconds timeout);

// The time-out a starter is given: `normal`, unless a test sets TRELM_TEST_START_TIMEOUT_MS to
// reach the deadline in a moment.
std::chrono::nanoseconds startup_timeout(std::chrono::nanoseconds normal);

// Sleeps for TRELM_TEST_STATE_OPEN_DELAY_MS milliseconds when a test sets it, standing for the
// slow check of a large database before the daemon's state is open.
void delay_state_open_for_tests();

// Launches `executable --home HOME serve` detached, output appended to daemon.log.
Result<platform::ChildProcess> spawn_daemon_process(const std::filesystem::path& home, const std::filesystem::path& executable);

}  // namespace trelm
