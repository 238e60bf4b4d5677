#include "platform/job_launcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/files.hpp"
#include "platform/spawn_setup.hpp"

extern char** environ;

namespace trelm::platform {

namespace {

// The launcher's end of its socket.
constexpr int LAUNCHER_SOCKET_FD = 3;
constexpr std::uint32_t REQUEST_MAGIC = 0x6a6f6273;  // "jobs"
// A request larger than this is not one of ours (the kernel's argument limit is far below).
constexpr std::uint64_t MAX_REQUEST_BYTES = 256u << 20;

struct RequestHeader {
  std::uint32_t magic;
  std::uint32_t fd_count;
  std::uint64_t payload_bytes;
};

struct Reply {
  std::int32_t pid;
  std::int32_t error;  // the fork's error number, 0 when the subreaper runs
};

// ---- the request's wire form: counted strings ----

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void put_strings(std::string& out, const std::vector<std::string>& strings) {
  put_u32(out, static_cast<std::uint32_t>(strings.size()));
  for (const std::string& s : strings) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }
}

struct Reader {
  std::string_view in;
  bool ok = true;

  std::uint32_t u32() {
    std::uint32_t v = 0;
    if (in.size() < sizeof v) {
      ok = false;
      return 0;
    }
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return v;
  }
  std::string string() {
    std::uint32_t n = u32();
    if (!ok || in.size() < n) {
      ok = false;
      return {};
    }
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
  std::vector<std::string> strings() {
    std::uint32_t n = u32();
    std::vector<std::string> out;
    for (std::uint32_t i = 0; ok && i < n; ++i) out.push_back(string());
    return out;
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends `bytes` with `fds` attached to the first of them. 0 or the error number.
int send_with_fds(int socket, std::string_view bytes, const int* fds, std::size_t fd_count) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  bool first = true;
  while (!bytes.empty()) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (first && fd_count > 0) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
      std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * fd_count);
    }
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    first = false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Receives exactly `size` bytes; the descriptors that came with them (close-on-exec) are added to
// `fds`. 0, -1 at the end of the stream before any byte, or the error number (EPROTO for a stream
// ending inside the message or a cut descriptor list).
int receive_with_fds(int socket, void* data, std::size_t size, std::vector<UniqueFd>& fds) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{bytes + got, size - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      std::size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    if (msg.msg_flags & MSG_CTRUNC) return EPROTO;
    if (n == 0) return got == 0 ? -1 : EPROTO;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPROTO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// ---- the caller's side ----

struct Connection {
  std::mutex mutex;
  pid_t owner = 0;       // the process that started the launcher (a fork's child needs its own)
  std::string program;  // the executable it runs
  UniqueFd socket;
};

Connection& connection() {
  // Never destroyed: a run may still start while the process exits.
  static Connection* c = new Connection;
  return *c;
}

// Starts a launcher from `program` and gives this side of its socket. The process started first
// forks the launcher and ends at once (waited for here), so the launcher belongs to no caller.
Result<UniqueFd> launch(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(os_error(errno));
  UniqueFd ours(pair[0]), theirs(pair[1]);
  std::vector<std::string> argv{LAUNCHER_ARGV0, std::to_string(::getpid())};
  std::vector<char*> argv_ptrs = pointers(argv);
  // The dynamic loader binds every symbol once at the launcher's start; bound lazily, each forked
  // subreaper would look up again in every library the functions it calls for the first time.
  // (The programs run get the request's environment, never this one.)
  std::vector<std::string> env{"LD_BIND_NOW=1"};
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with("LD_BIND_NOW=")) env.emplace_back(*e);
  std::vector<char*> env_ptrs = pointers(env);
  SpawnSetup setup;
  int rc = setup.init(POSIX_SPAWN_SETPGROUP);
  for (int fd = 0; rc == 0 && fd <= 2; ++fd)
    rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), LAUNCHER_SOCKET_FD);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv_ptrs.data(), env_ptrs.data());
  if (rc != 0) return std::unexpected(os_error(rc).context(fmt::format("start the job launcher {}", program)));
  theirs.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == ECHILD) break;  // reaped by the system (SIGCHLD ignored): a failed start shows below
    if (errno != EINTR) return std::unexpected(os_error(errno).context("wait for the job launcher's start"));
  }
  if (exit_code_of(status) != 0)
    return fail(fmt::format("the job launcher {} failed to start (exit code {})", program, exit_code_of(status)));
  return ours;
}

}  // namespace

