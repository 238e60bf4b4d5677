// Fixtures of the ssh:// transfer tests: a real `sshd` on loopback with a host key and an
// authorized client key made for the test, an `ssh-agent` holding keys, and the known_hosts
// line that names the server. Everything lives in a scratch directory; the server and the agent
// are ended with their fixtures.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transfers_fixture.hpp"

namespace trelm::ssh_test {

namespace fs = std::filesystem;
using namespace git_test;
using transfer_test::free_port;

inline constexpr const char* SSHD_PROGRAM = "/usr/sbin/sshd";

inline bool sshd_available() { return ::access(SSHD_PROGRAM, X_OK) == 0; }

// The name sshd knows the test process's user by: clients log in as themselves.
inline std::string current_user() {
  passwd* entry = ::getpwuid(::geteuid());
  return entry && entry->pw_name ? entry->pw_name : "root";
}

inline std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An Ed25519 key pair without a passphrase at `path` and `path`.pub.
inline void make_key(const fs::path& path) {
  sh("ssh-keygen -q -t ed25519 -N '' -C test -f " + quote(path) + " </dev/null");
}

// "type base64" of a public key file, its comment left out.
inline std::string public_key(const fs::path& pub) {
  std::string text = read_text(pub);
  std::size_t first = text.find(' ');
  std::size_t second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
  std::string key = text.substr(0, second);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

// Starts `argv` in its own process group with standard output and error appended to `log`.
inline pid_t spawn_logged(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Nothing else of the test process (a death test's status pipe above all) stays open in
    // the server: the test's end must not wait for it.
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  return pid;
}

inline void end_group(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  pid = -1;
}

inline bool accepts(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether a connection to the Unix socket at `path` is taken: an agent binds its socket, which
// makes the path appear, a moment before it listens on it.
inline bool accepts(const fs::path& path) {
  sockaddr_un addr{};
  if (path.string().size() >= sizeof addr.sun_path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Whether nothing listens on `address`:`port` yet (a bind that succeeds, released at once).
inline bool port_free(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The loopback address the scp-like form is served on: libgit2 connects it to port 22, so a
// second listener there, on an address of its own, keeps clear of any system sshd.
inline constexpr const char* SCP_ADDRESS = "127.0.0.2";

struct SshServerOptions {
  bool password_only = false;  // offer only password authentication, never public keys
  bool scp_listener = false;   // also listen on SCP_ADDRESS:22 (root only)
  int max_auth_tries = 6;      // sshd's own default: past it the server hangs up
};

// `sshd -D -e` with its own configuration, host key and authorized_keys; logins as the current
// user. Started as root it needs the privilege-separation directory, made here when missing.
class SshServer {
 public:
  SshServer(const fs::path& dir, const fs::path& authorized_public_key, SshServerOptions options = {})
      : dir_(dir), options_(options) {
    fs::create_directories(dir_);
    host_key_ = dir_ / "host_key";
    make_key(host_key_);
    write_file(dir_ / "authorized_keys", read_text(authorized_public_key));
    ::chmod((dir_ / "authorized_keys").c_str(), 0600);
    if (::geteuid() == 0) {
      std::error_code ec;
      fs::create_directories("/run/sshd", ec);
    }
    if (options_.scp_listener) {
      scp_served_ = ::geteuid() == 0 && port_free(SCP_ADDRESS, 22);
    }
    // The port is picked before sshd binds it; another process may take it in between, so a
    // server that exits before it listens is started again on another port.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start();
    if (pid_ < 0) ADD_FAILURE() << "sshd did not start:\n" << log();
  }
  ~SshServer() { end_group(pid_); }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  bool serves_scp_form() const { return scp_served_; }
  std::string user() const { return current_user(); }
  std::string url(const fs::path& repository) const {
    return "ssh://" + user() + "@127.0.0.1:" + std::to_string(port_) + repository.string();
  }
  std::string scp_source(const fs::path& repository) const {
    return user() + "@" + SCP_ADDRESS + ":" + repository.string();
  }
  // known_hosts lines naming this server by address and port.
  std::string known_hosts_line() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + host_key() + "\n"; }
  std::string scp_known_hosts_line() const { return std::string(SCP_ADDRESS) + " " + host_key() + "\n"; }
  std::string host_key() const { return public_key(dir_ / "host_key.pub"); }
  std::string log() const { return read_text(dir_ / "sshd.log"); }

 private:
  void start() {
    port_ = free_port();
    std::string config;
    config += "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n";
    if (scp_served_) config += std::string("ListenAddress ") + SCP_ADDRESS + ":22\n";
    config += "HostKey " + host_key_.string() + "\n";
    config += "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n";
    config += "PidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin yes\nLogLevel VERBOSE\n";
    config += "KbdInteractiveAuthentication no\nX11Forwarding no\nAllowTcpForwarding no\nPrintMotd no\n";
    config += "MaxStartups 100\nMaxAuthTries " + std::to_string(options_.max_auth_tries) + "\n";
    if (options_.password_only) config += "PubkeyAuthentication no\nPasswordAuthentication yes\n";
    else config += "PubkeyAuthentication yes\nPasswordAuthentication no\n";
    write_file(dir_ / "sshd_config", config);
    pid_t pid = spawn_logged({SSHD_PROGRAM, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, dir_ / "sshd.log");
    for (int i = 0; i < 400; ++i) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return;  // exited: the port was taken or the set-up is wrong
      if (accepts("127.0.0.1", port_) && (!scp_served_ || accepts(SCP_ADDRESS, 22))) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    pid_ = pid;
    end_group(pid_);
  }

  fs::path dir_;
  fs::path host_key_;
  SshServerOptions options_;
  bool scp_served_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// An `ssh-agent` on a socket in `dir`, holding the keys added to it.
class SshAgent {
 public:
  explicit SshAgent(const fs::path& dir) : socket_(dir / "agent.sock") {
    fs::create_directories(dir);
    pid_ = spawn_logged({"/usr/bin/ssh-agent", "-D", "-a", socket_.string()}, dir / "agent.log");
    for (int i = 0; i < 1000 && !accepts(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!accepts(socket_)) ADD_FAILURE() << "ssh-agent did not start";
  }
  ~SshAgent() { end_group(pid_); }
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  void add(const fs::path& private_key) const {
    sh("SSH_AUTH_SOCK=" + quote(socket_) + " ssh-add -q " + quote(private_key) + " </dev/null 2>&1");
  }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Sets an environment variable for a scope and puts the former value back after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An askpass program that only records that it ran, forced on every client that honours the
// askpass variables; nothing in a transfer may start it.
class AskpassTrap {
 public:
  explicit AskpassTrap(const fs::path& dir) : script_(dir / "askpass.sh"), marker_(dir / "askpass-ran") {
    write_file(script_, "#!/bin/sh\ntouch " + quote(marker_) + "\necho secret\n");
    fs::permissions(script_, fs::perms::owner_all);
    set_.emplace_back(std::make_unique<ScopedEnv>("SSH_ASKPASS", script_.string()));
    set_.emplace_back(std::make_unique<ScopedEnv>("GIT_ASKPASS", script_.string()));
    set_.emplace_back(std::make_unique<ScopedEnv>("SSH_ASKPASS_REQUIRE", "force"));
    set_.emplace_back(std::make_unique<ScopedEnv>("DISPLAY", ":0"));
  }
  bool ran() const { return fs::exists(marker_); }

 private:
  fs::path script_;
  fs::path marker_;
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

}  // namespace trelm::ssh_test
