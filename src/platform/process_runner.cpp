#include "platform/process_runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/spawn_setup.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace trelm::platform {

const char* const REMOVED_GIT_VARIABLES[8] = {
    "GIT_DIR",          "GIT_WORK_TREE",     "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",   "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
};

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors the subreaper is started with, beside the child's standard three.
constexpr int STATUS_FD = 3;   // subreaper -> caller: records below
constexpr int CONTROL_FD = 4;  // caller -> subreaper: closed to end the job

// One report of the subreaper; a pipe write of this size is atomic.
struct JobRecord {
  std::int32_t kind;
  std::int32_t value;
};
enum : std::int32_t { RECORD_STARTED = 1, RECORD_EXEC_ERROR = 2, RECORD_EXITED = 3 };

// Once the job has ended, the readers get this long to see the end of their pipes (a pipe end
// handed to a process outside the job would otherwise hold the call).
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(2);
constexpr std::uint64_t UNLIMITED_MILLISECONDS = 0xFFFFFFFFull;
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr int PIPE_CAPACITY = 1 << 20;

std::mutex subreaper_program_mutex;
std::string subreaper_program = "/proc/self/exe";

Error spawn_context(Error cause, const std::string& program) {
  return std::move(cause).context(fmt::format("start task executable {}", program));
}

// Milliseconds of the time-out, or nothing for a wait without limit.
std::optional<std::uint64_t> timeout_milliseconds(const ProcessTimeout& t) {
  if (t.seconds > (UINT64_MAX - t.nanoseconds / 1'000'000) / 1000) return std::nullopt;
  std::uint64_t ms = t.seconds * 1000 + t.nanoseconds / 1'000'000;
  if (ms >= UNLIMITED_MILLISECONDS) return std::nullopt;
  return ms;
}

