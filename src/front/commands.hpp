// The runs of the program's subcommands. Each takes the resolved home directory (all but
// `package`, which works on a source tree) and the parsed options of its subcommand, and returns
// success or the error that cli_main reports with exit status 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace trelm {

struct InitOptions {};
struct ServeOptions {};
struct StartOptions {};
struct StopOptions {};

struct CallOptions {
  std::string operation;      // OPERATION
  std::string json = "{}";    // --json; "-" means: read the arguments from standard input
};

struct McpOptions {
  std::optional<std::string> workspace;  // --workspace: the workspace the bridge is bound to
  bool no_auto_start = false;            // --no-auto-start
};

struct HookOptions {};

struct GooseOptions {
  std::string workspace;            // --workspace
  std::filesystem::path output;     // --output
};

struct DoctorOptions {};
struct CompactOptions {};

struct PackageOptions {
  std::filesystem::path root = ".";             // --root
  std::optional<std::filesystem::path> binary;  // --binary
  std::filesystem::path output;                 // --output
};

// A parsed subcommand; the alternatives are in the order of the command-line definition.
using Command = std::variant<InitOptions, ServeOptions, StartOptions, StopOptions, CallOptions,
                             McpOptions, HookOptions, GooseOptions, DoctorOptions, CompactOptions,
                             PackageOptions>;

Status run_init(const std::filesystem::path& home, const InitOptions& options);
Status run_serve(const std::filesystem::path& home, const ServeOptions& options);
Status run_start(const std::filesystem::path& home, const StartOptions& options);
Status run_stop(const std::filesystem::path& home, const StopOptions& options);
Status run_call(const std::filesystem::path& home, const CallOptions& options);
Status run_mcp(const std::filesystem::path& home, const McpOptions& options);
Status run_hook(const std::filesystem::path& home, const HookOptions& options);
Status run_goose(const std::filesystem::path& home, const GooseOptions& options);
Status run_doctor(const std::filesystem::path& home, const DoctorOptions& options);
Status run_compact(const std::filesystem::path& home, const CompactOptions& options);
Status run_package(const PackageOptions& options);

// Runs the chosen subcommand with the home directory.
Status run_command(const std::filesystem::path& home, const Command& command);

}  // namespace trelm
