// Test support for the closes a start-up leaves to a thread: what this process's descriptors
// refer to (read from /proc/self/fd), and a latch that holds those closes back until released.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace trelm::test_support {

struct OpenDescriptor {
  std::string target;  // what the link names; a removed file's ends in " (deleted)"
  dev_t device = 0;
  ino_t inode = 0;
};

inline std::vector<OpenDescriptor> open_descriptors() {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    OpenDescriptor d;
    std::error_code link_ec;
    d.target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) {
      d.device = st.st_dev;
      d.inode = st.st_ino;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The targets of this process's descriptors that name `path` itself or it removed.
inline std::vector<std::string> descriptors_of(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string name = path.string();
  for (const OpenDescriptor& d : open_descriptors()) {
    if (d.target == name || d.target == name + " (deleted)") out.push_back(d.target);
  }
  return out;
}

// How many of this process's descriptors refer to the file at `path` (by device and inode).
inline int descriptors_of_inode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  int count = 0;
  for (const OpenDescriptor& d : open_descriptors()) count += d.device == st.st_dev && d.inode == st.st_ino;
  return count;
}

// Holds every waiter back until released (or for 10 s at most, so that a fault cannot hang a
// test).
class CloseHold {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }
  std::function<void()> waiter() {
    return [this] { wait(); };
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

}  // namespace trelm::test_support
