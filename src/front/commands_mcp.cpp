// The `mcp` subcommand: make sure a daemon answers for the home (or, with --no-auto-start, only
// check that one does), then serve MCP over standard input and output until the input ends.
// Standard output is the protocol's alone; anything else goes to standard error.
#include <chrono>
#include <cstdio>

#include "front/commands.hpp"
#include "front/protocol.hpp"
#include "front/startup.hpp"
#include "platform/executable.hpp"

namespace trelm {
namespace {

constexpr std::chrono::milliseconds NO_AUTO_START_PROBE_TIMEOUT{500};
constexpr std::chrono::seconds AUTO_START_TIMEOUT{15};

}  // namespace

Status run_mcp(const std::filesystem::path& home, const McpOptions& options) {
  if (options.no_auto_start) {
    Result<nlohmann::json> health = probe_daemon_health(home, NO_AUTO_START_PROBE_TIMEOUT);
    if (!health)
      return fail(std::move(health).error().context("MCP auto-start is disabled; run trelm start first"));
  } else {
    const std::filesystem::path executable = TRELM_TRY(platform::current_executable_path());
    // The bridge serves even when no daemon could be started: each tool call then reports the
    // client's error to the agent. The reason is kept for whoever reads the host's logs.
    Result<nlohmann::json> health = ensure_daemon_running(home, executable, startup_timeout(AUTO_START_TIMEOUT));
    if (!health) std::fprintf(stderr, "trelm: daemon start failed: %s\n", health.error().to_string().c_str());
  }
  return run_mcp_bridge(home, options.workspace);
}

}  // namespace trelm
