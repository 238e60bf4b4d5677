#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/job_launcher.hpp"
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

// Once the job has ended, the readers get this long to see the end of their pipes (a pipe end
// handed to a process outside the job would otherwise hold the call).
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(2);
constexpr std::uint64_t UNLIMITED_MILLISECONDS = 0xFFFFFFFFull;
// A read takes what a full pipe holds.
constexpr int PIPE_CAPACITY = 1 << 20;
constexpr std::size_t READ_CHUNK = PIPE_CAPACITY;
// Kept output buffers from this size on are always their own mappings (the C library's
// allocator serves anything above 32 MiB from one), which are asked for huge pages.
constexpr std::size_t HUGE_BUFFER = std::size_t{64} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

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

// Makes room for `need` bytes in `bytes`, doubling as the string would. A large capture's time
// goes to the first touch of fresh memory, page by page; a new buffer of HUGE_BUFFER or more is
// asked for huge pages before anything is copied into it.
void reserve_output(std::string& bytes, std::size_t need, std::size_t cap) {
  if (bytes.capacity() >= need) return;
  std::size_t target = std::min(cap, std::max(need, bytes.capacity() * 2));
  if (target < HUGE_BUFFER) {
    bytes.reserve(target);
    return;
  }
  std::string bigger;
  bigger.reserve(target);
  auto start = reinterpret_cast<std::uintptr_t>(bigger.data());
  std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  std::uintptr_t end = (start + bigger.capacity()) & ~(HUGE_PAGE - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // a hint only
  bigger.resize_and_overwrite(bytes.size(), [&](char* data, std::size_t n) {
    std::memcpy(data, bytes.data(), n);
    return n;
  });
  bytes.swap(bigger);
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
        reserve_output(bytes, old + want, cap);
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
  JobStart start;
  start.env = TRELM_TRY(child_environment(request.env));
  start.argv.reserve(request.args.size() + 1);
  start.argv.push_back(program);
  start.argv.insert(start.argv.end(), request.args.begin(), request.args.end());
  start.cwd = request.cwd;
  std::string launcher;
  {
    std::lock_guard lock(subreaper_program_mutex);
    launcher = subreaper_program;
  }

  // Every descriptor is close-on-exec from its creation, so a child that another thread starts
  // meanwhile inherits none of them; the job's subreaper places its copies at 0 to 4.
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

  int job_fds[5] = {in_r.get(), out_w.get(), err_w.get(), status_w.get(), control_r.get()};
  std::copy(std::begin(job_fds), std::end(job_fds), start.fds);
  Result<StartedJob> started_job = start_job(launcher, start);
  if (!started_job) return std::unexpected(spawn_context(std::move(started_job).error(), program));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  status_w.reset();
  control_r.reset();
  UniqueFd pidfd = std::move(started_job->pidfd);

  const Clock::time_point started = Clock::now();
  // The subreaper belongs to the launcher, which reaps it; its end is seen on the pidfd, or
  // where there is none, as the end of the status pipe (it holds the only writing end).
  auto wait_for_subreaper = [&] {
    if (pidfd) {
      pollfd pfd{pidfd.get(), POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
    } else if (status_r) {
      JobRecord ignored{};
      while (true) {
        Result<bool> more = read_record(status_r.get(), ignored);
        if (!more || !*more) break;
      }
    }
  };

  JobRecord record{};
  Result<bool> first = read_record(status_r.get(), record);
  if (!first || !*first) {
    if (!first) return std::unexpected(spawn_context(std::move(first).error(), program));
    return std::unexpected(
        spawn_context(Error("the job's helper ended before the program started"), program));
  }
  if (record.kind == JOB_EXEC_ERROR) return std::unexpected(spawn_context(os_error(record.value), program));
  const pid_t child_pid = record.value;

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
      } else if (record.kind == JOB_EXITED) {
        exit_code = record.value;
      }
    }
    if (pid_i >= 0 && fds[pid_i].revents) helper_done = true;
    if (helper_done && !drain_deadline) {
      drain_deadline = Clock::now() + DRAIN_DEADLINE;
      status_r.reset();
      control_w.reset();
      in_w.reset();
    }
  }
  if (!helper_done) wait_for_subreaper();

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

int run_subreaper_if_requested(int argc, char** argv) { return run_launcher_if_requested(argc, argv); }

}  // namespace trelm::platform
