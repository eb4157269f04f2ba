/*
 * Derives contexts by copying one and changing a part, and builds its waits on `slice` and
 * `check`. One slice lasts about 50 ms at most, so a cancellation can go unnoticed that long.
 * Values form a shared list with the newest first, so a later value hides an earlier one of the
 * same type.
 */
#include "foundation/context.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <poll.h>

namespace parlivox {
namespace {

constexpr auto kWaitSlice = 50ms;

}  // namespace

struct Context::Value {
  const std::type_info* type;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Value> next;
};

Context Context::withTimeout(Duration limit) const {
  return withTimeout(limit, nullptr);
}

Context Context::withTimeout(Duration limit, std::shared_ptr<const Error> expired) const {
  Context derived = *this;
  // A limit that ends no sooner than the present deadline changes nothing, and its error is
  // dropped. One that ends sooner replaces the error too, even with none.
  if (const Clock::time_point deadline = Clock::now() + limit; deadline < deadline_) {
    derived.deadline_ = deadline;
    derived.expired_ = std::move(expired);
  }
  return derived;
}

Context Context::withCancellation(std::function<bool()> cancelled) const {
  if (cancelled_) {
    cancelled = [outer = cancelled_, inner = std::move(cancelled)] { return (*outer)() || inner(); };
  }
  Context derived = *this;
  derived.cancelled_ = std::make_shared<const std::function<bool()>>(std::move(cancelled));
  return derived;
}

Context Context::detached() const {
  Context derived;
  derived.values_ = values_;
  return derived;
}

Context Context::withValue(const std::type_info& type, std::shared_ptr<const void> value) const {
  Context derived = *this;
  derived.values_ = std::make_shared<const Value>(Value{&type, std::move(value), values_});
  return derived;
}

const void* Context::findValue(const std::type_info& type) const {
  for (const Value* entry = values_.get(); entry != nullptr; entry = entry->next.get()) {
    if (*entry->type == type) return entry->value.get();
  }
  return nullptr;
}

Result<> Context::check() const {
  if (Clock::now() >= deadline_) return expired_ ? Failure(*expired_) : fault("DeadlineExceeded", "deadline exceeded");
  if (cancelled_ && (*cancelled_)()) return errCancelled();
  return {};
}

std::chrono::milliseconds Context::slice() const {
  // Rounded up so that 0.3 ms left becomes 1 ms: a slice of 0 would make poll spin until the
  // deadline.
  const Clock::duration left = std::clamp<Clock::duration>(deadline_ - Clock::now(), 0ms, kWaitSlice);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

Result<> Context::sleep(Duration duration) const {
  // A duration of zero or less succeeds without a check, which is why `repeat` asks `ended` as
  // well.
  const Clock::time_point end = Clock::now() + duration;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, Clock::now() + slice()));
    TRY(check());
  }
  return {};
}

void Context::repeat(Duration interval, const std::function<void()>& tick) const {
  Clock::time_point due = Clock::now() + interval;
  while (sleep(std::chrono::ceil<Duration>(due - Clock::now())) && !ended()) {
    tick();
    // With an interval of 10 s, a tick due at 10 s that ends at 13 s is followed by one at 20 s.
    // If it ends at 35 s, the next is due at once.
    due = std::max(due + interval, Clock::now());
  }
}

Result<short> Context::await(int descriptor, short events) const {
  for (;;) {
    pollfd watched{.fd = descriptor, .events = events};
    // Polls before checking, so a descriptor that is ready wins over a context that has ended.
    const int ready = ::poll(&watched, 1, static_cast<int>(slice().count()));
    if (ready > 0) return watched.revents;
    if (ready < 0 && errno != EINTR) return systemFault("poll");
    TRY(check());
  }
}

}  // namespace parlivox
