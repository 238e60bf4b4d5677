/*
 * Opens a file while checking that its path still names it, and closes descriptors on a second
 * thread. The queue and its flags are shared under mutex_: close_later fills the queue, start
 * launches run, and join has run empty it before the thread ends. Closes are made with the mutex
 * released, so handing over a descriptor does not wait for a slow one.
 */
#include "platform/background_close.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace trelm::platform {
namespace {

// Inode numbers are unique only within one file system, hence the device.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

UniqueFd open_named_file(const std::filesystem::path& path, const std::function<void()>& between) {
  // Looked at first so that nothing but a regular file is ever opened (opening a device or a
  // pipe can have effects of its own).
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return {};
  int fd;
  do {
    // The name may have changed since the lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a
    // pipe from blocking the open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  UniqueFd opened(fd);
  if (between) between();
  struct stat held {};
  struct stat still {};
  if (::fstat(opened.get(), &held) != 0 || !S_ISREG(held.st_mode) || !same_file(held, named)) return {};
  if (::lstat(path.c_str(), &still) != 0 || !same_file(held, still)) return {};
  return opened;
}

BackgroundCloser::BackgroundCloser(std::function<void()> before_close) : before_close_(std::move(before_close)) {}

BackgroundCloser::~BackgroundCloser() { join(); }

void BackgroundCloser::close_later(UniqueFd fd) {
  if (!fd) return;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(fd));
    if (!started_) return;
  }
  wake_.notify_one();
}

void BackgroundCloser::start() {
  std::unique_lock lock(mutex_);
  if (started_) return;
  started_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: closed on the spot, as if there were no closer.
    std::vector<UniqueFd> closing = std::exchange(pending_, {});
    started_ = false;
    lock.unlock();
    closing.clear();
  }
}

void BackgroundCloser::join() {
  {
    std::lock_guard lock(mutex_);
    if (!started_ && pending_.empty()) return;
  }
  // Descriptors queued without a start still need closing; if no thread can be had, start closes
  // them itself and nothing is left to join.
  start();
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  std::lock_guard lock(mutex_);
  started_ = false;
  stopping_ = false;
}

void BackgroundCloser::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // An empty queue after the wait means stopping_ is set, so the thread leaves only once
    // everything is closed.
    if (pending_.empty()) return;
    std::vector<UniqueFd> closing = std::exchange(pending_, {});
    lock.unlock();
    for (UniqueFd& fd : closing) {
      if (before_close_) before_close_();
      fd.reset();
    }
    lock.lock();
  }
}

}  // namespace trelm::platform
