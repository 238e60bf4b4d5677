// Helpers for the daemon tests: temporary homes, raw HTTP exchanges over a socket, running the
// real program, and finding (and killing) every daemon process that serves one test home.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/config.hpp"

extern char** environ;

namespace trelm::testing {

// Holds request handlers until opened, counting how many wait. A test that can end early while
// handlers wait declares a Gate::Opener after its server, so the gate opens before the server
// stops (a stopping server waits for its handlers).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  };
  bool wait_for_waiting(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }
  ~Gate() { open(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};


// The body of a daemon request for `operation` with `arguments`.
inline std::string request_body(std::string_view operation, const nlohmann::json& arguments) {
  return nlohmann::json{{"operation", operation}, {"arguments", arguments}}.dump();
}

// The settings of the search reply tests: files up to 30,000 bytes are read, and answers are cut
// at `max_output_bytes`.
inline Config search_config(std::uint64_t max_output_bytes) {
  Config config;
  config.max_file_bytes = 30000;
  config.max_output_bytes = max_output_bytes;
  return config;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool closed_by_server = false;
};

// Connects to 127.0.0.1:port; -1 on failure.
inline int connect_local(std::uint16_t port) {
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

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills in the head and status of `r` from a response head; gives its Content-Length (0 when none).
inline std::size_t take_response_head(std::string head, RawResponse& r) {
  r.head = std::move(head);
  std::sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
  std::string lower = r.head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower.find("content-length:");
  return pos == std::string::npos ? 0 : std::strtoull(lower.c_str() + pos + 15, nullptr, 10);
}

// Reads one response (Content-Length bodies only) from `fd`, waiting at most `timeout`.
inline RawResponse read_response(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RawResponse r;
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) content_length = take_response_head(data.substr(0, header_end), r);
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
      r.body = data.substr(header_end + 4, content_length);
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return r;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      r.closed_by_server = true;
      return r;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads until the server closes `fd` (or `timeout` passes) and splits what came into responses
// (Content-Length bodies only), so that replies sent back to back are all seen.
inline std::vector<RawResponse> read_responses_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string data;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
    } else {
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::vector<RawResponse> out;
  for (;;) {
    const auto header_end = data.find("\r\n\r\n");
    if (header_end == std::string::npos) break;
    RawResponse r;
    const std::size_t length = take_response_head(data.substr(0, header_end), r);
    if (data.size() < header_end + 4 + length) break;
    r.body = data.substr(header_end + 4, length);
    data.erase(0, header_end + 4 + length);
    out.push_back(std::move(r));
  }
  if (!out.empty()) out.back().closed_by_server = closed && data.empty();
  return out;
}

// True when the server closes `fd` within `timeout` (reading and dropping anything it sends).
inline bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// Sends `request` on a fresh connection and reads the response.
inline RawResponse raw_exchange(std::uint16_t port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  send_all(fd, request);
  RawResponse r = read_response(fd, timeout);
  ::close(fd);
  return r;
}

inline std::string post_request(const std::string& authorization_line, const std::string& body,
                                const std::string& method = "POST") {
  std::string req = method + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!authorization_line.empty()) req += authorization_line + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

inline std::filesystem::path trelm_binary() {
  const char* dir = std::getenv("TRELM_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "trelm";
}

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the real program with `args` (stdin from `input`), waits for it and captures its output.
inline RunResult run_trelm(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir io;
  const auto in_path = io.path() / "in", out_path = io.path() / "out", err_path = io.path() / "err";
  write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = trelm_binary().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  RunResult result;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

// The ids of running processes whose command line is exactly `trelm --home HOME serve`.
inline std::vector<pid_t> daemons_serving(const std::filesystem::path& home) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < cmdline.size()) {
      auto end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      parts.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (parts.size() == 4 && parts[1] == "--home" && parts[2] == home.string() && parts[3] == "serve") {
      // A zombie still shows its command line for a moment; only count living processes.
      std::string stat = read_file(entry.path() / "stat");
      auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Kills every daemon of `home` when the test ends, passed or failed.
class DaemonReaper {
 public:
  explicit DaemonReaper(std::filesystem::path home) : home_(std::move(home)) {}
  ~DaemonReaper() {
    for (pid_t pid : daemons_serving(home_)) ::kill(pid, SIGKILL);
  }

 private:
  std::filesystem::path home_;
};

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}

// `trelm --home HOME serve` as a child of the test; killed (if still running) and reaped at the end.
class ServeProcess {
 public:
  explicit ServeProcess(const std::filesystem::path& home) : home_(home) {
    const auto err_path = home.parent_path() / (home.filename().string() + ".serve-stderr");
    err_path_ = err_path;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (err_path.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string program = trelm_binary().string();
    const std::string home_text = home.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                            const_cast<char*>(home_text.c_str()), const_cast<char*>("serve"), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits until connection.json appears.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until([&] { return std::filesystem::exists(home_ / "connection.json") || exited(); }, timeout) &&
           !exited();
  }
  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
  // The exit code once it ended within `timeout`, else nothing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    wait_until([&] { return exited(); }, timeout);
    return exit_code_;
  }
  std::string stderr_text() const { return read_file(err_path_); }

 private:
  std::filesystem::path home_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A test of the real program over a home of its own ("home" in a temporary folder): the program's
// arguments for that home, its published connection, and a reaper that stops every daemon left
// serving the home when the test ends.
class DaemonHomeTest : public ::testing::Test {
 protected:
  DaemonHomeTest() : home_(root_.path() / "home"), reaper_(home_) {}

  std::vector<std::string> args(std::initializer_list<std::string> rest) const {
    std::vector<std::string> all{"--home", home_.string()};
    all.insert(all.end(), rest);
    return all;
  }
  nlohmann::json connection() { return nlohmann::json::parse(read_file(home_ / "connection.json")); }
  std::uint16_t port() {
    std::string url = connection()["url"];
    return static_cast<std::uint16_t>(std::stoi(url.substr(17)));
  }
  std::string token() { return connection()["token"].get<std::string>(); }
  std::string auth() { return "Authorization: Bearer " + token(); }
  void write_config(const std::string& text) {
    std::filesystem::create_directories(home_);
    write_file(home_ / "config.toml", text);
  }

  TempDir root_;
  std::filesystem::path home_;
  DaemonReaper reaper_;
};

}  // namespace trelm::testing
