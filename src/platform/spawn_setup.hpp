// What every start of a child shares (the detached launch, the short capture and the job runner):
// the spawn attributes and file actions, released on every path, with the child's signals back
// at their defaults and unblocked whatever this process set; and the reading of a wait status.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

namespace trelm::platform {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;

  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }

  // Empty signal mask and every signal at its default (SIGPIPE included) in the child, plus
  // `extra_flags` (a process group, a session). Gives 0 or the error number.
  int init(short extra_flags) {
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) return rc;
    actions_ok = true;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    attr_ok = true;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    if ((rc = posix_spawnattr_setsigmask(&attr, &empty)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr, &all)) != 0) return rc;
    return posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                               extra_flags));
  }
};

// The exit code of a wait status: the status, or 128 + the signal that ended the process.
inline int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace trelm::platform
