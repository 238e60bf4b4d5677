// Resident memory of a real `trelm serve` (TRELM_BINARY_DIR names the folder of the program)
// around one large `files_apply_patch`: the request's body size, the daemon's resident size
// before it, its peak during it (VmHWM, reset just before the request), its resident size once
// idle again (8 s later, past one periodic sweep) and the highest resident size in those 8 s (the
// sweeps' reads), read from /proc/PID/status. Two shapes of patch:
//   patch_memory_bench [files N]   N small files in directories of 1,000 (default 1,000,000)
//   patch_memory_bench large N     two files of N MiB each (default 60)
// Prints one line per figure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace bench_support;

namespace {

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(pid_t pid, std::string_view field) {
  const std::string status = read_text(fmt::format("/proc/{}/status", pid));
  const auto at = status.find(std::string(field) + ":");
  if (at == std::string::npos) die(fmt::format("no {} in /proc/{}/status", field, pid));
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

class Daemon {
 public:
  explicit Daemon(const fs::path& home) : home_(home) {
    const char* dir = std::getenv("TRELM_BINARY_DIR");
    const std::string program = (fs::path(dir ? dir : ".") / "trelm").string();
    const std::string home_text = home.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--home"),
                            const_cast<char*>(home_text.c_str()), const_cast<char*>("serve"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      die("cannot start " + program + "; set TRELM_BINARY_DIR");
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 3000 && !fs::exists(home / "connection.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const nlohmann::json connection = nlohmann::json::parse(read_text(home / "connection.json"));
    const std::string url = connection["url"];
    port_ = static_cast<std::uint16_t>(std::atoi(url.c_str() + url.rfind(':') + 1));
    token_ = connection["token"];
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    // A daemon told to stop is given time to end by itself.
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // One request on its own connection; answers the reply's body.
  std::string post(const std::string& body) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
    const std::string head = fmt::format(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
        token_, body.size());
    for (std::string_view part : {std::string_view(head), std::string_view(body)}) {
      while (!part.empty()) {
        const ssize_t n = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        if (n <= 0) die("send failed");
        part.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto at = reply.find("\r\n\r\n");
    if (at == std::string::npos) die("no reply");
    return reply.substr(at + 4);
  }

  nlohmann::json call(const std::string& operation, const nlohmann::json& arguments) const {
    const nlohmann::json reply =
        nlohmann::json::parse(post(nlohmann::json{{"operation", operation}, {"arguments", arguments}}.dump()));
    if (!reply.contains("result")) die(operation + ": " + reply.dump());
    return reply["result"];
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool large = argc > 1 && std::string_view(argv[1]) == "large";
  const std::uint64_t count =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (large ? 60 : 1000000);

  const fs::path work = make_work_dir("patch-memory");
  const fs::path repo = work / "repo";
  fs::create_directories(repo);
  run("git init -q " + quote(repo));
  std::ofstream(repo / "README") << "readme\n";
  const std::string g = git_on(repo, "GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b ");
  run(g + "add README && " + g + "commit -q -m one");

  // The body is built before the daemon starts, so that building it costs the daemon nothing.
  std::string edits;
  if (large) {
    // Text that compresses about as badly as source code's worst: letters and digits from a
    // fixed pseudo-random sequence, in lines of 64.
    std::string content(count * 1048576, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < content.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      content[i] = i % 65 == 64 ? ' ' : "abcdefghijklmnopqrstuvwxyz0123456789"[x % 36];
    }
    for (int i = 0; i < 2; ++i)
      edits += fmt::format("{}{{\"path\":\"large-{}.txt\",\"content\":\"{}\"}}", i ? "," : "", i, content);
  } else {
    edits.reserve(count * 60);
    for (std::uint64_t i = 0; i < count; ++i)
      edits += fmt::format("{}{{\"path\":\"d{:03}/f{:07}.txt\",\"content\":\"file {:07}\\n\"}}", i ? "," : "",
                           i / 1000, i, i);
  }

  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() { fs::remove_all(path); }
  } remove_work{work};
  Daemon daemon(work / "home");
  daemon.call("repo_register", {{"repo", "b"}, {"path", repo.string()}});
  const nlohmann::json created = daemon.call("workspace_create", {{"repo", "b"}, {"workspace", "w"}, {"reference", "HEAD"}});
  const std::string revision = created["head"];
  const std::string body = fmt::format(
      "{{\"operation\":\"files_apply_patch\",\"arguments\":{{\"workspace\":\"w\",\"expected_revision\":\"{}\","
      "\"edits\":[{}]}}}}",
      revision, edits);
  edits.clear();
  edits.shrink_to_fit();

  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t before = status_bytes(daemon.pid(), "VmRSS");
  // Resets VmHWM to the current resident size, so that it reads the request's own peak.
  std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5";
  std::string reply;
  const double took = seconds([&] { reply = daemon.post(body); });
  if (reply.find("\"result\"") == std::string::npos) die("files_apply_patch: " + reply.substr(0, 400));
  const std::uint64_t peak = status_bytes(daemon.pid(), "VmHWM");
  const std::uint64_t after = status_bytes(daemon.pid(), "VmRSS");
  // Longer than the daemon's periodic sweep (every 5 s), whose reads count as idle memory too;
  // VmHWM, reset again, reads the highest resident size of the idle time, sweeps included.
  std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5";
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const std::uint64_t idle = status_bytes(daemon.pid(), "VmRSS");
  const std::uint64_t idle_peak = status_bytes(daemon.pid(), "VmHWM");

  if (large)
    fmt::print("patch of two files of {} MiB each\n", count);
  else
    fmt::print("patch of {} small files\n", count);
  fmt::print("{:<34} {:>10.1f} MiB\n", "request body", mib(body.size()));
  fmt::print("{:<34} {:>10.2f} s\n", "request time", took);
  fmt::print("{:<34} {:>10.1f} MiB\n", "resident before", mib(before));
  fmt::print("{:<34} {:>10.1f} MiB  ({:.1f} x body)\n", "peak during the request", mib(peak),
             static_cast<double>(peak) / static_cast<double>(body.size()));
  fmt::print("{:<34} {:>10.1f} MiB\n", "resident when answered", mib(after));
  fmt::print("{:<34} {:>10.1f} MiB  ({:.2f} x before)\n", "resident idle, 8 s later", mib(idle),
             static_cast<double>(idle) / static_cast<double>(before));
  fmt::print("{:<34} {:>10.1f} MiB  ({:.2f} x before)\n", "highest resident while idle", mib(idle_peak),
             static_cast<double>(idle_peak) / static_cast<double>(before));
  daemon.post(R"({"operation":"stop"})");
  return 0;
}
