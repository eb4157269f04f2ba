#include "foundation/process.h"

#include <csignal>

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>

#include "foundation/descriptor.h"

namespace parlivox {
namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// The signal is never taken, so it stays pending for everyone who looks.
bool signalled() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

}  // namespace

void prepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Otherwise a worker gives its heap back to the system after every large answer, and faults it in for the next.
  constexpr int kSpareHeapBytes = 1 << 20;
  mallopt(M_TRIM_THRESHOLD, kSpareHeapBytes);
  mallopt(M_MMAP_THRESHOLD, kSpareHeapBytes);

  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Context untilSignalled() {
  return Context().withCancellation(signalled);
}

void awaitSignal() {
  constexpr int kRecheckMilliseconds = 1000;
  const sigset_t signals = stopSignals();
  const Descriptor arrivals(signalfd(-1, &signals, SFD_CLOEXEC));
  pollfd watched{.fd = arrivals.get(), .events = POLLIN};
  while (!signalled()) ::poll(&watched, 1, kRecheckMilliseconds);
}

}  // namespace parlivox
