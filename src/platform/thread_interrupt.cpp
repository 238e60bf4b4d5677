#include "platform/thread_interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace trelm::platform {

namespace {

int interrupt_signal() { return SIGRTMIN + 4; }

void ignore_signal(int) {}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
    ::sigaction(interrupt_signal(), &action, nullptr);
  });
}

// The system call a thread is blocked in: its number and first two arguments, as the kernel
// shows them; nothing when it runs or is not in a call.
struct BlockedCall {
  long number = -1;
  std::uint64_t arg0 = 0;
  std::uint64_t arg1 = 0;
  bool operator==(const BlockedCall&) const = default;
};

std::optional<BlockedCall> blocked_call(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  BlockedCall call;
  if (std::sscanf(text, "%ld %" SCNx64 " %" SCNx64, &call.number, &call.arg0, &call.arg1) != 3 || call.number < 0)
    return std::nullopt;
  return call;
}

bool is_stream_socket(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// The descriptors the call waits on: its first argument for a read or write, the array of a poll
// (read from this process's memory without trusting the address).
std::vector<int> waited_descriptors(const BlockedCall& call) {
  switch (call.number) {
    case SYS_read:
    case SYS_write:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_sendto:
    case SYS_sendmsg:
      return {static_cast<int>(call.arg0)};
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll: {
      std::array<pollfd, 16> fds{};
      std::size_t count = std::min<std::uint64_t>(call.arg1, fds.size());
      iovec local{fds.data(), count * sizeof(pollfd)};
      iovec remote{reinterpret_cast<void*>(call.arg0), count * sizeof(pollfd)};
      ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
      if (got != static_cast<ssize_t>(count * sizeof(pollfd))) return {};
      std::vector<int> out;
      for (std::size_t i = 0; i < count; ++i)
        if (fds[i].fd >= 0) out.push_back(fds[i].fd);
      return out;
    }
    default:
      return {};
  }
}

}  // namespace

InterruptibleThread InterruptibleThread::current() {
  // Installed before any interrupt can be sent: the signal's default action ends the process.
  install_handler();
  return InterruptibleThread(::pthread_self(), static_cast<pid_t>(::syscall(SYS_gettid)));
}

void InterruptibleThread::interrupt() const { ::pthread_kill(thread_, interrupt_signal()); }

int InterruptibleThread::shut_down_waited_sockets() const {
  std::optional<BlockedCall> call = blocked_call(tid_);
  if (!call) return 0;
  std::vector<int> fds = waited_descriptors(*call);
  // The thread may have moved on while its arguments were read: act only if it still waits in
  // the same call.
  if (blocked_call(tid_) != call) return 0;
  int shut = 0;
  for (int fd : fds) {
    if (is_stream_socket(fd) && ::shutdown(fd, SHUT_RDWR) == 0) ++shut;
  }
  return shut;
}

}  // namespace trelm::platform
