// Fixtures of the transfer tests: an engine over a fresh database with the real Git services,
// a `git daemon`, a loopback HTTP server in front of `git http-backend` with Basic
// authentication, and a listener that accepts connections and never answers. Every server
// listens on 127.0.0.1 only, on a port the system picked.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/git_services.hpp"
#include "git/git_store.hpp"
#include "git_fixture.hpp"
#include "platform/process_runner.hpp"
#include "util/base64.hpp"

namespace trelm::transfer_test {

namespace fs = std::filesystem;
using namespace git_test;

// Stands in for the parts of GitServices these tests don't exercise: reclaiming and sweeping
// report success without touching anything, and dispatch fails for whatever operation it is given.
// cleanup_pending_transfers is not overridden, so a call through engine->services still runs the
// inherited code.
class TestGitServices : public GitServices {
 public:
  Status reclaim_legacy_builds(Engine&) override { return {}; }
  Status sweep_leases(Engine&) override { return {}; }
  Result<nlohmann::json> dispatch(Engine&, std::string_view operation, const nlohmann::json&) override {
    return fail("unknown operation: {}", operation);
  }
};

// The process runner's test helper doubles as the job's subreaper in these tests.
inline void use_test_subreaper() {
  // The helper is found relative to the running test binary, two levels up and then into
  // platform/: a binary at build/tests/git/t gives
  // build/tests/platform/trelm_process_runner_helper. Moving either binary to another directory
  // depth breaks this.
  fs::path helper = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "platform" /
                    "trelm_process_runner_helper";
  platform::set_subreaper_program(helper.string());
}

// The object ids the database holds for repository `id`.
inline std::set<std::string> stored_object_ids(Engine& engine, const std::string& id) {
  std::set<std::string> out;
  auto listed = list_repository_objects(*engine.database, id);
  // A failed listing is recorded as a test failure and yields an empty set, so the caller goes on
  // without dereferencing an error.
  EXPECT_TRUE(listed);
  if (listed)
    for (const git_oid& oid : *listed) out.insert(oid_hex(oid));
  return out;
}

// The object ids of the repository at `repo`, as git lists them.
inline std::set<std::string> git_object_ids(const fs::path& repo) {
  std::set<std::string> out;
  // --batch-all-objects names unreachable objects too, so a comparison with stored_object_ids
  // covers everything in the object store and not just what refs lead to.
  std::string listed = sh(git(repo) + "cat-file --batch-all-objects --batch-check='%(objectname)'");
  // Needs a newline after every id, the last one included, because pos moves on to eol + 1.
  for (size_t pos = 0; pos < listed.size();) {
    size_t eol = listed.find('\n', pos);
    out.insert(listed.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

// Gives each test an engine with its own home directory and database, and points HOME at an empty
// directory so that the developer's git configuration and credentials play no part. Tests reach
// the database and transfers/ through engine, and compare state with the two counting helpers.
struct EngineFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
  fs::path test_home;  // HOME of this process during the test (credential stores)
  std::string saved_home;

  void SetUp() override {
    ensure_libgit2();
    use_test_subreaper();
    fs::create_directories(dir.path() / "home");
    // canonical needs an existing directory, hence the create before it. It resolves links in the
    // temporary path, which matters because begin_transfer refuses a path that contains a symlink.
    engine->home = fs::canonical(dir.path() / "home");
    engine->config.task_timeout_seconds = 60;
    engine->database = make_database(engine->home / "workspaces.kelb");
    ASSERT_TRUE(engine->database);
    ASSERT_TRUE(create_git_tables(*engine->database));
    {
      // The records table is opened and committed once here, so that it exists before a test first
      // lists or loads records.
      auto txn = engine->database->begin_write();
      { ASSERT_TRUE(txn->open_table(RECORDS_TABLE)); }
      ASSERT_TRUE(txn->commit());
    }
    engine->services = std::make_shared<TestGitServices>();
    test_home = dir.path() / "userhome";
    fs::create_directories(test_home);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. An
    // unset HOME leaves saved_home empty, and TearDown then unsets the variable again.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", test_home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The test's own git configuration: no user identity needed, the store helper only when set.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, test_home.c_str());
  }
  void TearDown() override {
    if (saved_home.empty()) ::unsetenv("HOME");
    else ::setenv("HOME", saved_home.c_str(), 1);
  }

  // The full keys of the pending transfer records, with the "transfer/" prefix kept, so tests
  // compare against "transfer/" + id.
  std::vector<std::string> transfer_records() {
    std::vector<std::string> keys;
    auto listed = list_records(*engine->database, "transfer/");
    EXPECT_TRUE(listed);
    if (listed)
      for (auto& [k, v] : *listed) keys.push_back(k);
    return keys;
  }
  // Counts the direct entries of transfers/. If the directory doesn't exist yet, the iterator
  // reports through ec and the count stays 0 instead of throwing.
  std::size_t transfers_entries() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(engine->home / "transfers", ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

// A listening socket on 127.0.0.1 with a port the system chose.
inline int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. The number is known only after bind, which is why getsockname
  // reads it back below.
  addr.sin_port = 0;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// For a server that must be told a port number and can't be handed an open socket. The socket is
// closed before returning so that the server can bind the port itself.
inline int free_port() {
  int port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

// `git daemon` exporting every repository below `base`.
class GitDaemon {
 public:
  // Forks the daemon into a process group of its own and returns once a connection succeeds. If
  // exec fails the child leaves with 127, nothing ever listens, and the wait below runs out after
  // 200 tries of 25 ms, about 5 seconds.
  explicit GitDaemon(const fs::path& base) {
    port_ = free_port();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string port = "--port=" + std::to_string(port_);
      std::string base_path = "--base-path=" + base.string();
      ::execlp("git", "git", "daemon", "--listen=127.0.0.1", port.c_str(), base_path.c_str(), "--export-all",
               "--reuseaddr", "--informative-errors", base.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections (bounded wait).
    for (int i = 0; i < 200; ++i) {
      // Each try uses a new socket, because one whose connect failed can't be relied on for
      // another attempt.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A non-fatal failure, since the fatal ASSERT macros return from the function and can't be
    // used in a constructor. The object is still complete, so its destructor ends the child.
    ADD_FAILURE() << "git daemon did not start";
  }
  // The negative pid signals the whole group, reaching processes that git started for the daemon.
  // The second kill covers a child that has not yet run setpgid. waitpid then reaps the child so
  // that no zombie stays behind.
  ~GitDaemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  std::string url(const std::string& name) const { return "git://127.0.0.1:" + std::to_string(port_) + "/" + name; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// Accepts connections and never answers; they are closed when the listener goes.
class SilentListener {
 public:
  // The thread starts last, after fd_ is set and all members are built, since it uses them
  // straight away.
  SilentListener() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      // Poll wakes at least every 50 ms, so a set stop_ is noticed soon. The round limit ends the
      // thread even if stop_ is never set.
      for (int rounds = 0; !stop_ && rounds < 100000; ++rounds) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          // Kept open on purpose: closing it would show the client an end of stream, and it would
          // no longer be left waiting for an answer.
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  // Joining comes before the closes because the thread appends to held_ and polls fd_. After the
  // join this thread alone uses them, so held_ needs no lock.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback HTTP/1.1 server that runs `git http-backend` as a CGI program for repositories
// below `root`, demanding Basic authentication with `user`:`password`. One request per
// connection ("Connection: close").
class HttpGitServer {
 public:
  // The credentials are encoded once into the form a Basic Authorization header carries, so handle
  // only compares strings.
  HttpGitServer(fs::path root, std::string user, std::string password)
      : root_(std::move(root)), expected_(base64_encode(user + ":" + password)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is checked between requests only, so the join waits for a request being handled. The
  // listening socket is closed after that, when the thread no longer polls it.
  ~HttpGitServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Requests answered with 401 so far, including a client's first try without credentials. The
  // counter is atomic because the test reads it while the server thread runs.
  int unauthorized() const { return unauthorized_; }
  int port() const { return port_; }

 private:
  // Appends to buf until it contains marker, and returns false at end of stream or on an error. A
  // read can bring in bytes past the marker; they stay in buf, and handle takes them as the start
  // of the body.
  static bool read_until(int fd, std::string& buf, std::string_view marker) {
    char tmp[65536];
    for (int i = 0; i < 100000 && buf.find(marker) == std::string::npos; ++i) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return buf.find(marker) != std::string::npos;
  }
  // `size` is the total wanted in buf, counting what it already holds, and not the number of bytes
  // to add. buf may end up longer.
  static bool read_exact(int fd, std::string& buf, size_t size) {
    char tmp[65536];
    while (buf.size() < size) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
  // One write may take only part of the data, so the rest is retried. An error ends the attempt
  // silently, and the client then sees a short answer.
  static void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Connections are served one after another on this thread; while one is handled, others wait in
  // the listen backlog.
  void serve() {
    for (int rounds = 0; !stop_ && rounds < 1000000; ++rounds) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // Reads one request, checks its credentials, runs the backend and turns the CGI answer into an
  // HTTP response. A connection that ends before the blank line gets no answer.
  void handle(int c) {
    std::string buf;
    if (!read_until(c, buf, "\r\n\r\n")) return;
    size_t head_end = buf.find("\r\n\r\n");
    std::string head = buf.substr(0, head_end);
    std::string body = buf.substr(head_end + 4);
    std::string method = head.substr(0, head.find(' '));
    // For "GET /r/info/refs?service=x HTTP/1.1" t0 is 4, and the target runs from there up to the
    // next space.
    size_t t0 = head.find(' ') + 1;
    std::string target = head.substr(t0, head.find(' ', t0) - t0);
    std::map<std::string, std::string> headers;
    // pos stands on the line break before each header, starting with the one that ends the request
    // line. The last header has no break after it, as head was cut at the blank line, so next
    // becomes npos and ends the loop.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive, so the lookups below use lower case. The cast to
        // unsigned char is needed because tolower is undefined for negative values.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    if (headers.contains("content-length")) {
      read_exact(c, body, std::stoul(headers["content-length"]));
    } else if (headers["transfer-encoding"] == "chunked") {
      std::string raw = body, decoded;
      size_t pos = 0;
      for (int i = 0; i < 1000000; ++i) {
        if (raw.find("\r\n", pos) == std::string::npos && !read_until(c, raw, "\r\n")) return;
        size_t eol = raw.find("\r\n", pos);
        while (eol == std::string::npos) {
          if (!read_until(c, raw, "\r\n")) return;
          eol = raw.find("\r\n", pos);
        }
        // Chunk sizes are hexadecimal. With "4\r\nWiki\r\n0\r\n\r\n" the first eol is 1 and the
        // size 4, so 1 + 2 + 4 + 2 = 9 bytes are needed, "Wiki" is appended and pos becomes 9.
        // There size 0 ends the body.
        size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        if (!read_exact(c, raw, eol + 2 + size + 2)) return;
        decoded.append(raw, eol + 2, size);
        pos = eol + 2 + size + 2;
        if (size == 0) break;
      }
      body = decoded;
    }
    // A missing header reads as an empty string and so fails too. The check follows the reading of
    // the body, because closing a connection with unread data can reset it and lose the 401.
    if (headers["authorization"] != "Basic " + expected_) {
      ++unauthorized_;
      write_all(c, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n");
      return;
    }
    size_t q = target.find('?');
    std::string path_info = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    std::string response = run_backend(method, path_info, query, headers["content-type"], body);
    size_t split = response.find("\r\n\r\n");
    size_t sep = 4;
    // CGI output may end its header lines with a bare newline, so "\n\n" is tried second. With
    // neither separator the whole output counts as header and the body is empty.
    if (split == std::string::npos) {
      split = response.find("\n\n");
      sep = 2;
    }
    std::string cgi_head = response.substr(0, split);
    std::string cgi_body = split == std::string::npos ? "" : response.substr(split + sep);
    std::string status = "200 OK";
    std::string out_headers;
    size_t pos = 0;
    while (pos < cgi_head.size()) {
      size_t eol = cgi_head.find('\n', pos);
      std::string line = cgi_head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = eol == std::string::npos ? cgi_head.size() : eol + 1;
      // CGI gives the status as a header, while HTTP needs it in the first line: "Status: 404 Not
      // Found" becomes "404 Not Found" after its 8 leading characters. Without that header the
      // answer is 200 OK.
      if (line.rfind("Status:", 0) == 0) status = line.substr(8);
      else if (!line.empty()) out_headers += line + "\r\n";
    }
    write_all(c, "HTTP/1.1 " + status + "\r\n" + out_headers + "Content-Length: " + std::to_string(cgi_body.size()) +
                     "\r\nConnection: close\r\n\r\n");
    write_all(c, cgi_body);
  }

  // Passes the body and the output through files, so the shell command needs no pipes and neither
  // side can block on a full one. Returns the raw CGI output, header and body together.
  std::string run_backend(const std::string& method, const std::string& path_info, const std::string& query,
                          const std::string& content_type, const std::string& body) {
    TempDir scratch;
    fs::path in = scratch.path() / "in", out = scratch.path() / "out";
    write_file(in, body);
    // env -i keeps the test's own environment away from the backend. CONTENT_LENGTH is the size
    // after chunk decoding, matching the bytes in the input file.
    std::string command = "env -i PATH=/usr/bin:/bin GIT_PROJECT_ROOT=" + quote(root_) +
                          " GIT_HTTP_EXPORT_ALL=1 REMOTE_USER=user REQUEST_METHOD=" + method +
                          " PATH_INFO=" + quote(path_info) + " QUERY_STRING=" + quote(query) +
                          " CONTENT_TYPE=" + quote(content_type) + " CONTENT_LENGTH=" + std::to_string(body.size()) +
                          " git http-backend <" + quote(in) + " >" + quote(out) + " 2>/dev/null";
    // A failed command is reported in CGI form, so handle turns it into an HTTP 500 like any other
    // status.
    if (std::system(command.c_str()) != 0) return "Status: 500 Internal Server Error\r\n\r\n";
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path root_;
  std::string expected_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> unauthorized_{0};
  std::thread thread_;
};

// Refs of a `git clone --no-checkout` of `url` (the oracle), symbolic refs left out, plus HEAD.
inline std::map<std::string, std::string> oracle_clone_refs(const std::string& url, const fs::path& scratch) {
  fs::path target = scratch / "oracle";
  sh("env -u GIT_DIR GIT_CONFIG_NOSYSTEM=1 git clone -q --no-checkout " + quote(url) + " " + quote(target) + " 2>&1");
  std::map<std::string, std::string> refs;
  std::string listed = sh(git(target) + "for-each-ref --format='%(objectname) %(refname) %(symref)'");
  size_t pos = 0;
  while (pos < listed.size()) {
    size_t eol = listed.find('\n', pos);
    std::string line = listed.substr(pos, eol - pos);
    pos = eol + 1;
    // An id has 40 hex digits and a space follows, so the name starts at 41. An ordinary ref still
    // ends in a space because %(symref) is empty; a symbolic one such as refs/remotes/origin/HEAD
    // has its target there and is skipped.
    std::string oid = line.substr(0, 40);
    std::string rest = line.substr(41);
    size_t space = rest.find(' ');
    std::string name = rest.substr(0, space);
    std::string symref = space == std::string::npos ? "" : rest.substr(space + 1);
    if (symref.empty()) refs[name] = oid;
  }
  std::string head = sh(git(target) + "rev-parse HEAD");
  // Cuts off the newline that rev-parse prints.
  refs["HEAD"] = head.substr(0, 40);
  return refs;
}

}  // namespace trelm::transfer_test
