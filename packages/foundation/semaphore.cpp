/*
 * Hands a released permit straight to the first waiter, and adds it to the count only when nobody
 * waits.
 */
#include "foundation/semaphore.h"

namespace parlivox {

Result<Semaphore::Permit> Semaphore::acquire(const Context& context) {
  std::unique_lock lock(mutex_);
  if (available_ > 0) {
    --available_;
    return Permit(this);
  }
  // Nothing is subtracted after the wait, because `release` left `available_` alone when it served
  // this caller.
  TRY(waiters_.wait(lock, context));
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
  } else {
    waiters_.serve({});
  }
}

}  // namespace parlivox
