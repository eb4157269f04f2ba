// The tick of the event sockets: one look for those that have news and for the callers that may have changed, and one
// check of the callers that the look leaves in doubt.
#pragma once

#include <memory>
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
  void wantTick(const EventHub::Who& who);
  size_t size() const;

  // Ticks until the context ends.
  void run();

 private:
  using Subscribers = std::vector<EventHub::Who>;
  struct Look;

  const Subscribers& snapshot();
  Subscribers takeWishes();
  void tick();
  void forget();
  Result<Look> look() const;
  void announceNews(const Subscribers& subscribers, const Look& look);
  Result<> announceLapses(const Subscribers& subscribers, const Look& look);

  Reporter& reporter_;
  const pg::PoolQuerier db_;
  mutable std::mutex mutex_;
  std::unordered_set<EventHub::Who> subscribers_;
  bool joined_or_left_ = false;                     // since the last snapshot
  Subscribers snapshot_;                            // the ticker's own
  std::vector<std::weak_ptr<Subscriber>> wanting_;  // a tick, since the last; they may end meanwhile
  // At the last look; forgotten while nobody listens.
  std::optional<int64_t> newest_event_;
  std::optional<int64_t> marks_from_;  // the oldest transaction whose marks that look may have missed
};

}  // namespace parlivox
