// Detached launch and captured runs: the new session, the three standard descriptors and
// nothing else, appending to the log, default signal state in the child, and exit codes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"

namespace trelm::platform {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a shell script detached, waits for it and gives the log.
  std::string run_detached(const std::string& script, int expected_exit = 0) {
    auto child = spawn_detached("/bin/sh", {"-c", script}, dir_ / "daemon.log");
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return "";
    auto code = child->wait();
    EXPECT_TRUE(code);
    EXPECT_EQ(*code, expected_exit);
    return slurp(dir_ / "daemon.log");
  }
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, DetachedChildLeadsItsOwnSession) {
  // Field 6 of /proc/self/stat (read by the shell itself) is the session id.
  std::string log = run_detached("read pid comm state ppid pgrp sid rest < /proc/self/stat; echo \"$pid $sid $pgrp\"");
  int pid = 0, sid = 0, pgrp = 0;
  ASSERT_EQ(std::sscanf(log.c_str(), "%d %d %d", &pid, &sid, &pgrp), 3) << log;
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(pid, pgrp);
  EXPECT_NE(sid, ::getsid(0));
}

TEST_F(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // A descriptor opened without close-on-exec, as a careless library might, must stay behind.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  std::string log = run_detached("ls /proc/$$/fd; echo in=$(readlink /proc/$$/fd/0)");
  ::close(leaky);
  EXPECT_EQ(log, "0\n1\n2\nin=/dev/null\n");
}

TEST_F(ProcessTest, LogIsAppendedAndErrorGoesThere) {
  { std::ofstream(dir_ / "daemon.log") << "earlier\n"; }
  std::string log = run_detached("echo out; echo err >&2; exit 3", 3);
  EXPECT_EQ(log, "earlier\nout\nerr\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // Read by the shell itself, with builtins only: a shell blocks signals for a moment around
  // each fork, and a command it started would read that passing mask, not the one it started with.
  std::string log = run_detached(
      "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done < /proc/$$/status");
  ::signal(SIGPIPE, previous);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_NE(log.find("SigBlk:\t0000000000000000"), std::string::npos) << log;
  // SIGPIPE is signal 13: bit 12 of the ignored set must be clear.
  auto pos = log.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  unsigned long long ignored = std::stoull(log.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << 12), 0u) << log;
}

// A child handed to the background reaper leaves no zombie behind once it ends, while this
// process keeps running.
TEST_F(ProcessTest, ReapedInBackgroundLeavesNoZombie) {
  auto child = spawn_detached("/bin/sh", {"-c", "exit 3"}, dir_ / "log");
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  child->reap_in_background();
  EXPECT_EQ(child->pid(), -1);
  // A zombie keeps its /proc entry until it is collected; a collected child has none.
  const auto entry = std::filesystem::path("/proc") / std::to_string(pid);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = !std::filesystem::exists(entry);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child " << pid << " was not collected";
}

TEST_F(ProcessTest, TryWaitSeesRunningThenExitCodeOrSignal) {
  auto child = spawn_detached("/bin/sh", {"-c", "sleep 0.3; exit 7"}, dir_ / "log");
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  EXPECT_EQ(child->wait(), Result<int>(7));
  EXPECT_EQ(child->try_wait(), Result<std::optional<int>>(7));

  auto killed = spawn_detached("/bin/sleep", {"10"}, dir_ / "log");
  ASSERT_TRUE(killed);
  ::kill(killed->pid(), SIGKILL);
  EXPECT_EQ(killed->wait(), Result<int>(128 + SIGKILL));
}

TEST_F(ProcessTest, LaunchFailuresAreErrors) {
  auto missing = spawn_detached(dir_ / "no-such-program", {}, dir_ / "log");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("No such file or directory"), std::string::npos);
  auto bad_log = spawn_detached("/bin/true", {}, dir_ / "no" / "log");
  ASSERT_FALSE(bad_log);
}

TEST_F(ProcessTest, RunAndCaptureFindsProgramOnPath) {
  auto run = run_and_capture("sh", {"-c", "echo hello; echo noise >&2; exit 4"});
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_EQ(run->standard_output, "hello\n");
  auto missing = run_and_capture("trelm-no-such-program-here", {"--version"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace trelm::platform
