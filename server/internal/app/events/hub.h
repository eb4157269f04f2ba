// All the database work of all event sockets, done in batches.
//
// Every write queues on one lock, so sockets that each wrote for themselves would share a few thousand transactions a
// second, and sockets that each polled for themselves would keep the database busy while nothing happens. Here one
// look a tick serves them all, and the writes of different sockets share one part of a transaction, whose commit they
// share with other writers. Each caller is still checked on its own and fails alone. Writers know nothing of the hub:
// the database is the only channel between them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "events/stream.h"

namespace parlivox {

// One socket, as the hub knows it. The hub calls it on threads of its own.
struct Subscriber {
  const Actor caller;
  const std::function<void()> on_news;   // at a tick: there may be events to read
  const std::function<void()> on_lapse;  // at a tick: the caller is no longer valid, or could not be checked
  std::atomic<bool> wants_tick = false;  // the watcher's own: `on_news` is due at the next tick, news or not
  std::optional<Time> valid_until;       // the watcher's own: as its last check found, and none before the first
};

class EventHub {
 public:
  using Who = std::shared_ptr<Subscriber>;

  // Called exactly once, on a thread of the hub.
  template <class T>
  using Done = std::function<void(Result<T>)>;

  static constexpr int kEventsPerRead = 100;

  explicit EventHub(App& app);
  ~EventHub();

  void subscribe(const Who& who);
  void unsubscribe(const Who& who);

  // Asks for `on_news` at the next tick, news or not.
  void wantTick(const Who& who);

  // None of these blocks.

  // Whether the caller's token, standing and lease still hold.
  void revalidate(const Who& who, Done<bool> done);

  void read(const Who& who, int64_t cursor, Done<EventPage> done);

  // The writes check the caller again under the lock, and fail when it has lapsed.

  // Records the event as delivered. False, with nothing recorded, when the caller may no longer see it.
  void deliver(const Who& who, int64_t event_id, Done<bool> done);

  // False when the cursor was never delivered.
  void acknowledge(const Who& who, int64_t cursor, Done<bool> done);

  void touch(const Who& who, Done<bool> done);

  // Abandons the work in progress. Whatever is asked afterwards fails at once.
  void stop();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace parlivox
