// Process signals: SIGPIPE is ignored (a peer that hangs up shows as a failed write, never as a
// killed process), and SIGINT, SIGTERM and SIGHUP are taken by one waiting thread that asks for
// an orderly stop instead of ending the process on the spot.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "util/error.hpp"

namespace trelm::platform {

// Ignores SIGPIPE in the whole process. Safe to call any number of times.
void ignore_sigpipe();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads it starts afterwards inherit the mask,
// so the signals stay pending until a ShutdownSignalWatcher takes them.
Status block_shutdown_signals();

// A thread that waits for SIGINT, SIGTERM and SIGHUP (blocked beforehand with block_shutdown_signals)
// and calls `on_signal` for each one. Stopping it joins the thread.
class ShutdownSignalWatcher {
 public:
  ShutdownSignalWatcher() = default;
  ShutdownSignalWatcher(const ShutdownSignalWatcher&) = delete;
  ShutdownSignalWatcher& operator=(const ShutdownSignalWatcher&) = delete;
  ~ShutdownSignalWatcher() { stop(); }

  Status start(std::function<void()> on_signal);
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace trelm::platform
