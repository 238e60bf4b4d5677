// Child processes: the detached launch of a background program (its own session, standard input
// from the null device, standard output and error appended to a log file, no other descriptor
// inherited) and the short run of a helper program whose output is captured.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace trelm::platform {

// A launched child. Dropping it neither stops nor waits for the process: a detached daemon
// outlives the process that launched it.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  pid_t pid() const { return pid_; }

  // The exit code once the child has ended (128 + the signal number when a signal ended it),
  // nothing while it still runs.
  Result<std::optional<int>> try_wait();

  // Waits for the child to end and gives its exit code as try_wait does.
  Result<int> wait();

  // Leaves the child running and collects its exit status on a background thread once it ends, so
  // that a long-lived parent never keeps it as a zombie. The handle is empty afterwards.
  void reap_in_background();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Starts `program` with `args` in a new session, standard input from /dev/null and standard
// output and error appended to `log_path` (created 0600 when missing). Every other descriptor
// of this process stays behind; signal dispositions and the signal mask start at their defaults.
Result<ChildProcess> spawn_detached(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& log_path);

struct CapturedRun {
  int exit_code = 0;
  std::string standard_output;
};

// Runs `program` (looked up through PATH when it holds no slash) with `args`, standard input from
// /dev/null, standard error discarded, and captures its standard output. Fails only when the
// program cannot be started or waited for.
Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace trelm::platform
