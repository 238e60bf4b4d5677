// Interrupting another thread's blocking system calls: a thread records itself, and any other
// thread may then make a blocking call it is in (a read, a poll, a connect) return with EINTR.
// The interruption is a real-time signal whose handler does nothing and that restarts no call;
// code on the interrupted thread must retry EINTR wherever an interruption is not meant to end it.
// For libraries that retry EINTR themselves, the sockets the thread waits on can be shut down.
#pragma once

#include <pthread.h>
#include <sys/types.h>

namespace trelm::platform {

class InterruptibleThread {
 public:
  // The calling thread. It must outlive every interrupt() sent to it.
  static InterruptibleThread current();

  // Interrupts the blocking system call the thread is in, if any. A call the thread enters just
  // after this is not interrupted: callers that must end a wait repeat it until the thread
  // reports back.
  void interrupt() const;

  // When the thread is blocked on sockets (reading, receiving, writing or sending on one, or
  // polling some), shuts those sockets down in both directions, so that code which retries
  // interrupted calls still sees its connection end. Pipes, files and other descriptors are left
  // alone. Returns how many sockets were shut down. Only for a thread whose every connection may
  // be ended (a transfer past its deadline).
  int shut_down_waited_sockets() const;

 private:
  InterruptibleThread(pthread_t thread, pid_t tid) : thread_(thread), tid_(tid) {}
  pthread_t thread_;
  pid_t tid_;
};

}  // namespace trelm::platform
