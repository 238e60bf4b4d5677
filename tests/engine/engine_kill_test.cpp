// Kill loop: a child process opens the engine of a home (start-up copy, repair and check), checks
// every record acknowledged so far, then stores self-hashed records through Engine::call and
// acknowledges each one on a pipe once it returned. The parent kills the child with SIGKILL at
// random moments, during start-up too, and every restart must still hold every acknowledged record
// intact. Seeded (TRELM_TEST_SEED replays one run), short by default (TRELM_TEST_SCALE lengthens).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/default_services.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "engine_fixture.hpp"
#include "util/blake3.hpp"

extern char** environ;

namespace trelm {
namespace {

using Clock = std::chrono::steady_clock;
using engine_test::FakeServices;
using engine_test::TempHome;

constexpr const char* HOME_VARIABLE = "TRELM_KILL_LOOP_HOME";
constexpr const char* ACKED_VARIABLE = "TRELM_KILL_LOOP_ACKED";
constexpr int ACK_FD = 3;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

std::string record_key(std::uint32_t index) { return fmt::format("k/{:08}", index); }

// A payload of a size and content fixed by the index, followed by the BLAKE3 of the payload.
std::string record_value(std::uint32_t index) {
  std::mt19937_64 random(index * 7919ull + 17);
  std::string payload(1 + random() % 24000, '\0');
  for (auto& c : payload) c = static_cast<char>('a' + random() % 26);  // text: operation arguments are JSON
  return payload + blake3_hex(payload);
}

// Empty when `value` is intact, otherwise what is wrong with it.
std::string check_value(const std::string& key, const std::string& value) {
  if (value.size() < 65) return key + ": too short";
  const std::string payload = value.substr(0, value.size() - 64);
  if (blake3_hex(payload) != value.substr(value.size() - 64)) return key + ": hash does not match";
  return {};
}

// Checks every acknowledged record and every record present; empty when all is well.
std::string verify_records(kelb::Database& database, std::uint32_t acked) {
  auto transaction = database.begin_read();
  if (!transaction) return "begin_read: " + transaction.error().to_string();
  auto table = transaction->open_table("records_v1");
  if (!table) return "open_table: " + table.error().to_string();
  for (std::uint32_t i = 0; i < acked; ++i) {
    auto value = table->get(record_key(i));
    if (!value) return "get: " + value.error().to_string();
    if (!*value) return record_key(i) + ": acknowledged but missing";
  }
  auto range = table->range_from("k/");
  while (true) {
    auto pair = range.next();
    if (!pair) return "range: " + pair.error().to_string();
    if (!*pair) break;
    auto key = (*pair)->key.value();
    auto value = (*pair)->value.value();
    const std::string key_text(key.begin(), key.end());
    if (!key_text.starts_with("k/")) break;
    std::string problem = check_value(key_text, std::string(value.begin(), value.end()));
    if (!problem.empty()) return problem;
  }
  return {};
}

void send(const std::string& message) {
  std::size_t done = 0;
  while (done < message.size()) {
    ssize_t n = ::write(ACK_FD, message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(4);
    done += static_cast<std::size_t>(n);
  }
}

// The child: runs only when the parent started this binary for it.
TEST(EngineKillLoopChild, StoreAndAcknowledge) {
  const char* home = std::getenv(HOME_VARIABLE);
  if (home == nullptr) GTEST_SKIP() << "runs only as the kill loop's child";
  const auto acked = static_cast<std::uint32_t>(env_number(ACKED_VARIABLE, 0));

  auto services = std::make_shared<FakeServices>();
  Engine* engine_for_puts = nullptr;
  services->on_dispatch = [&](std::string_view operation, const nlohmann::json& arguments) -> Result<nlohmann::json> {
    if (operation != "put") return fail("unknown operation: {}", operation);
    TRELM_TRY_VOID(store_record_bytes(*engine_for_puts->database, arguments["key"].get<std::string>(),
                                      arguments["value"].get<std::string>()));
    return nlohmann::json(true);
  };

  send("S");  // start-up begins
  auto engine = Engine::open(home, Config{}, services);
  if (!engine) {
    send("F" + engine.error().to_string() + "\n");
    std::_Exit(3);
  }
  engine_for_puts = engine->get();
  if (std::string problem = verify_records(*(*engine)->database, acked); !problem.empty()) {
    send("F" + problem + "\n");
    std::_Exit(3);
  }
  send("V");  // verified, storing from here on
  for (std::uint32_t index = acked; index < acked + 100000; ++index) {
    auto stored = (*engine)->call("put", {{"key", record_key(index)}, {"value", record_value(index)}});
    if (!stored) {
      send("F" + stored.error().to_string() + "\n");
      std::_Exit(3);
    }
    send(fmt::format("A{:08}", index));
  }
  std::_Exit(0);
}

std::string read_log(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Child {
  pid_t pid = -1;
  int pipe = -1;
};

Child spawn_child(const std::filesystem::path& home, std::uint32_t acked, const std::filesystem::path& log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // Out of the way of the descriptor number the child expects.
  int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TRELM_KILL_LOOP_", 16) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back(std::string(HOME_VARIABLE) + "=" + home.string());
  env_storage.push_back(std::string(ACKED_VARIABLE) + "=" + std::to_string(acked));
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=EngineKillLoopChild.StoreAndAcknowledge";
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(write_end, ACK_FD) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(write_end);
  ::close(log_fd);
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  return {pid, fds[0]};
}

// What the child reported so far.
struct Reports {
  std::string buffer;
  bool started = false;
  bool verified = false;
  std::int64_t last_ack = -1;
  std::string failure;

  void parse() {
    std::size_t i = 0;
    while (i < buffer.size()) {
      const char tag = buffer[i];
      if (tag == 'S') {
        started = true;
        ++i;
      } else if (tag == 'V') {
        verified = true;
        ++i;
      } else if (tag == 'A') {
        if (buffer.size() - i < 9) break;
        last_ack = std::stoll(buffer.substr(i + 1, 8));
        i += 9;
      } else if (tag == 'F') {
        auto end = buffer.find('\n', i);
        if (end == std::string::npos) break;
        failure = buffer.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        failure = "unexpected report byte";
        i = buffer.size();
      }
    }
    buffer.erase(0, i);
  }
};

// Reads what arrives within `timeout`; false once the pipe has ended.
bool read_reports(int fd, Reports& reports, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return n < 0 && errno == EINTR;
  reports.buffer.append(chunk, static_cast<std::size_t>(n));
  reports.parse();
  return true;
}

TEST(EngineKillLoop, EveryAcknowledgedRecordSurvivesSigkillAtRandomMoments) {
  const std::uint64_t seed = env_number("TRELM_TEST_SEED", 20261218);
  const std::uint64_t iterations = 12 * std::max<std::uint64_t>(1, env_number("TRELM_TEST_SCALE", 1));
  std::mt19937_64 random(seed);
  SCOPED_TRACE(fmt::format("seed {} (TRELM_TEST_SEED replays it)", seed));

  TempHome temp;
  const auto log = temp.root() / "child.log";
  std::uint32_t acked = 0;
  // The shortest start-up seen so far: a kill meant for start-up waits a random part of it, so
  // that it lands before the start-up ends however fast start-ups have become.
  auto startup_estimate = std::chrono::milliseconds(300);
  int killed_in_startup = 0;
  std::map<std::string, int> startup_phases;

  for (std::uint64_t iteration = 0; iteration < iterations; ++iteration) {
    // Kill during start-up (every third round, and the second round for sure), after a number of
    // acknowledgements, or a random time into the writes.
    const int mode = iteration == 1 ? 0 : static_cast<int>(random() % 3);
    const auto startup_delay = std::chrono::milliseconds(random() % (startup_estimate.count() + 1));
    const std::int64_t acks_wanted = 1 + static_cast<std::int64_t>(random() % 12);
    const auto write_delay = std::chrono::milliseconds(random() % 120);

    const auto log_start = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    Child child = spawn_child(temp.home(), acked, log);
    Reports reports;
    const auto spawned = Clock::now();
    const auto deadline = spawned + std::chrono::seconds(120);
    Clock::time_point started_at{}, verified_at{};
    bool open = true;
    while (open && Clock::now() < deadline && reports.failure.empty()) {
      open = read_reports(child.pipe, reports, std::chrono::milliseconds(1));
      const auto now = Clock::now();
      if (reports.started && started_at == Clock::time_point{}) started_at = now;
      if (reports.verified && verified_at == Clock::time_point{}) verified_at = now;
      if (mode == 0 && reports.started && now - started_at >= startup_delay) break;
      if (mode == 1 && reports.last_ack + 1 >= static_cast<std::int64_t>(acked) + acks_wanted) break;
      if (mode == 2 && reports.verified && now - verified_at >= write_delay) break;
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // The child is gone: whatever it wrote is in the pipe, followed by its end.
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(child.pipe, chunk, sizeof chunk)) > 0) reports.buffer.append(chunk, static_cast<std::size_t>(n));
    reports.parse();
    ::close(child.pipe);

    ASSERT_TRUE(reports.failure.empty()) << "round " << iteration << ": " << reports.failure << "\nlog:\n"
                                         << read_log(log);
    ASSERT_TRUE(reports.started) << "round " << iteration << ": the child never started\nlog:\n" << read_log(log);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << iteration << ": the child ended by itself\nlog:\n" << read_log(log);
    if (!reports.verified) {
      ++killed_in_startup;
      // Where start-up was, by the lines it had written.
      const std::string lines = read_log(log).substr(log_start);
      if (lines.find("Database integrity verified") != std::string::npos) {
        ++startup_phases["after the check"];
      } else if (lines.find("Checking database integrity") != std::string::npos) {
        ++startup_phases["check"];
      } else if (lines.find("not cleanly closed") != std::string::npos) {
        ++startup_phases["repair"];
      } else {
        ++startup_phases["copy or first open"];
      }
    }
    if (reports.verified && started_at != Clock::time_point{} && verified_at != Clock::time_point{}) {
      startup_estimate = std::min(startup_estimate, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        verified_at - started_at));
    }
    if (reports.last_ack >= 0) acked = static_cast<std::uint32_t>(reports.last_ack + 1);
  }

  // The last word: a start-up in this process holds everything acknowledged.
  engine_test::StderrCapture quiet;
  auto engine = Engine::open(temp.home(), Config{}, make_default_services());
  quiet.finish();
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ(verify_records(*(*engine)->database, acked), "");
  EXPECT_GT(acked, 0u);
  EXPECT_GE(killed_in_startup, 1);
  std::string phases;
  for (const auto& [phase, count] : startup_phases) phases += fmt::format(" {}: {};", phase, count);
  std::printf("kill loop: %llu rounds, %u records acknowledged, %d kills during start-up (%s )\n",
              static_cast<unsigned long long>(iterations), acked, killed_in_startup, phases.c_str());
}

}  // namespace
}  // namespace trelm
