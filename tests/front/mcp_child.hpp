// Test helpers that run the real `trelm` binary as a child over pipes (the way an MCP host
// does), and a stand-in daemon: an HTTP server in the test process that publishes its own
// connection.json, so the bridge's calls can be seen and answered exactly.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace trelm::testing {

inline std::filesystem::path trelm_binary() {
  const char* dir = std::getenv("TRELM_TEST_BINARY_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / "trelm";
}

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("trelm-mcp-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// `trelm` with the given arguments, its standard input, output and error on pipes.
class TrelmChild {
 public:
  explicit TrelmChild(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string program = trelm_binary().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // Standard error is drained all along so that the child never blocks on it.
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(stderr_mutex_);
        stderr_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  ~TrelmChild() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (writer_.joinable()) writer_.join();  // its writes fail once the child is gone
    close_input();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  TrelmChild(const TrelmChild&) = delete;
  TrelmChild& operator=(const TrelmChild&) = delete;

  // Writes to the child's standard input; false once the child stopped reading.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Writes `count` blanks, without building them all in memory.
  bool send_blanks(std::size_t count) {
    static const std::string blanks(1 << 20, ' ');
    while (count > 0) {
      const std::size_t n = std::min(count, blanks.size());
      if (!send(std::string_view(blanks).substr(0, n))) return false;
      count -= n;
    }
    return true;
  }

  // Runs `produce` (which calls send and send_blanks) on a thread of its own and then closes the
  // input, so that large inputs cannot dead-lock against the child's output.
  void feed_in_background(std::function<void(TrelmChild&)> produce) {
    writer_ = std::thread([this, produce = std::move(produce)] {
      produce(*this);
      close_input();
    });
  }

  void close_input() {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output without its line feed; nothing at the end of the output or
  // when no full line arrives in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t lf = stdout_buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = stdout_buffer_.substr(0, lf);
        stdout_buffer_.erase(0, lf + 1);
        return line;
      }
      if (stdout_closed_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0) stdout_closed_ = true;
      else stdout_buffer_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Every remaining line of standard output, up to its end.
  std::vector<std::string> read_all_lines() {
    std::vector<std::string> lines;
    while (auto line = read_line(std::chrono::seconds(120))) lines.push_back(*line);
    return lines;
  }

  // Bytes of standard output after the last full line (nothing is expected there).
  const std::string& unterminated_output() const { return stdout_buffer_; }

  // Closes the input if still open, waits for the child and gives its exit status (128 + the
  // signal number when a signal ended it).
  int wait() {
    if (writer_.joinable()) writer_.join();  // the writer closes the input when it is done
    close_input();
    if (!exit_code_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_code_;
  }

  // Standard error so far (complete after wait()).
  std::string stderr_text() {
    if (exit_code_ && stderr_reader_.joinable()) stderr_reader_.join();
    std::lock_guard lock(stderr_mutex_);
    return stderr_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::mutex stdin_mutex_;
  std::string stdout_buffer_;
  bool stdout_closed_ = false;
  std::thread writer_;
  std::thread stderr_reader_;
  std::mutex stderr_mutex_;
  std::string stderr_;
  std::optional<int> exit_code_;
};

// Runs `trelm ARGS` to its end with `input` and gives exit status, output and error.
struct TrelmRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline TrelmRun run_trelm(const std::vector<std::string>& args, std::string input = {}) {
  TrelmChild child(args);
  child.feed_in_background([input = std::move(input)](TrelmChild& c) { c.send(input); });
  std::string out;
  for (const std::string& line : child.read_all_lines()) out += line + "\n";
  out += child.unterminated_output();
  const int code = child.wait();
  return TrelmRun{code, out, child.stderr_text()};
}

// A stand-in daemon: serves the daemon's HTTP interface on 127.0.0.1 and publishes itself in
// the home's connection.json. `answer` gives the reply body for an operation call.
class FakeDaemonServer {
 public:
  struct Request {
    std::string authorization;
    std::string operation;
    nlohmann::json arguments;
  };

  std::function<nlohmann::json(const Request&)> answer = [](const Request& request) {
    if (request.operation == "health") return nlohmann::json{{"result", {{"schema", 2}, {"version", "0.3.1"}}}};
    return nlohmann::json{{"result", {{"operation", request.operation}, {"arguments", request.arguments}}}};
  };

  explicit FakeDaemonServer(const std::filesystem::path& home, std::string token = "test-token")
      : token_(std::move(token)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      Request request;
      request.authorization = req.get_header_value("Authorization");
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object()) {
        request.operation = body.value("operation", "");
        request.arguments = body.contains("arguments") ? body["arguments"] : nlohmann::json();
      }
      nlohmann::json reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reply = answer(request);
      }
      res.set_content(reply.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(home / "connection.json")
        << nlohmann::json::object({{"url", "http://127.0.0.1:" + std::to_string(port_) + "/"},
                                   {"token", token_},
                                   {"pid", ::getpid()}})
               .dump();
  }

  ~FakeDaemonServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The calls other than health probes.
  std::vector<Request> operation_calls() {
    std::vector<Request> out;
    for (auto& request : requests())
      if (request.operation != "health") out.push_back(request);
    return out;
  }

  const std::string& token() const { return token_; }

 private:
  std::string token_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace trelm::testing
