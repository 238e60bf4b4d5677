#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/job_launcher.hpp"

namespace trelm::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path helper_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "trelm_process_runner_helper"; }

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % (1 << 20)) % 26);
  return s;
}

// The contents of a /proc file, empty when the process went away meanwhile: reading the file of
// a process that has just ended fails (with ESRCH), and the stream library turns that into an
// exception. Other tests start and end processes all the time.
std::string read_proc_file(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie that is not ours still shows; it is not running.
  std::string line = first_line(read_proc_file("/proc/" + std::to_string(pid) + "/stat"));
  if (line.empty()) return ::kill(pid, 0) != 0 && errno == ESRCH;
  auto paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Each process's parent and state, from /proc.
struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
};
std::vector<ProcEntry> all_processes() {
  std::vector<ProcEntry> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = first_line(read_proc_file(entry.path() / "stat"));
    if (line.empty()) continue;  // gone meanwhile
    auto paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), state});
  }
  return out;
}

// The live job launchers that `caller` started (they name it as their one argument; the
// subreapers they fork show the same command line beneath them).
std::vector<pid_t> launchers_of(pid_t caller) {
  std::string wanted = std::string(LAUNCHER_ARGV0) + '\0' + std::to_string(caller) + '\0';
  std::vector<ProcEntry> matching;
  for (const ProcEntry& p : all_processes()) {
    if (p.state == 'Z') continue;
    if (read_proc_file("/proc/" + std::to_string(p.pid) + "/cmdline") == wanted) matching.push_back(p);
  }
  std::vector<pid_t> out;
  for (const ProcEntry& p : matching) {
    bool forked_by_one = std::any_of(matching.begin(), matching.end(), [&](const ProcEntry& q) { return q.pid == p.ppid; });
    if (!forked_by_one) out.push_back(p.pid);
  }
  return out;
}

// Children of `parent`, only the zombies or all.
std::vector<pid_t> children_of(pid_t parent, bool zombies_only) {
  std::vector<pid_t> out;
  for (const ProcEntry& p : all_processes())
    if (p.ppid == parent && (!zombies_only || p.state == 'Z')) out.push_back(p.pid);
  return out;
}

// Waits up to 5 s for `done`.
template <typename F>
bool eventually(F done) {
  auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > std::chrono::seconds(5)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_subreaper_program(helper_program().string());
    std::string tmpl = (fs::temp_directory_path() / "trelm-run-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ProcessRequest request(std::string program, std::vector<std::string> args) {
    ProcessRequest r;
    r.program = std::move(program);
    r.args = std::move(args);
    r.cwd = dir_.string();
    r.timeout = {30, 0};
    r.max_output_bytes = 1 << 20;
    return r;
  }
  ProcessRequest shell(const std::string& script) { return request("sh", {"-c", script}); }
  ProcessRequest helper(std::vector<std::string> args) { return request(helper_program().string(), std::move(args)); }

  // Starts 16 runs at the same moment from different threads; answers what each child saw of its
  // open descriptors (or the run's error).
  std::vector<std::string> concurrent_fd_listings() {
    constexpr int RUNS = 16;
    std::vector<std::thread> threads;
    std::vector<std::string> seen(RUNS);
    for (int i = 0; i < RUNS; ++i) {
      threads.emplace_back([&, i] {
        ProcessRequest r = helper({"fds"});
        if (i % 2 == 0) r.stdin = "input";
        auto result = run_process(r);
        seen[i] = result ? result->stdout : result.error().to_string();
      });
    }
    for (auto& t : threads) t.join();
    return seen;
  }

  fs::path dir_;
};

TEST_F(ProcessRunnerTest, OutputCapsPerStream) {
  struct Case {
    size_t cap, out, err;
  };
  for (Case c : std::vector<Case>{{100, 100, 0}, {100, 101, 5}, {0, 0, 0}, {0, 1, 0}, {0, 0, 7},
                                  {10, 4 << 20, 4 << 20}, {3 << 20, 3 << 20, 1},
                                  // kept buffers past 64 MiB are grown differently
                                  {size_t{80} << 20, (size_t{80} << 20) + 1, 3}}) {
    ProcessRequest r = helper({"out", std::to_string(c.out), std::to_string(c.err)});
    r.max_output_bytes = c.cap;
    auto result = run_process(r);
    ASSERT_TRUE(result) << result.error().to_string();
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << " out " << c.out << " err " << c.err);
    EXPECT_EQ(result->stdout, pattern(std::min(c.cap, c.out)));
    EXPECT_EQ(result->stderr, pattern(std::min(c.cap, c.err)));
    EXPECT_EQ(result->stdout_truncated, c.out > c.cap);
    EXPECT_EQ(result->stderr_truncated, c.err > c.cap);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(result->success);
    EXPECT_FALSE(result->timed_out);
  }
}

