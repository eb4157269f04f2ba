// A counting semaphore that serves its waiters in order and honours their contexts.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "foundation/context.h"

namespace parlivox {

class Semaphore {
  struct Release {
    void operator()(Semaphore* semaphore) const { semaphore->release(); }
  };

 public:
  // Held until it is destroyed or reset.
  using Permit = std::unique_ptr<Semaphore, Release>;

  explicit Semaphore(size_t permits) : available_(permits) {}

  Result<Permit> acquire(const Context& context);

  // Empty when no permit is free.
  Permit tryAcquire();

 private:
  struct Waiter {
    std::condition_variable wake;
    bool served = false;
  };

  void release();

  std::mutex mutex_;
  size_t available_;  // zero whenever somebody waits
  std::deque<Waiter*> waiters_;
};

}  // namespace parlivox
