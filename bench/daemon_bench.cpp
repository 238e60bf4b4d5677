// Round trips of the `health` operation through the daemon's HTTP transport: a kept-alive client
// in process (alone and with 8 concurrent clients), and `trelm call health` as a whole process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

void BM_HealthKeepAlive(benchmark::State& state) {
  auto connection = DaemonConnection::open(fixture().home);
  if (!connection) {
    state.SkipWithError(connection.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto result = connection->call("health", nlohmann::json::object(), std::chrono::seconds(5));
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_HealthKeepAlive)->UseRealTime();
BENCHMARK(BM_HealthKeepAlive)->Threads(8)->UseRealTime();

void BM_HealthNewConnectionEachCall(benchmark::State& state) {
  for (auto _ : state) {
    auto result = call_daemon(fixture().home, "health", nlohmann::json::object(), std::chrono::seconds(5));
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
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

}  // namespace

BENCHMARK_MAIN();
