// Clone and fetch measured beside git on the same machine in the same run: repo_clone from a
// `git daemon` on loopback and from a file:// URL against `git clone --mirror` of the same URL,
// and a fetch that finds nothing new against `git fetch` in that mirror. Rounds alternate
// between the two sides so that the machine's load falls on both alike; the medians and their
// ratios are printed. Where /usr/sbin/sshd is installed, a clone over ssh:// from a server
// started for the run (its own host key, the client key in an ssh-agent) is measured beside
// `git clone --mirror` over the same server.
//
// The repository: TRELM_BENCH_REPO names an existing one, else bench/make-bench-repo builds one
// (TRELM_BENCH_FILES and TRELM_BENCH_COMMITS set its size, default 5000 and 500).
// TRELM_BENCH_ROUNDS sets the rounds (default 5).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <git2.h>

#include "engine/engine.hpp"
#include "platform/process_runner.hpp"
#include "program/program_services.hpp"

namespace fs = std::filesystem;
using namespace trelm;
using Clock = std::chrono::steady_clock;

namespace {

// Built by appending: GCC 12 reports a false overlap (-Wrestrict) for "'" + text + "'" here.
std::string quote(const fs::path& p) {
  // Single quotes keep the shell from splitting or expanding the path when it is pasted into a
  // command for run or capture.
  std::string out(1, '\'');
  out += p.string();
  out += '\'';
  return out;
}

// The command goes through the shell, so redirections and leading variable assignments work. When
// run is timed, the start of that shell and of the program counts towards git's side.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "command failed: {}\n", command);
    std::exit(1);
  }
}

