#include "foundation/semaphore.h"

namespace parlivox {

Result<Semaphore::Permit> Semaphore::acquire(const Context& context) {
  std::unique_lock lock(mutex_);
  if (available_ > 0) {
    --available_;
    return Permit(this);
  }
  Waiter waiter;
  waiters_.push_back(&waiter);
  while (!waiter.wake.wait_for(lock, context.slice(), [&] { return waiter.served; })) {
    if (auto alive = context.check(); !alive) {
      std::erase(waiters_, &waiter);
      return Failure(std::move(alive).error());
    }
  }
  return Permit(this);
}

Semaphore::Permit Semaphore::tryAcquire() {
  const std::scoped_lock lock(mutex_);
  if (available_ == 0) return nullptr;
  --available_;
  return Permit(this);
}

void Semaphore::release() {
  const std::scoped_lock lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  waiters_.front()->served = true;
  waiters_.front()->wake.notify_one();
  waiters_.pop_front();
}

}  // namespace parlivox
