// The tick of the event sockets: one look for those that have news, and one for those whose callers have lapsed.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "events/hub.h"

namespace parlivox {

class Watcher {
 public:
  Watcher(App& app, Context context) : reporter_(app.reporter), db_(app.db.querier(std::move(context))) {}

  void add(const EventHub::Who& who);
  void remove(const EventHub::Who& who);
  size_t size() const;

  // Ticks until the context ends.
  void run();

 private:
  using Subscribers = std::vector<EventHub::Who>;

  Subscribers snapshot() const;
  void tick();
  Result<> announceNews(const Subscribers& subscribers);
  Result<> announceLapses(const Subscribers& subscribers) const;

  Reporter& reporter_;
  const pg::PoolQuerier db_;
  mutable std::mutex mutex_;
  std::unordered_set<EventHub::Who> subscribers_;
  std::optional<int64_t> newest_event_;  // at the last look; forgotten while nobody listens
};

}  // namespace parlivox
