// Round trips of the `health` operation through the daemon's HTTP transport: a kept-alive client
// in process (alone and with 8 concurrent clients), and `trelm call health` as a whole process.
// Against a real `trelm serve` (TRELM_BINARY_DIR): health with 500 idle kept-alive connections
// and 200 connections that send their head one byte a second, and the time from `stop` to the
// process being gone, with and without such connections open.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/daemon_state.hpp"
#include "front/daemon.hpp"
#include "front/transport.hpp"

extern char** environ;

namespace {

using namespace trelm;

// One in-process daemon transport over the interim state, with its connection file in a
// temporary home, shared by every benchmark.
struct Fixture {
  std::filesystem::path home;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>(Config{});
  std::atomic<bool> shutdown{false};
  std::unique_ptr<DaemonServer> server;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    DaemonServerOptions options;
    options.token = std::string(64, 'a');
    server = std::move(*DaemonServer::start(0, options, [this](std::string body) {
      return handle_daemon_request(body, *state, shutdown);
    }));
    std::ofstream(home / "connection.json")
        << R"({"url":"http://127.0.0.1:)" << server->port() << R"(/","token":")" << options.token << R"(","pid":1})";
  }
  ~Fixture() {
    server->stop();
    std::filesystem::remove_all(home);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Context switches of this whole process (client and server threads): those where a thread
// waited, and those where it was preempted (which grow with the machine's load).
// Also the moves of its threads from one processor to another, summed over the threads alive.
struct ContextSwitches {
  long waited = 0;
  long preempted = 0;
  long migrated = 0;
};

long process_migrations() {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream sched(task.path() / "sched");
    std::string line;
    while (std::getline(sched, line)) {
      if (line.starts_with("se.nr_migrations")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
        break;
      }
    }
  }
  return total;
}

ContextSwitches process_context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_nvcsw, usage.ru_nivcsw, process_migrations()};
}

void count_switches(benchmark::State& state, const ContextSwitches& before, std::int64_t calls) {
  const ContextSwitches after = process_context_switches();
  auto per_call = [calls](long from, long to) { return static_cast<double>(to - from) / static_cast<double>(calls); };
  state.counters["waits_per_call"] = per_call(before.waited, after.waited);
  state.counters["preempted_per_call"] = per_call(before.preempted, after.preempted);
  state.counters["migrations_per_call"] = per_call(before.migrated, after.migrated);
}

