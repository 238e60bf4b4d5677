/*
 * Opens a lock file and takes or gives up an flock on it without waiting for another holder. The
 * object owns its descriptor; a move hands it over and leaves -1 behind, which the destructor
 * skips. Calls cut short by a signal are repeated.
 */
#include "platform/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/system.hpp"

namespace trelm::platform {

Result<LockFile> LockFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return std::unexpected(errno_error(errno).context(fmt::format("cannot open {}", path.string())));
  }
  return LockFile(fd, path);
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing the replaced descriptor also drops a lock held through it; the check above keeps a
    // self-move from closing the descriptor that is to be kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> LockFile::try_lock_exclusive() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(errno_error(errno));
  }
}

Status LockFile::unlock() {
  for (;;) {
    if (::flock(fd_, LOCK_UN) == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(errno_error(errno));
  }
}

}  // namespace trelm::platform