// This process's environment with the request's variables set over it (names compared
// exactly), then the Git variables removed.
Result<std::vector<std::string>> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    auto found = index.find(name);
    if (found != index.end()) {
      entries[found->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), entries.size());
      entries.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return fail("invalid environment variable: {}", name);
    std::string entry = name + "=" + value;
    auto found = index.find(name);
    if (found != index.end()) {
      entries[found->second] = std::move(entry);
    } else {
      index.emplace(name, entries.size());
      entries.push_back(std::move(entry));
    }
  }
  std::erase_if(entries, [](const std::string& entry) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::any_of(std::begin(REMOVED_GIT_VARIABLES), std::end(REMOVED_GIT_VARIABLES),
                       [&](const char* git) { return name == git; });
  });
  return entries;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Result<bool> read_record(int fd, JobRecord& record) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&record);
  while (got < sizeof record) {
    ssize_t n = ::read(fd, bytes + got, sizeof record - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Keeps the first `cap` bytes of a stream and notes whether more came.
struct Capture {
  std::string bytes;
  bool truncated = false;
  std::size_t cap = 0;
  UniqueFd fd;

  // Reads what is there; false once the stream has ended.
  Result<bool> pump(std::string& scratch) {
    while (true) {
      std::size_t room = cap - bytes.size();
      ssize_t n;
      if (room > 0) {
        // Straight into the result, without clearing the space first.
        std::size_t want = std::min(room, READ_CHUNK);
        std::size_t old = bytes.size();
        bytes.resize_and_overwrite(old + want, [&](char* data, std::size_t) {
          n = ::read(fd.get(), data + old, want);
          return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
      } else {
        scratch.resize(READ_CHUNK);
        n = ::read(fd.get(), scratch.data(), scratch.size());
        if (n > 0) truncated = true;
      }
      if (n > 0) continue;
      if (n == 0) {
        fd.reset();
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return std::unexpected(os_error(errno));
    }
  }
};

// Writes to a pipe with SIGPIPE held back in this thread, so a child that stopped reading shows
// as EPIPE and never ends this process, whatever the process's disposition of the signal.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

void set_subreaper_program(std::string path) {
  std::lock_guard lock(subreaper_program_mutex);
  subreaper_program = std::move(path);
}

Result<ProcessOutput> run_process(const ProcessRequest& request) {
  const std::string& program = request.program;
  if (program.empty() || program.find('\0') != std::string::npos)
    return std::unexpected(spawn_context(os_error(ENOENT), program));
  std::vector<std::string> env = TRELM_TRY(child_environment(request.env));
  std::string helper;
  {
    std::lock_guard lock(subreaper_program_mutex);
    helper = subreaper_program;
  }
  std::vector<std::string> argv{SUBREAPER_ARGV0, std::to_string(::getpid()), program};
  argv.insert(argv.end(), request.args.begin(), request.args.end());

  // Every descriptor is close-on-exec from its creation, so a child that another thread starts
  // meanwhile inherits none of them; the spawn places the child's ends at 0 to 4.
  auto [out_r, out_w] = TRELM_TRY(make_pipe());
  auto [err_r, err_w] = TRELM_TRY(make_pipe());
  auto [status_r, status_w] = TRELM_TRY(make_pipe());
  auto [control_r, control_w] = TRELM_TRY(make_pipe());
  UniqueFd in_r, in_w;
  if (request.stdin) {
    std::tie(in_r, in_w) = TRELM_TRY(make_pipe());
  } else {
    in_r.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_r) return std::unexpected(os_error(errno));
  }
  ::fcntl(out_r.get(), F_SETPIPE_SZ, PIPE_CAPACITY);
  ::fcntl(err_r.get(), F_SETPIPE_SZ, PIPE_CAPACITY);

  SpawnSetup setup;
  int rc = setup.init(POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, status_w.get(), STATUS_FD);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, control_r.get(), CONTROL_FD);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd.c_str());
  if (rc != 0) return std::unexpected(os_error(rc));
  std::vector<char*> argv_ptrs = pointers(argv);
  std::vector<char*> env_ptrs = pointers(env);
  pid_t helper_pid = -1;
  rc = ::posix_spawn(&helper_pid, helper.c_str(), &setup.actions, &setup.attr, argv_ptrs.data(), env_ptrs.data());
  if (rc != 0) return std::unexpected(spawn_context(os_error(rc), program));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  status_w.reset();
  control_r.reset();

  const Clock::time_point started = Clock::now();
  auto reap_helper = [&]() -> int {
    int status = 0;
    while (::waitpid(helper_pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  JobRecord record{};
  Result<bool> first = read_record(status_r.get(), record);
  if (!first || !*first) {
    int status = reap_helper();
    if (!first) return std::unexpected(spawn_context(std::move(first).error(), program));
    return std::unexpected(
        spawn_context(Error(fmt::format("the job's helper ended before the program started (exit code {})",
                                        exit_code_of(status))),
                      program));
  }
  if (record.kind == RECORD_EXEC_ERROR) {
    reap_helper();
    return std::unexpected(spawn_context(os_error(record.value), program));
  }
  const pid_t child_pid = record.value;

  UniqueFd pidfd(open_pidfd(helper_pid));
  Capture out{.bytes = {}, .truncated = false, .cap = request.max_output_bytes, .fd = std::move(out_r)};
  Capture err{.bytes = {}, .truncated = false, .cap = request.max_output_bytes, .fd = std::move(err_r)};
  ::fcntl(out.fd.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd.get(), F_SETFL, O_NONBLOCK);
  std::string_view input = request.stdin ? std::string_view(*request.stdin) : std::string_view();
  if (in_w) {
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) in_w.reset();
  }
  SigpipeGuard sigpipe_guard;

  const std::optional<std::uint64_t> limit_ms = timeout_milliseconds(request.timeout);
  const std::optional<Clock::time_point> deadline =
      limit_ms ? std::optional(started + std::chrono::milliseconds(*limit_ms)) : std::nullopt;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool helper_done = false;
  std::optional<Clock::time_point> drain_deadline;
  std::optional<Error> failure;  // ends the job; returned once it is over
  std::string scratch;

  auto end_job = [&] { control_w.reset(); };
  auto fail_with = [&](Error e) {
    if (!failure) failure = std::move(e);
    end_job();
    in_w.reset();
  };

  while (true) {
    if (helper_done && !out.fd && !err.fd) break;
    Clock::time_point now = Clock::now();
    if (helper_done && now >= *drain_deadline) break;
    if (!helper_done && control_w && deadline && now >= *deadline) {
      timed_out = true;
      end_job();
      in_w.reset();
    }
    std::optional<Clock::time_point> wake = helper_done ? drain_deadline : (control_w ? deadline : std::nullopt);
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }

    pollfd fds[5];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, status_i = -1, pid_i = -1;
    if (out.fd) fds[out_i = n++] = {out.fd.get(), POLLIN, 0};
    if (err.fd) fds[err_i = n++] = {err.fd.get(), POLLIN, 0};
    if (in_w) fds[in_i = n++] = {in_w.get(), POLLOUT, 0};
    if (status_r) fds[status_i = n++] = {status_r.get(), POLLIN, 0};
    if (!helper_done && pidfd) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // The helper ends the job once its control pipe is closed; it is waited for below.
      fail_with(os_error(errno));
      break;
    }
    if (out_i >= 0 && fds[out_i].revents) {
      Result<bool> more = out.pump(scratch);
      if (!more) {
        fail_with(std::move(more).error());
        out.fd.reset();
      }
    }
    if (err_i >= 0 && fds[err_i].revents) {
      Result<bool> more = err.pump(scratch);
      if (!more) {
        fail_with(std::move(more).error());
        err.fd.reset();
      }
    }
    if (in_i >= 0 && fds[in_i].revents && in_w) {
      ssize_t written = ::write(in_w.get(), input.data(), std::min<std::size_t>(input.size(), 1 << 20));
      if (written > 0) {
        input.remove_prefix(static_cast<std::size_t>(written));
        if (input.empty()) in_w.reset();
      } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
        fail_with(os_error(errno));
      }
    }
    if (status_i >= 0 && fds[status_i].revents) {
      Result<bool> got = read_record(status_r.get(), record);
      if (!got || !*got) {
        status_r.reset();
        if (!pidfd) helper_done = true;  // without a pidfd, the end of the status pipe tells it
      } else if (record.kind == RECORD_EXITED) {
        exit_code = record.value;
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents) helper_done = true;
    if (helper_done && !drain_deadline) {
      reap_helper();
      drain_deadline = Clock::now() + DRAIN_DEADLINE;
      status_r.reset();
      control_w.reset();
      in_w.reset();
    }
  }
  if (!helper_done) reap_helper();

  if (!exit_code) {
    // The helper did not report the child's end (it was killed from outside): end whatever is
    // left of the child's process group ourselves.
    ::kill(-child_pid, SIGKILL);
    if (!failure) failure = Error("the job's helper process ended without reporting the program's exit");
  }
  if (failure) return std::unexpected(std::move(*failure));

  ProcessOutput result;
  result.stdout = std::move(out.bytes);
  result.stderr = std::move(err.bytes);
  result.stdout_truncated = out.truncated;
  result.stderr_truncated = err.truncated;
  result.exit_code = exit_code;
  result.timed_out = timed_out;
  result.success = !timed_out && exit_code == 0;
  return result;
}

// ---- the subreaper ---------------------------------------------------------------------------

namespace {

void write_record(std::int32_t kind, std::int32_t value) {
  JobRecord record{kind, value};
  while (::write(STATUS_FD, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Where a bare name is found: the first PATH directory holding an executable regular file of
// that name (a relative directory counts from the working directory). EACCES when only files
// that cannot be executed were found, ENOENT when none.
std::pair<std::string, int> find_program(const char* name) {
  if (std::strchr(name, '/')) return {name, 0};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string_view dir = dirs.substr(start, end - start);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return {candidate, 0};
      error = EACCES;
    }
    start = end + 1;
  }
  return {std::string(), error};
}

// Every process whose chain of parents leads to this one.
std::vector<pid_t> descendants() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
    char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> out;
  std::vector<pid_t> queue{::getpid()};
  while (!queue.empty()) {
    pid_t p = queue.back();
    queue.pop_back();
    auto found = children.find(p);
    if (found == children.end()) continue;
    for (pid_t c : found->second) {
      out.push_back(c);
      queue.push_back(c);
    }
  }
  return out;
}

// Ends the whole job: the child's process group at once, then every remaining descendant
// (processes that left the group or session are still beneath this subreaper), until no child
// is left. Gives the child's wait status.
int end_everything(pid_t child, std::optional<int> child_status, int signal_fd) {
  // The child's pid is still reserved (alive or a zombie not yet reaped), so its group id
  // cannot name anybody else's processes.
  ::kill(-child, SIGKILL);
  if (!child_status) ::kill(child, SIGKILL);
  int status = child_status.value_or(0);
  while (true) {
    int st = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (reaped == child) status = st;
    }
    if (reaped < 0 && errno == ECHILD) return status;
    if (reaped < 0 && errno == EINTR) continue;
    for (pid_t p : descendants()) ::kill(p, SIGKILL);
    pollfd pfd{signal_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5) > 0) {
      signalfd_siginfo info;
      (void)!::read(signal_fd, &info, sizeof info);
    }
  }
}

}  // namespace