void BM_HealthKeepAlive(benchmark::State& state) {
  auto connection = DaemonConnection::open(fixture().home);
  if (!connection) {
    state.SkipWithError(connection.error().to_string().c_str());
    return;
  }
  const ContextSwitches switches_before = process_context_switches();
  for (auto _ : state) {
    auto result = connection->call("health", nlohmann::json::object(), std::chrono::seconds(5));
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // Counted by the first thread over the whole process, so divided by every thread's calls (the
  // threads run the same number of iterations).
  if (state.thread_index() == 0 && state.iterations() > 0) {
    count_switches(state, switches_before, state.iterations() * state.threads());
  }
}
BENCHMARK(BM_HealthKeepAlive)->UseRealTime();
BENCHMARK(BM_HealthKeepAlive)->Threads(8)->UseRealTime();

void BM_HealthNewConnectionEachCall(benchmark::State& state) {
  fixture();
  const ContextSwitches switches_before = process_context_switches();
  for (auto _ : state) {
    auto result = call_daemon(fixture().home, "health", nlohmann::json::object(), std::chrono::seconds(5));
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  if (state.iterations() > 0) count_switches(state, switches_before, state.iterations());
}
BENCHMARK(BM_HealthNewConnectionEachCall)->UseRealTime();

// `trelm call health` as a process; the program is found next to this benchmark's build root.
void BM_CallHealthProcess(benchmark::State& state) {
  const char* dir = std::getenv("TRELM_BINARY_DIR");
  const std::string program = (std::filesystem::path(dir ? dir : ".") / "trelm").string();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError("set TRELM_BINARY_DIR to the folder of the trelm program");
    return;
  }
  const std::string home = fixture().home.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                          const_cast<char*>(home.c_str()), const_cast<char*>("call"), const_cast<char*>("health"),
                          nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("trelm call health failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_CallHealthProcess)->UseRealTime()->Unit(benchmark::kMillisecond);


// ---- against a real daemon process ------------------------------------------------------------

std::string program_path() {
  const char* dir = std::getenv("TRELM_BINARY_DIR");
  return (std::filesystem::path(dir ? dir : ".") / "trelm").string();
}

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `trelm --home HOME serve` on a fresh home, with the connections that a test holds open.
class ServeProcess {
 public:
  ServeProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-bench-serve-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    const std::string program = program_path();
    const std::string home = home_.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                            const_cast<char*>(home.c_str()), const_cast<char*>("serve"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 1000 && pid_ > 0 && !std::filesystem::exists(home_ / "connection.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(home_ / "connection.json");
    std::stringstream text;
    text << in.rdbuf();
    const std::string connection = text.str();
    const auto at = connection.find("127.0.0.1:");
    if (at != std::string::npos) port_ = static_cast<std::uint16_t>(std::atoi(connection.c_str() + at + 10));
    const auto token_at = connection.find("\"token\":\"");
    if (token_at != std::string::npos) token_ = connection.substr(token_at + 9, 64);
  }
  ~ServeProcess() {
    stop_dripping_.store(true);
    if (dripper_.joinable()) dripper_.join();
    for (int fd : fds_) ::close(fd);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }
  bool ready() const { return pid_ > 0 && port_ != 0; }
  const std::filesystem::path& home() const { return home_; }

  // 500 kept-alive connections that made one request each and then stay silent, and 200 that
  // send a request head one byte a second.
  void open_idle_and_slow() {
    const std::string body = R"({"operation":"health"})";
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < 500; ++i) {
      int fd = connect_local(port_);
      if (fd < 0) break;
      fds_.push_back(fd);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
      int fd = connect_local(port_);
      if (fd < 0) break;
      fds_.push_back(fd);
      slow.push_back(fd);
    }
    dripper_ = std::thread([this, slow] {
      const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
      for (std::size_t i = 0; !stop_dripping_.load(); ++i) {
        const char byte = i < head.size() ? head[i] : 'x';
        for (int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int t = 0; t < 10 && !stop_dripping_.load(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the replies are in, the slow heads going
  }

  // Sends `stop` and gives the seconds until the process has ended (negative: not within 60 s).
  double stop_and_time_exit() {
    const auto asked = std::chrono::steady_clock::now();
    auto stopped = call_daemon(home_, "stop", nlohmann::json::object(), std::chrono::seconds(60));
    if (!stopped) return -1;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      }
      if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(60)) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::uint16_t port_ = 0;
  std::string token_;
  std::vector<int> fds_;
  std::atomic<bool> stop_dripping_{false};
  std::thread dripper_;
};

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// `call_daemon("health")` on a new connection each time, with the idle and slow connections
// open; a call that fails (time-out of 5 s) counts in "failed".
void BM_HealthBesideIdleAndSlowConnections(benchmark::State& state) {
  raise_descriptor_limit();
  ServeProcess serve;
  if (!serve.ready()) {
    state.SkipWithError("trelm serve did not start; set TRELM_BINARY_DIR");
    return;
  }
  serve.open_idle_and_slow();
  std::vector<double> millis;
  int failed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call_daemon(serve.home(), "health", nlohmann::json::object(), std::chrono::seconds(5));
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took / 1000);
    millis.push_back(took);
    if (!result) ++failed;
  }
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
  }
  state.counters["failed"] = failed;
}
BENCHMARK(BM_HealthBesideIdleAndSlowConnections)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// From sending `stop` to the process being gone; range(0) 1 opens the idle and slow connections
// first.
void BM_StopToExit(benchmark::State& state) {
  raise_descriptor_limit();
  std::vector<double> seconds;
  for (auto _ : state) {
    state.PauseTiming();
    ServeProcess serve;
    if (!serve.ready()) {
      state.SkipWithError("trelm serve did not start; set TRELM_BINARY_DIR");
      return;
    }
    if (state.range(0) == 1) serve.open_idle_and_slow();
    const double took = serve.stop_and_time_exit();
    state.ResumeTiming();
    if (took < 0) {
      state.SkipWithError("the daemon did not end within 60 s of stop");
      return;
    }
    state.SetIterationTime(took);
    seconds.push_back(took);
  }
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty()) {
    state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000;
    state.counters["max_ms"] = seconds.back() * 1000;
  }
}
BENCHMARK(BM_StopToExit)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
