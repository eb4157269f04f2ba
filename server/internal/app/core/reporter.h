// What background work, and lasting conditions that requests meet, tell the log.
//
// The loops run every second or faster, and while something is wrong they fail the same way every time. So a way of
// failing is told when it begins and not again until it changes, and the loss of the database is told once for all of
// them, as is its return.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/context.h"
#include "foundation/result.h"

namespace parlivox {

class Reporter {
 public:
  // Work that asks the database something on every tick, and so notices both the loss and the return. Its other
  // failures are not told.
  template <class T>
  void probe(const Result<T>& outcome) {
    probed(outcome ? nullptr : &outcome.error());
  }

  // The outcome of the task named by `message`, or by `message` and `task` where several tasks share a message. A
  // failure is logged at error level with its type, unless the task failed the same way last time, or the lost
  // database explains it. Success forgets the task's last failure, and no other's.
  template <class T>
  void report(std::string_view message, const Result<T>& outcome, std::string_view task = {}) {
    reported(message, task, outcome ? nullptr : &outcome.error());
  }

  // The same for work done under `context`, which tells nothing once the context has ended: the stop explains it.
  template <class T>
  void report(const Context& context, std::string_view message, const Result<T>& outcome) {
    if (!context.ended()) report(message, outcome);
  }

 private:
  void probed(const Error* failure);
  void reported(std::string_view message, std::string_view task, const Error* failure);
  void lost(const Error& failure);

  std::mutex mutex_;
  std::optional<Context::Clock::time_point> lost_since_;
  std::map<std::pair<std::string, std::string>, std::string> failing_;  // a task, and the type of its last failure
};

// A condition that lasts, such as a full disk, and that many requests meet at once and over and over while it does. It
// is told when it begins, and again only after it has been seen to end in between.
class Condition {
 public:
  // Whether this meeting is the first since the condition last ended, and so the one that tells the log.
  bool met() { return !present_.exchange(true); }

  void ended() {
    if (present_.load(std::memory_order_relaxed)) present_.store(false);
  }

 private:
  std::atomic<bool> present_ = false;
};

}  // namespace parlivox
