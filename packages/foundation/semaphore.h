// A counting semaphore that serves its waiters in order and honours their contexts, and the queue of waiters it is
// made of.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/context.h"

namespace parlivox {

// Callers who wait, under their owner's lock, to be handed a `T` in the order they came, each for as long as its own
// context lasts.
template <class T>
class WaitQueue {
 public:
  bool empty() const { return waiting_.empty(); }

  // Releases `lock` while it waits, and holds it again when it returns.
  Result<T> wait(std::unique_lock<std::mutex>& lock, const Context& context) {
    Waiter waiter;
    waiting_.push_back(&waiter);
    while (!waiter.wake.wait_for(lock, context.slice(), [&] { return waiter.handed.has_value(); })) {
      if (auto alive = context.check(); !alive) {
        std::erase(waiting_, &waiter);
        return Failure(std::move(alive).error());
      }
    }
    return std::move(*waiter.handed);
  }

  // To the first who waits, under the lock that it waits with; somebody must be waiting.
  void serve(T value) {
    Waiter& next = *waiting_.front();
    waiting_.pop_front();
    next.handed = std::move(value);
    next.wake.notify_one();  // under the lock, which the waiter holds again before it can go
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    std::optional<T> handed;
  };

  std::deque<Waiter*> waiting_;
};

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
  struct Served {};

  void release();

  std::mutex mutex_;
  size_t available_;  // zero whenever somebody waits
  WaitQueue<Served> waiters_;
};

}  // namespace parlivox
