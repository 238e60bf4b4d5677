// Removing a large file without waiting for its blocks to be given back. Removing the last name
// of a file that no descriptor holds frees its blocks inside the removal; when a descriptor still
// holds the file, the removal only drops the name, and the freeing happens at the descriptor's
// last close, on the closing thread. For a large file whose data was written (above all on a file
// system that discards freed blocks) that freeing takes about a second per gigabyte and no work
// of the process: so the file is opened before its name is removed, and the descriptor is handed
// to a thread that closes it.
//
// A process killed before that close leaves nothing by name: the name was removed before the
// descriptor was handed over, and the system frees an unnamed file when the process's last
// descriptor of it goes with the process.
//
// On Windows the same would be a handle opened with delete-on-close sharing, the name then marked
// for deletion, and the handle closed on a thread of its own; it is not built here.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace trelm::platform {

// Opens the regular file `path` names for reading (not following a link in the last name,
// close-on-exec, never waiting on a special file) and keeps the descriptor only when, after the
// open, `path` still names that very file (the same device and inode as a stat of the name that
// does not follow links). Anything else (nothing of that name, a link, no regular file, a file
// replaced meanwhile, any failure) gives an empty descriptor, so no other file is ever kept
// open. `between` runs after the open and before the check (tests replace the file there).
UniqueFd open_named_file(const std::filesystem::path& path, const std::function<void()>& between = {});

// Closes descriptors on a thread of its own, once the owner has called `start`. Giving a large
// file's blocks back makes the file system's journal wait for it, so any durable write made
// meanwhile (a commit, a flushed small file) waits too: the owner starts the closes only when the
// writes it must not delay are done. It joins the closer (its destructor does) before the
// process ends normally; joining closes whatever was not started yet and waits only for the
// closes still to come. Its calls are made by one thread at a time (the owner's); the closing
// thread is the only other one that touches it.
class BackgroundCloser {
 public:
  // `before_close` runs on the closing thread before each close (tests hold closes back with it).
  explicit BackgroundCloser(std::function<void()> before_close = {});
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;
  ~BackgroundCloser();

  // Hands `fd` over to be closed (an empty one is ignored); after `start`, at once. A close's
  // outcome is not reported: a read-only descriptor has nothing left to lose.
  void close_later(UniqueFd fd);
  // Starts the closes, on the thread; when no thread can be started, they are made here and now.
  void start();
  // Returns once every descriptor handed over is closed (started or not); the thread ends, and
  // later descriptors wait for another `start`.
  void join();

 private:
  void run();

  std::function<void()> before_close_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<UniqueFd> pending_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace trelm::platform