Result<StartedJob> start_job(const std::string& launcher_program, const JobStart& start) {
  std::string message(sizeof(RequestHeader), '\0');
  put_strings(message, start.argv);
  put_strings(message, start.env);
  put_strings(message, {start.cwd});
  RequestHeader header{REQUEST_MAGIC, 5, message.size() - sizeof(RequestHeader)};
  std::memcpy(message.data(), &header, sizeof header);

  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  for (int attempt = 0;; ++attempt) {
    if (c.socket && (c.owner != ::getpid() || c.program != launcher_program)) c.socket.reset();
    if (!c.socket) {
      c.socket = TRELM_TRY(launch(launcher_program));
      c.owner = ::getpid();
      c.program = launcher_program;
    }
    int err = send_with_fds(c.socket.get(), message, start.fds, 5);
    if (err != 0) {
      c.socket.reset();
      // A launcher gone before it read the whole request cannot have started anything: start a
      // new one and ask again, once.
      if ((err == EPIPE || err == ECONNRESET) && attempt == 0) continue;
      return std::unexpected(os_error(err).context("hand the run to the job launcher"));
    }
    Reply reply{};
    std::vector<UniqueFd> fds;
    err = receive_with_fds(c.socket.get(), &reply, sizeof reply, fds);
    if (err != 0) {
      c.socket.reset();
      if (err == -1 || err == EPROTO || err == ECONNRESET)
        return fail("the job launcher ended before it started the run");
      return std::unexpected(os_error(err).context("read the job launcher's answer"));
    }
    if (reply.error != 0) return std::unexpected(os_error(reply.error));
    StartedJob job;
    job.pid = reply.pid;
    if (!fds.empty()) job.pidfd = std::move(fds.front());
    return job;
  }
}

void retire_job_launcher() {
  Connection& c = connection();
  std::lock_guard lock(c.mutex);
  c.socket.reset();
}

// ---- the subreaper: one job ----

