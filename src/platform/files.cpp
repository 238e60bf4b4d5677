/*
 * Wraps POSIX file calls so that their failures come back as values carrying the system's message.
 * The longest path is write_file_atomic: it fills and syncs a temporary file beside the target,
 * moves it into place, then syncs the directory. That order matters, because a reader of the
 * target name then meets either the earlier state or the complete new content. Reads, writes and
 * syncs interrupted by a signal are tried again.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace trelm::platform {
namespace {

// Owns a file descriptor and closes it once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then it might belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the outcome (a close may be where a write error surfaces).
  int close_checked() {
    int rc = ::close(fd_);
    // Cleared even after a failed close: Linux has released the number by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

FileInfo to_info(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::symlink;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Keeps the permission, set-id and sticky bits and drops the file type, which info.type carries.
  info.mode = st.st_mode & 07777;
  return info;
}

Result<std::optional<FileInfo>> stat_common(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return std::optional<FileInfo>(to_info(st));
  // Only a missing name gives an empty result; "file.txt/x" below a regular file is an error. A
  // link to nothing counts as missing when followed, but is reported by link_info.
  if (errno == ENOENT) return std::optional<FileInfo>();
  return std::unexpected(os_error(errno));
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // A write may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::string temp_name_for(const std::filesystem::path& path) {
  std::uint64_t nonce = 0;
  // GRND_NONBLOCK fails instead of waiting when no random bytes are ready; process id and a stack
  // address then serve. The number only makes a clash unlikely, and O_EXCL turns one into an
  // error.
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    nonce = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
            reinterpret_cast<std::uintptr_t>(&nonce);
  }
  return fmt::format(".{}.tmp-{}-{:016x}", path.filename().string(), ::getpid(), nonce);
}

}  // namespace

Error os_error(int errnum) { return Error(std::system_category().message(errnum)); }

Result<std::optional<FileInfo>> file_info(const std::filesystem::path& path) {
  return stat_common(path, true);
}

Result<std::optional<FileInfo>> link_info(const std::filesystem::path& path) {
  return stat_common(path, false);
}

Status create_directories(const std::filesystem::path& path, unsigned mode) {
  if (path.empty()) return std::unexpected(os_error(ENOENT));
  // Walk down from the root, creating what is missing; an existing entry must be a directory.
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // The root and the empty piece after a trailing slash name nothing to create.
    if (part == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st {};
      // Trying mkdir first leaves no gap for another process to create the directory in between.
      // stat follows links, so a link to a directory is accepted.
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(os_error(ENOTDIR));
    }
    return std::unexpected(os_error(err));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Status sync_directory(const std::filesystem::path& path) {
  // The parent of a bare file name is empty and means the current directory.
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (fsync_retry(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<bool> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               WriteMode mode, unsigned file_mode) {
  std::filesystem::path dir = path.parent_path();
  // Placed in the target's directory because a rename cannot cross file systems.
  std::filesystem::path temp = dir / temp_name_for(path);

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(file_mode)));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // From here on the temporary file is removed on every path that does not move it into place.
  struct TempGuard {
    const std::filesystem::path& temp;
    bool armed = true;
    ~TempGuard() {
      if (armed) ::unlink(temp.c_str());
    }
  } guard{temp};

  TRELM_TRY_VOID(write_all(fd.get(), data));
  // The content must reach the disk before the new name does, or a crash could leave the name on
  // an incomplete file.
  if (fsync_retry(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (fd.close_checked() != 0) return std::unexpected(os_error(errno));

  if (mode == WriteMode::replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno));
    // The temporary name is gone after the rename, so there is nothing left to unlink.
    guard.armed = false;
  } else {
    // Renaming without replacement is atomic and leaves no second name behind; where the file
    // system lacks it, a hard link gives the same no-overwrite guarantee.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      guard.armed = false;
    } else if (errno == EEXIST) {
      // An existing target is an answer, not an error: false is returned, the target stays
      // untouched and the guard removes the temporary file.
      return false;
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      // After a successful link the file has two names. The guard stays armed on purpose, so its
      // unlink takes away the temporary one.
      if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return std::unexpected(os_error(errno));
      }
    } else {
      return std::unexpected(os_error(errno));
    }
  }
  // The new name is an entry of the directory and needs a sync of its own. If this fails, an error
  // is returned although the file is already in place.
  TRELM_TRY_VOID(sync_directory(dir));
  return true;
}

}  // namespace trelm::platform