TEST_F(ProcessRunnerTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"echo x >&2; exit 255", 255},
                                         {"kill -9 $$", 128 + SIGKILL}, {"kill -PIPE $$", 128 + SIGPIPE}}) {
    auto result = run_process(shell(c.script));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->exit_code, c.code) << c.script;
    EXPECT_EQ(result->success, c.code == 0) << c.script;
    EXPECT_FALSE(result->timed_out) << c.script;
  }
}

TEST_F(ProcessRunnerTest, TimeOutEndsTheJobAndKeepsOutput) {
  ProcessRequest r = shell("echo before; echo err >&2; sleep 30 & exec sleep 30");
  r.timeout = {0, 500'000'000};
  auto start = Clock::now();
  auto result = run_process(r);
  auto took = Clock::now() - start;
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->exit_code, 128 + SIGKILL);
  EXPECT_EQ(result->stdout, "before\n");
  EXPECT_EQ(result->stderr, "err\n");
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(5));

  // Below a millisecond counts as none: the child is ended at once.
  r = shell("sleep 30");
  r.timeout = {0, 999'999};
  start = Clock::now();
  result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // 2^62 seconds waits without limit instead of overflowing into an instant time-out.
  r = shell("sleep 0.2; echo done");
  r.timeout = {1ull << 62, 999'999'999};
  result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->stdout, "done\n");
}

// A double-forked grandchild in a session of its own keeps the output pipes open; the job still
// ends it with the call, which returns at once.
TEST_F(ProcessRunnerTest, EscapedDescendantsEndWithTheCall) {
  fs::path pid_file = dir_ / "pid";
  fs::path group_pid_file = dir_ / "group_pid";
  std::string script =
      "( setsid sh -c 'echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
      pid_file.string() + "; exec sleep 300' & ); "
      "sleep 300 & echo $! > " + group_pid_file.string() + "; "
      "while [ ! -s " + pid_file.string() + " ]; do sleep 0.01; done; echo started";
  auto start = Clock::now();
  auto result = run_process(shell(script));
  auto took = Clock::now() - start;
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout, "started\n");
  EXPECT_TRUE(result->success);
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // no wait for the drain deadline
  for (const fs::path& file : {pid_file, group_pid_file}) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << file;
    EXPECT_TRUE(process_gone(pid)) << file << " " << pid;
  }
}

// A pipe end that a process outside the job holds cannot keep the call waiting: once the job
// has ended, reading stops after the drain deadline.
TEST_F(ProcessRunnerTest, OutsideHolderOfAPipeMeetsTheDrainDeadline) {
  fs::path pid_file = dir_ / "pid", taken = dir_ / "taken";
  std::string script = "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                       pid_file.string() + "; while [ ! -e " + taken.string() + " ]; do sleep 0.01; done; echo done";
  int held = -1;
  std::thread outsider([&] {
    while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // This process (outside the job) takes its own copy of the child's standard output.
    held = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_CLOEXEC);
    std::ofstream(taken) << "x";
  });
  auto start = Clock::now();
  auto result = run_process(shell(script));
  auto took = Clock::now() - start;
  outsider.join();
  ASSERT_GE(held, 0);
  ::close(held);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout, "done\n");
  EXPECT_TRUE(result->success);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The job also ends when the calling process dies without finishing the call.
