// What a piece of work carries with it: when to give up waiting, and a few values such as who is acting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeinfo>

#include "foundation/result.h"
#include "foundation/time.h"

namespace parlivox {

// Which client a piece of work comes from. A pool lends such work again what it lent that client last, which the
// client's last work has left warm with what that client reads.
struct Origin {
  uint64_t id = 0;
};

// Immutable, and cheap to copy. A default context never ends.
//
// Nothing is woken when a context ends. Whoever waits does so in slices and calls `check` between them, so work that
// never has to wait never pays for asking whether the client is still there.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends when this one does, or after `limit`.
  Context withTimeout(Duration limit) const;

  // As `withTimeout`, but once `limit` has passed, before this one ends, every wait fails with `expired`: for a limit
  // whose passing means more than that the caller gave up, such as a service that no longer answers.
  Context withTimeout(Duration limit, std::shared_ptr<const Error> expired) const;

  // Ends when this one does, or once `cancelled`, which any thread may call, says so.
  Context withCancellation(std::function<bool()> cancelled) const;

  // Keeps the values but never ends: for work that must finish although its client has gone.
  Context detached() const;

  // Carries `value`, to be found again by its type.
  template <class T>
  Context with(T value) const {
    return withValue(typeid(T), std::make_shared<const T>(std::move(value)));
  }

  template <class T>
  const T* find() const {
    return static_cast<const T*>(findValue(typeid(T)));
  }

  // Fails once the context has ended.
  Result<> check() const;
  bool ended() const { return !check(); }

  // How long one wait may last before `check` is due.
  std::chrono::milliseconds slice() const;

  Result<> sleep(Duration duration) const;

  // Calls `tick` once every interval until the context ends. A tick that runs long delays the next one, and ticks that
  // were missed are not made up for.
  void repeat(Duration interval, const std::function<void()>& tick) const;

  // Waits until the descriptor is ready for one of the `poll` events, and gives those that occurred.
  Result<short> await(int descriptor, short events) const;

 private:
  struct Value;

  Context withValue(const std::type_info& type, std::shared_ptr<const void> value) const;
  const void* findValue(const std::type_info& type) const;

  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<const Error> expired_;  // what a wait fails with once the deadline has passed, if not the default
  std::shared_ptr<const std::function<bool()>> cancelled_;
  std::shared_ptr<const Value> values_;
};

}  // namespace parlivox
