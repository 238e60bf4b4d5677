// Test-only program for the process runner: started under the subreaper's internal name it is
// the job's subreaper, as the real program is; otherwise it plays a child with a few behaviours.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

extern char** environ;

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::_Exit(3);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes `total` bytes of a repeating pattern to `fd`.
void stream(int fd, unsigned long long total) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  while (total > 0) {
    size_t n = static_cast<size_t>(std::min<unsigned long long>(total, block.size()));
    write_all(fd, block.data(), n);
    total -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rc = trelm::platform::run_subreaper_if_requested(argc, argv);
  if (rc >= 0) return rc;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") {
    // The open descriptors, the one reading the listing left out.
    int dir_fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    DIR* dir = ::fdopendir(dir_fd);
    std::vector<int> fds;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != dir_fd) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += std::to_string(fd) + " ";
    // Read the input to its end, so that a run given input never races this exit into a
    // broken pipe.
    char buffer[4096];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    write_all(1, out.data(), out.size());
    return 0;
  }
  if (mode == "out" && argc == 4) {  // out <stdout bytes> <stderr bytes>
    stream(1, std::strtoull(argv[2], nullptr, 10));
    stream(2, std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  if (mode == "env" && argc == 3) {  // every entry of that exact name
    std::string prefix = std::string(argv[2]) + "=";
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) {
        write_all(1, *e, std::strlen(*e));
        write_all(1, "\n", 1);
      }
    }
    return 0;
  }
  if (mode == "signals") {  // the blocked and ignored signal sets as the kernel shows them
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status && std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0)
        write_all(1, line, std::strlen(line));
    }
    if (status) std::fclose(status);
    return 0;
  }
  if (mode == "cat") {  // copies standard input to standard output
    char buf[65536];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) write_all(1, buf, static_cast<size_t>(n));
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