int run_subreaper_if_requested(int argc, char** argv) {
  if (argc < 3 || argv[0] == nullptr || std::strcmp(argv[0], SUBREAPER_ARGV0) != 0) return -1;
  const pid_t caller = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
  // The job ends when the caller is gone: its end of the control pipe closes, and SIGTERM
  // arrives when the caller's thread ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != caller) ::_exit(125);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_record(RECORD_EXEC_ERROR, errno);
    ::_exit(125);
  }
  ::fcntl(STATUS_FD, F_SETFD, FD_CLOEXEC);
  ::fcntl(CONTROL_FD, F_SETFD, FD_CLOEXEC);
  ::close_range(CONTROL_FD + 1, ~0U, 0);

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  auto [path, lookup_error] = find_program(argv[2]);
  if (lookup_error != 0) {
    write_record(RECORD_EXEC_ERROR, lookup_error);
    ::_exit(127);
  }
  SpawnSetup setup;
  int rc = setup.init(POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  if (rc == 0) rc = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attr, argv + 2, environ);
  if (rc != 0) {
    write_record(RECORD_EXEC_ERROR, rc);
    ::_exit(127);
  }
  write_record(RECORD_STARTED, child);
  // This process keeps no end of the child's pipes.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  ::close(null_fd);

  std::optional<int> child_status;
  while (!child_status) {
    pollfd fds[2] = {{CONTROL_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;  // the caller closed the control pipe (or is gone): end the job
    bool stop = false;
    signalfd_siginfo info;
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) stop = true;
    }
    if (stop) break;
    // Look at the child's end without reaping it, so its pid stays reserved for the group kill.
    siginfo_t si{};
    if (::waitid(P_PID, static_cast<id_t>(child), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == child) {
      int status = 0;
      if (si.si_code == CLD_EXITED) {
        status = (si.si_status & 0xff) << 8;
      } else {
        status = si.si_status & 0x7f;
      }
      child_status = status;
    }
  }
  int status = end_everything(child, child_status, signal_fd);
  write_record(RECORD_EXITED, exit_code_of(status));
  ::_exit(0);
}

}  // namespace trelm::platform
