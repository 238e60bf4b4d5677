/*
 * Folds the output and outcome of one program step after another into the totals of a run, and
 * turns paths into valid UTF-8 text.
 */
#include "packages/run_steps.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace trelm {

namespace {

void append_stream(std::string& gathered, bool& truncated, std::string_view step_bytes, bool step_truncated,
                   std::size_t cap) {
  // With a cap of 10 and 8 bytes gathered, a step of 5 bytes adds 2 and sets the flag; later steps
  // find no room.
  const std::size_t room = gathered.size() < cap ? cap - gathered.size() : 0;
  gathered.append(step_bytes.substr(0, std::min(room, step_bytes.size())));
  truncated = truncated || room < step_bytes.size() || step_truncated;
}

}  // namespace

void append_step_output(RunOutput& run, const platform::ProcessOutput& step, std::size_t max_output_bytes) {
  append_stream(run.stdout, run.stdout_truncated, step.stdout, step.stdout_truncated, max_output_bytes);
  append_stream(run.stderr, run.stderr_truncated, step.stderr, step.stderr_truncated, max_output_bytes);
  run.exit_code = step.exit_code;
  run.success = step.success;
  run.timed_out = step.timed_out;
}


std::string plain_path(const std::filesystem::path& path) { return replace_invalid_utf8(path.native()); }

}  // namespace trelm
