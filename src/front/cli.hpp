// The program's command line: its definition, parsing into a Command, the home directory rule
// and the process outcome (0 success, 1 a failed command, 2 a usage error).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "front/commands.hpp"

namespace trelm {

inline constexpr const char* PROGRAM_NAME = "trelm";
inline constexpr const char* PROGRAM_VERSION = "0.3.1";

struct ParsedCli {
  std::optional<std::string> home;  // --home, used unchanged when given
  Command command;
};

// Where parsing leaves the process: a command to run, or an exit status already decided
// (help or version printed: 0; usage error reported: 2).
struct ParseOutcome {
  std::optional<ParsedCli> parsed;
  int exit_status = 0;
};

// The storage the definition's options are bound to.
struct CliValues;

// The command-line definition with its eleven subcommands, bound to `values`.
std::unique_ptr<CLI::App> build_cli_command(CliValues& values);

// Parses `args` (without the program name). Help and version go to `out`, usage errors to `err`.
ParseOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The --home value unchanged when present; else the local application-data folder joined with
// "trelm"; else "./trelm". Creates nothing.
std::filesystem::path resolve_home(const std::optional<std::string>& home_option);

// Parses the arguments and runs the chosen subcommand.
// Returns the exit status for usage errors, help and version through `exit_status`.
Status run_cli(const std::vector<std::string>& args, int& exit_status);

// The process entry's work: runs the command line and turns its outcome into an exit status,
// writing "trelm: " and the error chain to standard error on failure.
int cli_main(int argc, char** argv);

}  // namespace trelm
