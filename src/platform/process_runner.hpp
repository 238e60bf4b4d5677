// Running an external program to its end: the one way the program runs tasks, package
// managers and the Git credential helper. The child starts in a given directory with the
// caller's variables over this process's environment (names compared exactly, as the host does)
// and without the Git variables that would redirect Git; its two output streams are captured up
// to a cap each; it gets a time-out. Everything the child starts belongs to the call's job and
// ends with the call, also processes that left the child's session or process group: the call
// returns once the job is over, whatever still holds the output pipes.
//
// On this host the job is a helper process, a child subreaper whose descendants, orphaned or not,
// all stay beneath it; at the end it kills every one of them and reports the child's exit status
// on a pipe. The subreapers are forked by a launcher, this program started again once under an
// internal name (job_launcher.hpp). The program's entry point must hand such a start to
// run_subreaper_if_requested before doing anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace trelm::platform {

// How long a child may run. Whole milliseconds count (the nanoseconds are cut to them); more
// than 0xFFFFFFFE milliseconds (about 49.7 days), including any overflow, waits without limit.
struct ProcessTimeout {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
};

struct ProcessRequest {
  // A path (holding "/") is used as it is, relative to `cwd`; a bare name is looked up in the
  // child's own PATH (after `env`), in the directories "/bin:/usr/bin" when that is unset.
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  // Set over this process's environment, names compared exactly. The Git variables are removed
  // after these, so a request cannot set them.
  std::map<std::string, std::string> env;
  ProcessTimeout timeout;
  std::size_t max_output_bytes = 0;  // cap of each stream separately
  // Bytes for the child's standard input; without them standard input is /dev/null.
  std::optional<std::string> stdin;
};

struct ProcessOutput {
  std::string stdout;  // the first max_output_bytes bytes of the child's standard output
  std::string stderr;
  // The child's exit status, or 128 + the signal that ended it (137 after a time-out's SIGKILL).
  std::optional<std::int32_t> exit_code;
  bool stdout_truncated = false;  // the stream had more bytes than were kept
  bool stderr_truncated = false;
  bool success = false;    // ended within the time-out with exit code 0
  bool timed_out = false;  // the time-out passed; the job was ended (not an error)
};

// The variables no child ever sees.
extern const char* const REMOVED_GIT_VARIABLES[8];

// Runs the request to its end. Errors: "start task executable {}" with the program (the system's
// error as its cause) when it cannot be started (not found, not executable, no such working
// directory); the system's error when the input cannot be written (the child ended without
// reading it), after the job was ended; the system's error of a failed wait or read.
Result<ProcessOutput> run_process(const ProcessRequest& request);

// Runs the job launcher, which forks the jobs' subreapers, when this process was started as one
// (it then ends there); -1 otherwise (the caller goes on with its ordinary start). Call it first
// in main.
int run_subreaper_if_requested(int argc, char** argv);

// The executable started as the job launcher: "/proc/self/exe" unless changed (a change starts a
// new launcher for the next run). Tests whose own binary has no such entry point name a helper
// program here.
void set_subreaper_program(std::string path);

}  // namespace trelm::platform
