/*
 * Starts child processes through posix_spawn and collects their exit codes. Both launches prepare
 * a SpawnSetup, place the three standard descriptors, close the rest and wrap the new pid in a
 * ChildProcess. The detached launch returns that handle at once; the capturing one reads the
 * output to its end and then waits itself. A handle keeps the exit code it has collected, because
 * the system hands out an ended child's status only once.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/spawn_setup.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace trelm::platform {
namespace {

// Owns a descriptor for the duration of a launch.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the descriptor held so far before taking the new one; without an argument it just
  // closes early.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result<Fd*> open_into(Fd& fd, const char* path, int flags, mode_t mode = 0) {
  int raw;
  do {
    raw = ::open(path, flags | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno_error(errno).context(fmt::format("cannot open {}", path)));
  fd.reset(raw);
  return &fd;
}

// Signals come back to their defaults and unblocked in the child, whatever this process set.
Status init_spawn(SpawnSetup& setup, short extra_flags) {
  if (int rc = setup.init(extra_flags); rc != 0) return std::unexpected(errno_error(rc));
  return {};
}

// The entries point into `program` and `args`, so both must stay alive and unchanged until the
// spawn call returns. Two arguments give four entries: the program, both arguments and the closing
// null.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  exit_code_ = other.exit_code_;
  return *this;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  // Once the child is collected its pid may be given to another process, so the stored code
  // answers without asking the system again.
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno).context("cannot read the child's exit code"));
    }
    exit_code_ = exit_code_of(status);
    return exit_code_;
  }
}

Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno).context("cannot wait for the child"));
    }
    exit_code_ = exit_code_of(status);
    return *exit_code_;
  }
}

void ChildProcess::reap_in_background() {
  if (pid_ < 0 || exit_code_) {
    pid_ = -1;
    return;
  }
  // The capture takes the pid out of the handle before the thread starts, so the thread never
  // touches this object, which may be gone by then.
  std::thread([pid = std::exchange(pid_, -1)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<ChildProcess> spawn_detached(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& log_path) {
  Fd null_fd, log_fd;
  TRELM_TRY(open_into(null_fd, "/dev/null", O_RDONLY));
  TRELM_TRY(open_into(log_fd, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));

  SpawnSetup setup;
  TRELM_TRY_VOID(init_spawn(setup, POSIX_SPAWN_SETSID));
  int rc;
  // The standard descriptors are duplicated without close-on-exec; everything from 3 upwards is
  // closed in the child, including descriptors that some library opened without close-on-exec.
  if ((rc = posix_spawn_file_actions_adddup2(&setup.actions, null_fd.get(), 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, log_fd.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, log_fd.get(), 2)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    return std::unexpected(errno_error(rc));
  }
  // Kept in a variable because argv points into this text; a temporary would be gone before the
  // spawn.
  const std::string program_text = program.string();
  auto argv = make_argv(program_text, args);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The spawn functions return the error number, so errno is not consulted here.
  if (rc != 0) return std::unexpected(errno_error(rc));
  return ChildProcess(pid);
}

Result<CapturedRun> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  Fd null_in, null_out;
  TRELM_TRY(open_into(null_in, "/dev/null", O_RDONLY));
  TRELM_TRY(open_into(null_out, "/dev/null", O_WRONLY));

  SpawnSetup setup;
  TRELM_TRY_VOID(init_spawn(setup, 0));
  int rc;
  // File actions run in the order they were added, so closing from 3 upwards comes last: earlier,
  // it could close the sources of the copies.
  if ((rc = posix_spawn_file_actions_adddup2(&setup.actions, null_in.get(), 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, null_out.get(), 2)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    return std::unexpected(errno_error(rc));
  }
  auto argv = make_argv(program, args);
  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_error(rc));
  // While this process still held a writing end, the loop below would never see the end of the
  // pipe.
  write_end.reset();

  CapturedRun run;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      run.standard_output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The wait comes after the reading: a child that fills the pipe blocks until someone reads, and
  // would never exit if it were waited for first.
  ChildProcess child(pid);
  run.exit_code = TRELM_TRY(child.wait());
  return run;
}

}  // namespace trelm::platform
