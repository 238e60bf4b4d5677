// An exclusive lock over a whole file, held through one open descriptor of it. The descriptor
// is close-on-exec, so a launched program never inherits the lock and cannot outlive its owner
// while holding it. Two descriptors of one file conflict even inside one process; closing the
// descriptor releases the lock.
#pragma once

#include <filesystem>

#include "util/error.hpp"

namespace trelm::platform {

class LockFile {
 public:
  // Opens `path` for reading and writing, creating it (mode 0600) when missing; never truncates.
  static Result<LockFile> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Tries the exclusive lock without waiting: true when this descriptor now holds it, false when
  // another descriptor holds it, an error for any other failure.
  Result<bool> try_lock_exclusive();

  // Releases the lock, keeping the file open.
  Status unlock();

  const std::filesystem::path& path() const { return path_; }

 private:
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace trelm::platform
