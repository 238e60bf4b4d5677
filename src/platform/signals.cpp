#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/system.hpp"

namespace trelm::platform {
namespace {

sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a lost session hangs up: that, too, asks for an orderly stop rather
  // than the default of ending the process on the spot with connection.json left behind.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Status block_shutdown_signals() {
  sigset_t set = shutdown_set();
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) return std::unexpected(errno_error(rc).context("cannot block interrupt signals"));
  return {};
}

Status ShutdownSignalWatcher::start(std::function<void()> on_signal) {
  if (thread_.joinable()) return fail("the signal watcher runs already");
  stopping_.store(false);
  try {
    thread_ = std::thread([this, on_signal = std::move(on_signal)] {
      ::pthread_setname_np(::pthread_self(), "trelm-signals");
      const sigset_t set = shutdown_set();
      // A short wait lets stop() end the thread without sending it a signal of its own.
      const timespec turn{0, 200 * 1000 * 1000};
      while (!stopping_.load()) {
        int sig = ::sigtimedwait(&set, nullptr, &turn);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
          on_signal();
        } else if (sig < 0 && errno != EAGAIN && errno != EINTR) {
          // Waiting cannot fail with the arguments above; should it, a stop is the safe answer.
          std::fprintf(stderr, "signal wait failed; stopping\n");
          on_signal();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    return fail("cannot start the signal thread: {}", e.what());
  }
  return {};
}

void ShutdownSignalWatcher::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace trelm::platform
