#include "platform/thread_interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

// A thread blocked reading an empty pipe comes back with EINTR once interrupted (repeatedly, as
// the interrupt may land before the read starts); the process goes on.
TEST(ThreadInterrupt, BlockedReadReturnsEintr) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::optional<InterruptibleThread> target;
  std::atomic<bool> ready{false};
  std::atomic<bool> done{false};
  int read_errno = 0;
  ssize_t got = 0;
  std::thread reader([&] {
    target = InterruptibleThread::current();
    ready = true;
    char c;
    got = ::read(fds[0], &c, 1);
    read_errno = errno;
    done = true;
  });
  while (!ready) std::this_thread::yield();
  for (int i = 0; i < 2000 && !done; ++i) {
    target->interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!done) {
    // Unblock the reader so the test ends, then fail.
    (void)!::write(fds[1], "x", 1);
    reader.join();
    FAIL() << "the read was never interrupted";
  }
  reader.join();
  EXPECT_EQ(got, -1);
  EXPECT_EQ(read_errno, EINTR);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A thread that retries interrupted waits: only shutting its socket down ends the wait; a pipe
// it waits on is never touched.
TEST(ThreadInterrupt, ShutsDownWaitedSocketsOnly) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  for (bool on_socket : {false, true}) {
    int waited = on_socket ? sockets[0] : pipe_fds[0];
    std::optional<InterruptibleThread> target;
    std::atomic<bool> ready{false};
    std::atomic<bool> done{false};
    short revents = 0;
    std::thread waiter([&] {
      target = InterruptibleThread::current();
      ready = true;
      pollfd p{waited, POLLIN, 0};
      int rc;
      while ((rc = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
      }
      revents = p.revents;
      done = true;
    });
    while (!ready) std::this_thread::yield();
    int shut = 0;
    for (int i = 0; i < (on_socket ? 400 : 60) && !done; ++i) {
      target->interrupt();
      shut += target->shut_down_waited_sockets();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (on_socket) {
      waiter.join();
      EXPECT_TRUE(done);
      EXPECT_GE(shut, 1);
      EXPECT_NE(revents & (POLLHUP | POLLIN), 0);
      char c;
      EXPECT_EQ(::read(sockets[0], &c, 1), 0);  // the connection is over
    } else {
      EXPECT_FALSE(done);
      EXPECT_EQ(shut, 0);
      ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);  // the pipe still works and ends the wait
      waiter.join();
      EXPECT_TRUE(revents & POLLIN);
    }
  }
  for (int fd : {sockets[0], sockets[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace trelm::platform
