// `init` and the dispatch of a parsed subcommand to its run.
#include <cstdio>

#include "front/commands.hpp"
#include "records/config.hpp"

namespace trelm {

// Writes the home's default configuration and prints the home path, and routes a parsed command to
// the function that runs it, chosen at compile time for each type the variant can hold.
Status run_init(const std::filesystem::path& home, const InitOptions&) {
  TRELM_TRY_VOID(write_default_config(home));
  std::string line = home.string() + "\n";
  // The flush is checked too because stdout is buffered: a full disk or closed pipe may show only
  // when the bytes really leave, and the command would otherwise report success.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return fail("failed to write to standard output");
  }
  return {};
}

Status run_command(const std::filesystem::path& home, const Command& command) {
  return std::visit(
      [&](const auto& options) -> Status {
        using T = std::decay_t<decltype(options)>;
        // The last branch tests no type, so an option type added to Command without a branch of
        // its own lands in run_package, and compiles only if it converts to what that takes.
        if constexpr (std::is_same_v<T, InitOptions>) return run_init(home, options);
        else if constexpr (std::is_same_v<T, ServeOptions>) return run_serve(home, options);
        else if constexpr (std::is_same_v<T, StartOptions>) return run_start(home, options);
        else if constexpr (std::is_same_v<T, StopOptions>) return run_stop(home, options);
        else if constexpr (std::is_same_v<T, CallOptions>) return run_call(home, options);
        else if constexpr (std::is_same_v<T, McpOptions>) return run_mcp(home, options);
        else if constexpr (std::is_same_v<T, HookOptions>) return run_hook(home, options);
        else if constexpr (std::is_same_v<T, GooseOptions>) return run_goose(home, options);
        else if constexpr (std::is_same_v<T, DoctorOptions>) return run_doctor(home, options);
        else if constexpr (std::is_same_v<T, CompactOptions>) return run_compact(home, options);
        else return run_package(options);
      },
      command);
}

}  // namespace trelm