TEST_F(ProcessRunnerTest, JobEndsWhenTheCallerDies) {
  fs::path pid_file = dir_ / "pid";
  pid_t caller = ::fork();
  if (caller == 0) {
    ProcessRequest r = shell("sleep 300 & echo $! > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                             ".tmp " + pid_file.string() + "; exec sleep 300");
    (void)run_process(r);
    ::_exit(0);
  }
  auto start = Clock::now();
  while (!fs::exists(pid_file) && Clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ::kill(caller, SIGKILL);
  int status = 0;
  ::waitpid(caller, &status, 0);
  ASSERT_GT(background, 0);
  start = Clock::now();
  while (!process_gone(background) && Clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(process_gone(background));
}

TEST_F(ProcessRunnerTest, EnvironmentAndProgramLookup) {
  ::setenv("GIT_DIR", "/somewhere", 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'x.y'='z'", 1);
  ProcessRequest r = shell(
      "env | grep -E '^GIT_(DIR|WORK_TREE|COMMON_DIR|INDEX_FILE|OBJECT_DIRECTORY|ALTERNATE_OBJECT_DIRECTORIES|"
      "CONFIG_COUNT|CONFIG_PARAMETERS|AUTHOR_NAME)=' | sort; echo \"[$PATH]\"; echo \"[$Path]\"; echo \"[$EXTRA]\"");
  for (const char* name : REMOVED_GIT_VARIABLES) r.env[name] = "set-by-request";
  r.env["GIT_AUTHOR_NAME"] = "kept";
  r.env["EXTRA"] = "x=y";
  r.env["Path"] = "case-sensitive";
  auto result = run_process(r);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(result) << result.error().to_string();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  EXPECT_EQ(result->stdout, "GIT_AUTHOR_NAME=kept\n[" + path + "]\n[case-sensitive]\n[x=y]\n");

  // A bare name is looked up in the child's PATH as the request sets it, which the child sees once.
  fs::create_directories(dir_ / "bin");
  {
    std::ofstream script(dir_ / "bin" / "only-here");
    script << "#!/bin/sh\necho \"found $1\"\nenv | grep -c '^PATH='\n";
  }
  fs::permissions(dir_ / "bin" / "only-here", fs::perms(0755));
  r = request("only-here", {"it"});
  r.env["PATH"] = (dir_ / "bin").string() + ":/usr/bin:/bin";
  result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout, "found it\n1\n");

  // Not in the daemon's PATH alone.
  result = run_process(request("only-here", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "start task executable only-here: No such file or directory");
}

TEST_F(ProcessRunnerTest, StartFailures) {
  struct Case {
    std::string program;
    std::string cwd;
    std::string message;
  };
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "plain") << "not executable";
  std::vector<Case> cases = {
      {"no-such-program-anywhere", dir_.string(), "start task executable no-such-program-anywhere: No such file or directory"},
      {"sh", (dir_ / "missing").string(), "start task executable sh: No such file or directory"},
      {"./bin/plain", dir_.string(), "start task executable ./bin/plain: Permission denied"},
      {"", dir_.string(), "start task executable : No such file or directory"},
  };
  for (const Case& c : cases) {
    ProcessRequest r = request(c.program, {});
    r.cwd = c.cwd;
    auto result = run_process(r);
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST_F(ProcessRunnerTest, StandardInput) {
  std::string input = pattern(3 << 20);
  ProcessRequest r = helper({"cat"});
  r.stdin = input;
  r.max_output_bytes = 4 << 20;
  auto result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->stdout == input);

  r.stdin = "";
  result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout, "");

  // A child that ends without reading its input: the write's error, after the job has ended.
  r = shell("exit 0");
  r.stdin = input;
  result = run_process(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Broken pipe");

  // A child that never reads nor ends: the time-out still applies while input is pending.
  r = shell("exec sleep 30");
  r.stdin = input;
  r.timeout = {0, 300'000'000};
  auto start = Clock::now();
  result = run_process(r);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Children started at the same moment by different threads inherit none of each other's pipes.
TEST_F(ProcessRunnerTest, ConcurrentRunsInheritOnlyTheirStandardStreams) {
  std::vector<std::string> seen = concurrent_fd_listings();
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "0 1 2 ") << i;
}

// The child starts with no signal blocked or ignored, whatever the calling thread had.
TEST_F(ProcessRunnerTest, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {}, old_pipe {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto result = run_process(helper({"signals"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(result->stdout.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << result->stdout;
  EXPECT_EQ(blocked, 0u);
  // The C library's process start leaves its two internal signals (32 and 33) ignored in every
  // child; every ordinary signal is at its default.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u);
}

// The launcher is started once and serves every run; killed, it is replaced at the next run,
// and a run in progress when it dies ends instead of hanging.
TEST_F(ProcessRunnerTest, LauncherRestartsAfterBeingKilled) {
  auto result = run_process(shell("exit 0"));
  ASSERT_TRUE(result) << result.error().to_string();
  std::vector<pid_t> first = launchers_of(::getpid());
  ASSERT_EQ(first.size(), 1u);
  result = run_process(shell("exit 0"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(launchers_of(::getpid()), first);  // the same one, not one per run

  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(first[0]); }));
  result = run_process(shell("echo again"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->stdout, "again\n");
  std::vector<pid_t> second = launchers_of(::getpid());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);

  // Killed during a run: the job ends with it (its subreaper follows the launcher) and the call
  // returns, not a success.
  fs::path pid_file = dir_ / "pid";
  std::optional<Result<ProcessOutput>> during;
  std::thread runner([&] {
    during = run_process(shell("sleep 300 & echo $! > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                               ".tmp " + pid_file.string() + "; exec sleep 300"));
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  ::kill(second[0], SIGKILL);
  auto start = Clock::now();
  runner.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(during.has_value());
  if (*during) {
    EXPECT_FALSE((*during)->success);
  }
  pid_t background = 0;
  std::ifstream(pid_file) >> background;
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(background); }));
  result = run_process(shell("exit 4"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->exit_code, 4);
}

// A launcher that cannot start, or a program that is no launcher, fails the run clearly; the
// next run with a proper launcher works again.
TEST_F(ProcessRunnerTest, LauncherThatCannotStartFailsTheRun) {
  for (std::string program : {(dir_ / "missing").string(), std::string("/bin/true"), std::string("/bin/false")}) {
    set_subreaper_program(program);
    auto start = Clock::now();
    auto result = run_process(shell("exit 0"));
    ASSERT_FALSE(result) << program;
    EXPECT_NE(result.error().to_string().find("job launcher"), std::string::npos)
        << program << ": " << result.error().to_string();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << program;
  }
  set_subreaper_program(helper_program().string());
  auto result = run_process(shell("exit 0"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->success);
}

// Runs racing the launcher's start share one launcher, and their children still inherit
// nothing but their standard streams.
TEST_F(ProcessRunnerTest, ConcurrentRunsWhileTheLauncherStarts) {
  for (int round = 0; round < 3; ++round) {
    retire_job_launcher();
    std::vector<std::string> seen = concurrent_fd_listings();
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "0 1 2 ") << "round " << round << " run " << i;
    // The retired launchers end once their jobs have; one is left.
    EXPECT_TRUE(eventually([] { return launchers_of(::getpid()).size() == 1; }))
        << launchers_of(::getpid()).size();
  }
}

// Jobs that fork a lot, and forked copies of this process that run jobs and exit, leave no
// zombie behind: not beneath this process, not beneath the launcher; the copies' launchers end
// with them.
TEST_F(ProcessRunnerTest, ForkHeavyUseLeavesNoZombies) {
  for (int i = 0; i < 5; ++i) {
    auto result = run_process(shell("for i in 1 2 3 4 5 6 7 8; do (true &) ; true & done; "
                                    "( setsid sh -c 'sleep 300' & ); sleep 0.05 & wait $!"));
    ASSERT_TRUE(result) << result.error().to_string();
  }
  std::vector<pid_t> copies;
  for (int i = 0; i < 4; ++i) {
    pid_t copy = ::fork();
    if (copy == 0) {
      auto result = run_process(shell("true & true & exit 0"));
      ::_exit(result && result->success ? 0 : 1);
    }
    ASSERT_GT(copy, 0);
    copies.push_back(copy);
  }
  for (pid_t copy : copies) {
    int status = -1;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    EXPECT_EQ(status, 0);
  }
  auto result = run_process(shell("exit 0"));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->success);

  std::vector<pid_t> launchers = launchers_of(::getpid());
  ASSERT_EQ(launchers.size(), 1u);
  EXPECT_TRUE(children_of(::getpid(), true).empty());
  // Every subreaper has been reaped by the launcher, and nothing of the jobs is left beneath it
  // (one subreaper may wait there for the next run).
  EXPECT_TRUE(eventually([&] {
    return children_of(launchers[0], true).empty() && children_of(launchers[0], false).size() <= 1;
  }));
  for (pid_t copy : copies) EXPECT_TRUE(eventually([&] { return launchers_of(copy).empty(); })) << copy;
}

TEST(SubreaperEntry, OrdinaryStartsAreLeftAlone) {
  std::string name = "trelm";
  std::string other = "status";
  char* argv[] = {name.data(), other.data(), nullptr};
  EXPECT_EQ(run_subreaper_if_requested(2, argv), -1);
  EXPECT_EQ(run_subreaper_if_requested(0, nullptr), -1);
  std::string launcher = LAUNCHER_ARGV0;
  char* extra[] = {launcher.data(), name.data(), other.data(), nullptr};  // not the launcher's form
  EXPECT_EQ(run_subreaper_if_requested(3, extra), -1);
}

}  // namespace
}  // namespace trelm::platform
