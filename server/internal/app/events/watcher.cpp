#include "events/watcher.h"

#include <algorithm>

#include "core/authentication.h"

namespace parlivox {
namespace {

constexpr auto kTickInterval = 300ms;

}  // namespace

// Its first tick is due whatever the look finds: events may have arrived, and been looked past, since its own read.
void Watcher::add(const EventHub::Who& who) {
  who->wants_tick = true;
  const std::scoped_lock lock(mutex_);
  subscribers_.insert(who);
}

void Watcher::remove(const EventHub::Who& who) {
  const std::scoped_lock lock(mutex_);
  subscribers_.erase(who);
}

size_t Watcher::size() const {
  const std::scoped_lock lock(mutex_);
  return subscribers_.size();
}

void Watcher::run() {
  db_.context().repeat(kTickInterval, [this] { tick(); });
}

Watcher::Subscribers Watcher::snapshot() const {
  const std::scoped_lock lock(mutex_);
  return {subscribers_.begin(), subscribers_.end()};
}

void Watcher::tick() {
  const Subscribers subscribers = snapshot();
  if (subscribers.empty()) return newest_event_.reset();
  const auto looked = guarded([&]() -> Result<> {
    TRY(announceNews(subscribers));
    return announceLapses(subscribers);
  });
  reporter_.report(db_.context(), "event watch failed", looked);
  if (looked) return;
  newest_event_.reset();
  for (const auto& who : subscribers) who->on_lapse();
}

// Events are written under the global lock, so they commit in the order of their ids and none can turn up behind the
// newest one seen.
Result<> Watcher::announceNews(const Subscribers& subscribers) {
  const bool first_look = !newest_event_;
  const auto [newest, user_ids] = TRY(db_.one<std::tuple<int64_t, std::vector<std::string>>>(R"sql(
      SELECT newest, ARRAY(SELECT user_id FROM events WHERE id > $1 AND id <= newest)
      FROM (SELECT max(id) FROM events) AS latest (newest))sql",
      newest_event_));
  newest_event_ = newest;

  const std::unordered_set<std::string_view> with_news(user_ids.begin(), user_ids.end());
  for (const auto& who : subscribers) {
    if (who->wants_tick.exchange(false) || first_look || with_news.contains(who->caller.user.id)) who->on_news();
  }
  return {};
}

Result<> Watcher::announceLapses(const Subscribers& subscribers) const {
  std::vector<const Actor*> callers;
  for (const auto& who : subscribers) callers.push_back(&who->caller);
  const std::vector<bool> valid = TRY(agentLeases(db_, callers));
  for (size_t index = 0; index < subscribers.size(); ++index) {
    if (!valid[index]) subscribers[index]->on_lapse();
  }
  return {};
}

}  // namespace parlivox