namespace {

void write_record(std::int32_t kind, std::int32_t value) {
  JobRecord record{kind, value};
  while (::write(JOB_STATUS_FD, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Where a bare name is found: the first directory of `path_variable` (the child's PATH, or
// "/bin:/usr/bin" without one) holding an executable regular file of that name (a relative
// directory counts from the working directory). EACCES when only files that cannot be executed
// were found, ENOENT when none.
std::pair<std::string, int> find_program(const std::string& name, const char* path_variable) {
  if (name.find('/') != std::string::npos) return {name, 0};
  std::string_view dirs = path_variable ? path_variable : "/bin:/usr/bin";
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

struct JobRequest {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
};

// The subreaper, forked by the launcher: the job's descriptors become 0 to 4, the program starts
// in its own process group beneath this process, and once it ends, or the caller closes the
// control pipe, or the caller or the launcher is gone, everything in the job is killed and the
// program's exit reported.
[[noreturn]] void run_subreaper(pid_t launcher, std::vector<UniqueFd>& received, JobRequest& request) {
  // The job ends when the launcher is gone (it is single-threaded, so this ties the job to it).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != launcher) ::_exit(125);
  ::setpgid(0, 0);
  int high[5];
  for (int i = 0; i < 5; ++i) {
    high[i] = ::fcntl(received[i].get(), F_DUPFD_CLOEXEC, 16);
    if (high[i] < 0) ::_exit(125);
  }
  for (int i = 0; i < 5; ++i) {
    if (::dup2(high[i], i) < 0) ::_exit(125);
  }
  // Nothing of the launcher's stays open here: its socket, its signal descriptor, the copies.
  ::close_range(JOB_CONTROL_FD + 1, ~0U, 0);
  for (UniqueFd& fd : received) fd.release();
  ::fcntl(JOB_STATUS_FD, F_SETFD, FD_CLOEXEC);
  ::fcntl(JOB_CONTROL_FD, F_SETFD, FD_CLOEXEC);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_record(JOB_EXEC_ERROR, errno);
    ::_exit(125);
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    sigaddset(&handled, sig);
    ::signal(sig, SIG_DFL);
  }
  ::sigprocmask(SIG_SETMASK, &handled, nullptr);
  int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  if (request.argv.empty() || ::chdir(request.cwd.c_str()) != 0) {
    write_record(JOB_EXEC_ERROR, request.argv.empty() ? EINVAL : errno);
    ::_exit(127);
  }
  const char* path_variable = nullptr;
  for (const std::string& entry : request.env) {
    if (entry.starts_with("PATH=")) path_variable = entry.c_str() + 5;
  }
  auto [path, lookup_error] = find_program(request.argv[0], path_variable);
  if (lookup_error != 0) {
    write_record(JOB_EXEC_ERROR, lookup_error);
    ::_exit(127);
  }
  std::vector<char*> argv_ptrs = pointers(request.argv);
  std::vector<char*> env_ptrs = pointers(request.env);
  SpawnSetup setup;
  int rc = setup.init(POSIX_SPAWN_SETPGROUP);
  pid_t child = -1;
  if (rc == 0) rc = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attr, argv_ptrs.data(), env_ptrs.data());
  if (rc != 0) {
    write_record(JOB_EXEC_ERROR, rc);
    ::_exit(127);
  }
  write_record(JOB_STARTED, child);
  // This process keeps no end of the child's pipes.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
  ::close(null_fd);

  std::optional<int> child_status;
  while (!child_status) {
    pollfd fds[2] = {{JOB_CONTROL_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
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
      child_status = si.si_code == CLD_EXITED ? (si.si_status & 0xff) << 8 : si.si_status & 0x7f;
    }
  }
  int status = end_everything(child, child_status, signal_fd);
  write_record(JOB_EXITED, exit_code_of(status));
  ::_exit(0);
}

// ---- the launcher ----

// One request as read from a socket: its bytes (to hand on as they are), descriptors and parts.
struct ReadRequest {
  std::string bytes;  // header and payload
  std::vector<UniqueFd> fds;
  JobRequest job;
};

// Reads one request from `socket`. False at the end of the stream or for anything that is not a
// request of ours (the connection is then useless).
bool read_request(int socket, ReadRequest& out) {
  RequestHeader header{};
  if (receive_with_fds(socket, &header, sizeof header, out.fds) != 0) return false;
  if (header.magic != REQUEST_MAGIC || header.fd_count != 5 || out.fds.size() != 5 ||
      header.payload_bytes > MAX_REQUEST_BYTES)
    return false;
  out.bytes.assign(sizeof header + header.payload_bytes, '\0');
  std::memcpy(out.bytes.data(), &header, sizeof header);
  if (read_exact(socket, out.bytes.data() + sizeof header, header.payload_bytes) != 0) return false;
  Reader reader{std::string_view(out.bytes).substr(sizeof header)};
  out.job.argv = reader.strings();
  out.job.env = reader.strings();
  std::vector<std::string> cwd = reader.strings();
  if (!reader.ok || cwd.size() != 1 || !reader.in.empty()) return false;
  out.job.cwd = std::move(cwd.front());
  return true;
}

// A subreaper forked ahead of its request, so that the fork is not on the way of the next run: it
// waits on its own socket, which becomes its descriptor 3, with nothing else of the launcher open.
struct Spare {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd socket;
};

Spare fork_spare(pid_t launcher) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  UniqueFd ours(pair[0]), theirs(pair[1]);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != launcher) ::_exit(125);
    // Its socket takes the place of the caller's (the caller must see the launcher's end close
    // when the launcher goes); everything else is closed.
    if (::dup2(theirs.get(), LAUNCHER_SOCKET_FD) < 0) ::_exit(125);
    ::close_range(LAUNCHER_SOCKET_FD + 1, ~0U, 0);
    ours.release();
    theirs.release();
    ReadRequest request;
    if (!read_request(LAUNCHER_SOCKET_FD, request)) ::_exit(0);
    run_subreaper(launcher, request.fds, request.job);
  }
  Spare spare;
  spare.pid = pid;
  spare.pidfd.reset(open_pidfd(pid));
  spare.socket = std::move(ours);
  return spare;
}

// Reads one request and hands it to the spare subreaper, or forks one for it when there is no
// spare (or it is gone), then answers and forks the next spare. False once the caller's end is
// closed or unusable.
bool serve_request(pid_t self, Spare& spare) {
  ReadRequest request;
  if (!read_request(LAUNCHER_SOCKET_FD, request)) return false;
  int fds[5];
  for (int i = 0; i < 5; ++i) fds[i] = request.fds[i].get();
  Reply reply{};
  UniqueFd pidfd;
  if (spare.socket && send_with_fds(spare.socket.get(), request.bytes, fds, 5) == 0) {
    reply = {spare.pid, 0};
    pidfd = std::move(spare.pidfd);
  } else {
    pid_t pid = ::fork();
    if (pid == 0) run_subreaper(self, request.fds, request.job);
    reply = {pid, pid < 0 ? errno : 0};
    // Opened before this process reaps anything, so the pid still names the subreaper.
    if (pid > 0) pidfd.reset(open_pidfd(pid));
  }
  // No later fork may hold a copy of the run's descriptors.
  spare = Spare{};
  request.fds.clear();
  int fd = pidfd.get();
  std::string_view bytes(reinterpret_cast<const char*>(&reply), sizeof reply);
  if (send_with_fds(LAUNCHER_SOCKET_FD, bytes, &fd, pidfd ? 1 : 0) != 0) return false;
  pidfd.reset();
  spare = fork_spare(self);
  return true;
}

void reap_children(bool block) {
  while (true) {
    pid_t reaped = ::waitpid(-1, nullptr, block ? 0 : WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == EINTR) continue;
    return;
  }
}

[[noreturn]] void run_launcher() {
  // Leave the caller's process tree: the process the caller started ends here, the launcher
  // goes on beneath the system's reaper.
  pid_t pid = ::fork();
  if (pid < 0) ::_exit(1);
  if (pid > 0) ::_exit(0);
  const pid_t self = ::getpid();
  ::fcntl(LAUNCHER_SOCKET_FD, F_SETFD, FD_CLOEXEC);
  // Keep the little heap a request needs instead of giving it back after every request, which
  // costs a system call and a flush of the address translations each time.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // A terminal's signals are not meant for it (it is in a process group of its own anyway).
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t child_set;
  sigemptyset(&child_set);
  sigaddset(&child_set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_set, nullptr);
  int signal_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);

  Spare spare = fork_spare(self);
  while (true) {
    pollfd fds[2] = {{LAUNCHER_SOCKET_FD, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, signal_fd >= 0 ? 2 : 1, signal_fd >= 0 ? -1 : 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signal_fd >= 0 && fds[1].revents) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      }
    }
    reap_children(false);
    if (fds[0].revents && !serve_request(self, spare)) break;
  }
  // The caller is gone (or closed its end): its jobs end on their own once their control pipes
  // close; wait for them so none is left without its launcher.
  ::close(LAUNCHER_SOCKET_FD);
  spare = Spare{};  // its socket's end tells it to go
  reap_children(true);
  ::_exit(0);
}

}  // namespace

int run_launcher_if_requested(int argc, char** argv) {
  if (argc != 2 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], LAUNCHER_ARGV0) != 0) return -1;
  run_launcher();
}

}  // namespace trelm::platform
