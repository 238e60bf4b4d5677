// The process runner's jobs start from a long-lived launcher: this program started again once,
// under an internal first argument, single-threaded and doing nothing else. Each run gets a
// subreaper process forked from it that owns the run's job (see process_runner.hpp); a fork of
// the launcher costs a fraction of starting the whole program again for every run, and one
// subreaper is forked ahead of the next request so that a run does not wait for the fork.
//
// The caller talks to its launcher over a unix socket: one request at a time carries the run's
// five descriptors (standard input, output and error, the status pipe and the control pipe) and
// the program, arguments, environment and working directory; the answer carries a pidfd of the
// subreaper. The launcher is detached from the caller's process tree (nobody has to reap it) and
// ends once the caller's end of the socket is closed, that is when the caller is gone, after the
// jobs it still runs have ended. A subreaper ends its whole job when the caller closes the control
// pipe or goes, and when the launcher goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace trelm::platform {

// The internal first argument under which this program is started as the job launcher.
inline constexpr const char* LAUNCHER_ARGV0 = "trelm-job-launcher";

// Descriptors a subreaper hands its program (0 to 2) and keeps for itself (3 and 4).
constexpr int JOB_STATUS_FD = 3;   // subreaper -> caller: the records below
constexpr int JOB_CONTROL_FD = 4;  // caller -> subreaper: closed to end the job

// One report of the subreaper on the status pipe; a pipe write of this size is atomic.
struct JobRecord {
  std::int32_t kind;
  std::int32_t value;
};
enum : std::int32_t { JOB_STARTED = 1, JOB_EXEC_ERROR = 2, JOB_EXITED = 3 };

struct JobStart {
  int fds[5];  // the subreaper's descriptors 0 to 4, in that order
  std::vector<std::string> argv;  // the program (a path or a bare name) and its arguments
  std::vector<std::string> env;   // NAME=value entries, the program's whole environment
  std::string cwd;
};

struct StartedJob {
  pid_t pid = -1;
  UniqueFd pidfd;  // empty where the host has no pidfds: the status pipe's end then tells
};

// Hands the start to this process's launcher (started from `launcher_program` on first use, or
// again when it is gone or the program changed). Errors: the launcher cannot be started or
// ended before it answered, or the system's error of the fork.
Result<StartedJob> start_job(const std::string& launcher_program, const JobStart& start);

// Closes this process's connection to its launcher (it ends once its jobs have); the next start
// begins a new one.
void retire_job_launcher();

// Runs the launcher when this process was started as one (never returns then); -1 otherwise.
int run_launcher_if_requested(int argc, char** argv);

}  // namespace trelm::platform
