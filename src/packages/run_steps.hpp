// The pieces a configured run is made of: its steps (a program with arguments, or a directory to
// remove with everything in it), the output gathered over all its steps under one cap per
// stream, and the plain text form in which paths reach results and children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process_runner.hpp"

namespace trelm {

struct ProgramStep {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ProgramStep&) const = default;
};

struct RemoveStep {
  std::filesystem::path path;
  bool operator==(const RemoveStep&) const = default;
};

using RunStep = std::variant<ProgramStep, RemoveStep>;

// What the steps of one run produced together.
struct RunOutput {
  std::string stdout;
  std::string stderr;
  std::optional<std::int32_t> exit_code = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool success = true;
  bool timed_out = false;
};

// Adds one program step's output: each stream keeps at most `max_output_bytes` over the whole
// run (later steps are cut first), its flag set when bytes were dropped here or by the step
// itself; exit code, success and time-out become the step's.
void append_step_output(RunOutput& run, const platform::ProcessOutput& step, std::size_t max_output_bytes);


// A path as text for results and child environments (invalid UTF-8 replaced by U+FFFD).
std::string plain_path(const std::filesystem::path& path);

}  // namespace trelm
