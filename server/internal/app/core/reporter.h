// What background work, and lasting conditions that requests meet, tell the log.
//
// The loops run every second or faster, and while something is wrong they fail the same way every time. So a way of
// failing is told when it begins and not again until it changes. What keeps the database from serving (it is out of
// reach, read-only, out of disk, its write lock is held, ...) is told once for all of them when it begins, and once
// when it has ended: when a probe of the sweeper, which asks every second, busy or idle, has done what the condition
// prevents, and nobody has met the condition for a while. A probe may succeed where requests still fail (an update
// that needs no new page of a full disk), and that is no end.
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
#include "pg/outage.h"

namespace parlivox {

class Reporter {
 public:
  // Connections that were all in use are told of once `explained_within` has passed without another cause: a round
  // trip's limit, within which round trips that hold them fail by their own cause.
  explicit Reporter(Duration explained_within = 11s);

  // What the success of a probe shows: that the database answers a statement, or also that a writer was granted the
  // lock and committed.
  enum class Probe { statement, locked_write };

  // Work that asks the database something on every tick. A success ends every outage that it could not have met; a
  // failure begins the outage that it shows, and one that the server itself answered shows that it is reachable.
  template <class T>
  void probe(Probe kind, const Result<T>& outcome) {
    probed(kind, outcome ? nullptr : &outcome.error());
  }

  // An outage met by a request or a login check, told when it begins.
  void met(const Error& outage);

  // The outcome of the task named by `message`, or by `message` and `task` where several tasks share a message. A
  // failure is logged at error level with its type, unless the task failed the same way last time, or an outage
  // explains it. Success forgets the task's last failure, and no other's.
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
  void probed(Probe kind, const Error* failure);
  void reported(std::string_view message, std::string_view task, const Error* failure);
  // Under the mutex.
  void begin(const Error& outage);
  void end(pg::Outage outage);
  void tellUnexplained();
  static void tell(pg::Outage outage, const Error& shown);

  std::mutex mutex_;
  struct Spell {
    Context::Clock::time_point since;
    Context::Clock::time_point last_met;
  };
  const Duration explained_within_;
  std::map<pg::Outage, Spell> outages_;                                 // those under way, and told
  std::optional<Spell> unexplained_;                                    // of connections all in use, not yet told
  std::map<std::pair<std::string, std::string>, std::string> failing_;  // a task, and the type of its last failure
};

// What the log says of an outage when it begins.
std::string_view outageMessage(pg::Outage outage);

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