// Only standard output is collected, and the exit status is not looked at; a failed popen gives an
// empty string. The final newline is kept: the known_hosts line in SshSide::start ends with it,
// while main strips it with trimmed.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The steady clock cannot jump when the system time is adjusted, so a difference is never
// negative. The callable runs once, on the calling thread.
template <class F>
double seconds(F&& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Taken by value because sorting reorders the samples. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} gives v[2] = 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An unset or empty variable gives the fallback; text that does not start with a number is read by
// strtoull as 0, not as the fallback.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The generator beside this source file, or beside the build tree.
fs::path generator() {
  // __FILE__ is absolute only if the compiler was given an absolute path. A relative one would
  // depend on the current directory, so it is passed over for the search below.
  fs::path here = fs::path(__FILE__).parent_path() / "make-bench-repo";
  if (here.is_absolute() && fs::exists(here)) return here;
  fs::path exe = fs::read_symlink("/proc/self/exe");
  // Climbs from the directory of the running binary and stops before the root: /a/build/bench is
  // tried first, then /a/build, then /a.
  for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (fs::exists(dir / "bench/make-bench-repo")) return dir / "bench/make-bench-repo";
  fmt::print(stderr, "bench/make-bench-repo not found; set TRELM_BENCH_REPO\n");
  std::exit(1);
}

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server started next can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed connect shows that a server is listening. The connection is closed at once with
// nothing sent, so this serves as the readiness probe for both git daemon and sshd.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Ties a git daemon to a scope: the constructor returns once the port answers or the wait runs
// out, and the destructor stops and reaps the process.
struct Daemon {
  pid_t pid = -1;
  int port = 0;
  Daemon(const fs::path& base) {
    port = free_port();
    pid = ::fork();
    // The child leads its own process group, so the destructor can signal the helpers git starts
    // as well. If exec fails, _exit leaves without flushing the stdio buffers copied from the
    // parent.
    if (pid == 0) {
      ::setpgid(0, 0);
      std::string port_arg = fmt::format("--port={}", port);
      std::string base_arg = "--base-path=" + base.string();
      ::execlp("git", "git", "daemon", "--listen=127.0.0.1", port_arg.c_str(), base_arg.c_str(), "--export-all",
               "--reuseaddr", base.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 400 * 25 ms = 10 s, and ends as soon as a connection succeeds.
    for (int i = 0; i < 400 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The negative pid signals the whole group, the second call the process itself. waitpid then
  // blocks until it has ended, so no zombie is left.
  ~Daemon() {
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
  }
};

// Ends the run at the first failed engine call, so a median never includes the time of a failure.
void check(const Result<nlohmann::json>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
}

// The ratio is ours over git's, so below 1 means faster than git: 0.30 s against 0.20 s prints
// 300.0, 200.0 and 1.50. The target is only printed, not compared.
void report(const std::string& what, const std::vector<double>& ours, const std::vector<double>& theirs,
            const char* target) {
  double a = median(ours), b = median(theirs);
  fmt::print("{:<34} trelm {:>8.1f} ms  git {:>8.1f} ms  ratio {:>5.2f}  (target {})\n", what, a * 1000, b * 1000,
             a / b, target);
}

// ---- ssh:// ----------------------------------------------------------------------------
// An sshd on loopback for the run and an ssh-agent holding the client key; libgit2 finds the
// host key in $HOME/.ssh/known_hosts (HOME is moved for the rest of the run), git through
// GIT_SSH_COMMAND.
struct SshSide {
  fs::path dir;
  // Both pids stay -1 until spawned, which tells the destructor what there is to stop after a
  // partial start.
  pid_t sshd = -1;
  pid_t agent = -1;
  int port = 0;
  std::string url;
  // A shell assignment ending in a space, to be put directly before a git command.
  std::string git_ssh_command;

  // Starts a program in its own process group with both output streams appended to the log, and
  // returns its pid without waiting for it to be ready.
  static pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the fork; execv does not write to
    // them, so the cast is only for its signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Close-on-exec drops this descriptor in the new program, while the copies dup2 makes at 1 and
    // 2 do not inherit the flag and stay open.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
    return pid;
  }

  // Empty when no server can be started here.
  static std::unique_ptr<SshSide> start(const fs::path& dir, const fs::path& repo) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) return nullptr;
    auto side = std::make_unique<SshSide>();
    side->dir = dir;
    fs::create_directories(dir / "home/.ssh");
    // Reading from /dev/null keeps ssh-keygen from waiting at the terminal for an answer.
    run("ssh-keygen -q -t ed25519 -N '' -f " + quote(dir / "host_key") + " </dev/null");
    run("ssh-keygen -q -t ed25519 -N '' -f " + quote(dir / "client_key") + " </dev/null");
    // A public key file is already a valid authorized_keys line, so the server accepts just this
    // client key.
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    // An sshd built with /run/sshd as its privilege separation directory refuses to start as root
    // without it.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    side->port = free_port();
    // StrictModes no skips the check of owners and modes along the key file's path, which a place
    // under the temporary directory could fail.
    std::string config = fmt::format(
        "ListenAddress 127.0.0.1:{}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile none\nUsePAM no\nStrictModes no\n"
        "PermitRootLogin yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nMaxStartups 100\n",
        side->port, (dir / "host_key").string(), (dir / "authorized_keys").string());
    FILE* f = std::fopen((dir / "sshd_config").c_str(), "w");
    std::fputs(config.c_str(), f);
    std::fclose(f);
    // With -D sshd stays in the foreground, so the pid kept here is the server's and not that of a
    // parent that has already exited. The agent gets -D for the same reason.
    side->sshd = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()}, dir / "sshd.log");
    side->agent = spawn({"/usr/bin/ssh-agent", "-D", "-a", (dir / "agent.sock").string()}, dir / "agent.log");
    for (int i = 0; i < 400 && !(accepts(side->port) && fs::exists(dir / "agent.sock")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Returning here destroys side, which stops whatever was spawned.
    if (!accepts(side->port)) {
      fmt::print(stderr, "sshd did not start; see {}\n", (dir / "sshd.log").string());
      return nullptr;
    }
    // The socket is passed for this one command because the process environment is changed only
    // further down.
    run("SSH_AUTH_SOCK=" + quote(dir / "agent.sock") + " ssh-add -q " + quote(dir / "client_key") + " </dev/null");
    // Keeps the key type and the key and drops the trailing comment field.
    std::string host_key = capture("cut -d' ' -f1,2 " + quote(dir / "host_key.pub"));
    FILE* k = std::fopen((dir / "home/.ssh/known_hosts").c_str(), "w");
    // The bracketed host with its port is how known_hosts names a server on a port other than 22.
    std::fputs(fmt::format("[127.0.0.1]:{} {}", side->port, host_key).c_str(), k);
    std::fclose(k);
    ::setenv("SSH_AUTH_SOCK", (dir / "agent.sock").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    passwd* user = ::getpwuid(::geteuid());
    // The repository path is absolute, so its leading slash separates it from the port.
    side->url = fmt::format("ssh://{}@127.0.0.1:{}{}", user ? user->pw_name : "root", side->port, repo.string());
    // OpenSSH takes the home directory from the user database, not from HOME, so known_hosts is
    // named outright. BatchMode makes a missing credential fail instead of prompting, and
    // IdentitiesOnly limits ssh to the key given with -i.
    side->git_ssh_command = "GIT_SSH_COMMAND=\"ssh -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o "
                            "UserKnownHostsFile=" + (dir / "home/.ssh/known_hosts").string() + " -i " +
                            (dir / "client_key").string() + "\" ";
    return side;
  }
  ~SshSide() {
    for (pid_t pid : {sshd, agent}) {
      if (pid <= 0) continue;
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};
// ---- end ssh:// ------------------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  // A result of zero or more is this process's exit code, returned before any directory or server
  // exists; a negative one means run the bench.
  if (int rc = platform::run_subreaper_if_requested(argc, argv); rc >= 0) return rc;
  fs::path work = fs::temp_directory_path() / fmt::format("trelm-transfer-bench-{}", ::getpid());
  fs::create_directories(work / "srv");
  fs::path repo = work / "srv" / "bench.git";
  // A named repository is mirrored first, so the rounds read a copy under the daemon's base path,
  // in the same place as a generated one.
  if (const char* env = std::getenv("TRELM_BENCH_REPO"); env && *env) {
    run("git clone -q --mirror " + quote(env) + " " + quote(repo));
  } else {
    fmt::print("generating the repository\n");
    run(quote(generator()) + " " + quote(repo) + fmt::format(" --files {} --commits {} >/dev/null",
                                                             env_number("TRELM_BENCH_FILES", 5000),
                                                             env_number("TRELM_BENCH_COMMITS", 500)));
  }
  auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  };
  fmt::print("repository: {} objects, {} KiB of objects\n",
             trimmed(capture("git --git-dir " + quote(repo) + " rev-list --all --objects | wc -l")),
             trimmed(capture("du -sk " + quote(repo / "objects") + " | cut -f1")));
  const int rounds = static_cast<int>(env_number("TRELM_BENCH_ROUNDS", 5));

  git_libgit2_init();
  Config config;
  auto opened = Engine::open(work / "home", config, make_program_services());
  if (!opened) {
    fmt::print(stderr, "open: {}\n", opened.error().to_string());
    return 1;
  }
  std::shared_ptr<Engine> engine = *opened;
  Daemon daemon(work / "srv");
  const std::string git_url = fmt::format("git://127.0.0.1:{}/bench.git", daemon.port);
  const std::string file_url = "file://" + repo.string();
  // An inherited GIT_DIR would point git at another repository, and system-wide settings could
  // change what is timed, so both are shut out.
  const std::string git = "env -u GIT_DIR GIT_CONFIG_NOSYSTEM=1 git ";

  std::vector<double> ours_git, theirs_git, ours_file, theirs_file, ours_fetch, theirs_fetch, libgit2_git,
      libgit2_file;
  // libgit2's own bare clone, as repo_clone makes it before importing: the share of the library.
  auto libgit2_clone = [&](const std::string& url, const fs::path& target) {
    git_clone_options options;
    // The initialiser fills in every default, so bare has to be set after it.
    git_clone_options_init(&options, GIT_CLONE_OPTIONS_VERSION);
    options.bare = 1;
    git_repository* made = nullptr;
    if (git_clone(&made, url.c_str(), target.c_str(), &options) < 0) {
      fmt::print(stderr, "libgit2 clone failed: {}\n", git_error_last() ? git_error_last()->message : "?");
      std::exit(1);
    }
    git_repository_free(made);
  };
  for (int round = 0; round < rounds; ++round) {
    // All clones go into one engine, so the prefixes g, f and s and the round number keep their
    // ids apart.
    std::string id = fmt::format("g{}", round);
    fs::path mirror = work / fmt::format("mirror-git-{}", round);
    ours_git.push_back(seconds([&] { check(engine->call("repo_clone", {{"repo", id}, {"source", git_url}}), "clone"); }));
    theirs_git.push_back(seconds([&] { run(git + "clone -q --mirror " + git_url + " " + quote(mirror)); }));

    std::string fid = fmt::format("f{}", round);
    fs::path fmirror = work / fmt::format("mirror-file-{}", round);
    ours_file.push_back(
        seconds([&] { check(engine->call("repo_clone", {{"repo", fid}, {"source", file_url}}), "clone"); }));
    theirs_file.push_back(seconds([&] { run(git + "clone -q --mirror " + file_url + " " + quote(fmirror)); }));

    libgit2_git.push_back(seconds([&] { libgit2_clone(git_url, work / fmt::format("lg-git-{}", round)); }));
    libgit2_file.push_back(seconds([&] { libgit2_clone(file_url, work / fmt::format("lg-file-{}", round)); }));

    // Uses the repository and the mirror cloned earlier in this round; the source has not changed
    // since, so neither side has objects to transfer.
    ours_fetch.push_back(seconds([&] {
      auto r = engine->call("repo_fetch", {{"repo", id}});
      check(r, "fetch");
      // Received objects only cause a warning; the sample still counts.
      if ((*r)["received_objects"] != 0) fmt::print(stderr, "a fetch with nothing new received objects\n");
    }));
    theirs_fetch.push_back(seconds([&] { run(git + "--git-dir " + quote(mirror) + " fetch -q origin"); }));
  }
  report("clone git:// (git daemon)", ours_git, theirs_git, "<= 1.5x");
  report("clone file://", ours_file, theirs_file, "-");
  // Set against the same git timings as the full clones, so the two ratios can be compared to see
  // how much of repo_clone is the library.
  report("  libgit2's bare clone alone, git://", libgit2_git, theirs_git, "-");
  report("  libgit2's bare clone alone, file://", libgit2_file, theirs_file, "-");
  report("fetch, nothing new (git://)", ours_fetch, theirs_fetch, "<= 2x + 50 ms");
  // ssh:// (skipped without an SSH server).
  if (auto ssh = SshSide::start(work / "ssh", repo)) {
    std::vector<double> ours_ssh, theirs_ssh;
    for (int round = 0; round < rounds; ++round) {
      std::string id = fmt::format("s{}", round);
      ours_ssh.push_back(seconds([&] { check(engine->call("repo_clone", {{"repo", id}, {"source", ssh->url}}), "ssh clone"); }));
      theirs_ssh.push_back(seconds([&] {
        run(ssh->git_ssh_command + git + "clone -q --mirror " + ssh->url + " " +
            quote(work / fmt::format("mirror-ssh-{}", round)));
      }));
    }
    report("clone ssh:// (sshd)", ours_ssh, theirs_ssh, "-");
  } else {
    fmt::print("clone ssh:// (sshd): skipped, no SSH server installed\n");
  }
  engine.reset();
  fs::remove_all(work);
  return 0;
}
