// What background work, and lasting conditions that requests meet, tell the log.
//
// The loops run every second or faster, and while something is wrong they fail the same way every time. So a way of
// failing is told when it begins and not again until it changes. What keeps the database from serving (it is out of
// reach, read-only, out of disk, its write lock is held, ...) is told once for all of them, while it is a spell, and
// once when it has ended. A spell is told with true times: it began when it was first met, which is when a request
// first failed by it (a wait's limit after the condition itself began), and it ended when a probe of the sweeper, which
// asks every second, busy or idle, first did what the condition prevents after its last meeting. The end is told only
// once nobody has met the condition for a while after that. One not told yet is never told once a probe has disproved
// it after its last meeting.
//
// How long that while is, and when a spell begins to be one, depends on what the probe can show:
// - What the probe disproves by its success (the database out of reach, no connection slot, the pool used up, the
//   write lock held, read-only) is told at once and ends a second after its last meeting, once a probe has succeeded.
// - What a probe may not meet although it lasts (a full disk: its update may need no new page; memory and other
//   resources of the server; rows that another session keeps locked, which the probe never touches) is told at once,
//   since an operator wants to know of it. It ends only once it has gone unmet for longer than twice the longest gap
//   between two of its meetings, but at most `kLongestQuiet`, and for at least `kUnprovenQuiet`, well above the few
//   seconds at which light load meets it: a disk that stays full while requests meet it now and then is one spell, and
//   meetings ever further apart do not chain into one without end.
// - Statements refused (one cancelled, one in deadlock or a conflict) are no spell when they do not last: one such
//   refusal, or a few at once, tells nothing. They are one, told then with the time that it began, once they have
//   gone on coming, `kRefusals` at least over `kLasting` or longer, each within the quiet period of the one before;
//   they end as a full disk does.
// - Connections all in use may be held by round trips that the database does not answer, or that wait for a lock held
//   elsewhere: then that is the cause, and it shows within a round trip's limit. So the pool is told only when no told
//   condition is under way, and still in use after that long, with the time that it began. What is not told, such as a
//   lone refusal, explains nothing.
#pragma once

#include <atomic>
#include <functional>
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
  using Clock = std::function<Context::Clock::time_point()>;

  static constexpr Duration kQuiet = 1s;           // after the last meeting of what a probe disproves
  static constexpr Duration kUnprovenQuiet = 15s;  // at least, after that of what it cannot
  static constexpr Duration kLongestQuiet = 60s;   // at most, from the gaps between its meetings
  static constexpr Duration kLasting = 3s;         // that refused statements go on for, to be a spell
  static constexpr int kRefusals = 3;              // and how many of them at least

  // Connections that were all in use are told of once `explained_within` has passed without another cause: a round
  // trip's limit, within which round trips that hold them fail by their own cause.
  explicit Reporter(Duration explained_within = 11s, Clock clock = Context::Clock::now);

  // What the success of a probe shows: that the database answers a statement, or also that a writer was granted the
  // lock and committed.
  enum class Probe { statement, locked_write };

  // Work that asks the database something on every tick. A success ends every outage that it could not have met; a
  // failure meets the outage that it shows, and one that the server itself answered shows that it is reachable.
  template <class T>
  void probe(Probe kind, const Result<T>& outcome) {
    probed(kind, outcome ? nullptr : &outcome.error());
  }

  // An outage met by a request or a login check.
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
  using TimePoint = Context::Clock::time_point;
  struct Spell {
    TimePoint since;                   // its first meeting
    TimePoint last_met;                //
    std::string error_type;            // of its first meeting, which its line tells
    std::string sqlstate;              //
    Duration longest_gap{};            // between two of its meetings
    int meetings = 1;                  //
    std::optional<TimePoint> cleared;  // the first success of a probe that disproves it, after its last meeting
    bool told = false;
  };
  using Spells = std::map<pg::Outage, Spell>;

  void probed(Probe kind, const Error* failure);
  void reported(std::string_view message, std::string_view task, const Error* failure);
  // Under the mutex.
  void meet(const Error& outage, TimePoint now);
  void clear(pg::Outage outage, TimePoint now);
  void finish(Spells::iterator under_way);
  void finishOver(TimePoint now);
  bool explained() const;
  void tellDue(TimePoint now);
  bool due(pg::Outage outage, const Spell& spell, TimePoint now) const;
  static Duration quiet(pg::Outage outage, const Spell& spell);
  static bool over(pg::Outage outage, const Spell& spell, TimePoint now);
  static void tell(pg::Outage outage, const Spell& spell, TimePoint now);

  std::mutex mutex_;
  const Duration explained_within_;
  const Clock clock_;
  Spells outages_;                                                      // those under way, told or not yet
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
