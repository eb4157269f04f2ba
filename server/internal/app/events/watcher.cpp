#include "events/watcher.h"

#include <utility>

#include "core/authentication.h"

namespace parlivox {
namespace {

constexpr auto kTickInterval = 300ms;

}  // namespace

struct Watcher::Look {
  int64_t newest_event = 0;
  std::vector<std::string> with_news;  // the recipients of the events since the last look
  std::vector<std::string> changed;    // members whose standing as callers may have changed since then
  int64_t marks_from = 0;
  Time now;  // the database's, at the start of the look
};

// Its first tick is due whatever the look finds: events may have arrived, and been looked past, since its own read.
// Its caller is checked at the first tick too, since nothing says what changed before the watcher heard of it.
void Watcher::add(const EventHub::Who& who) {
  const std::scoped_lock lock(mutex_);
  subscribers_.insert(who);
  joined_or_left_ = true;
  who->wants_tick = true;
  wanting_.push_back(who);
}

// Each wish is listed once, so that a tick need not ask every socket whether it has one.
void Watcher::wantTick(const EventHub::Who& who) {
  if (who->wants_tick.exchange(true)) return;
  const std::scoped_lock lock(mutex_);
  wanting_.push_back(who);
}

void Watcher::remove(const EventHub::Who& who) {
  const std::scoped_lock lock(mutex_);
  joined_or_left_ |= subscribers_.erase(who) > 0;
}

size_t Watcher::size() const {
  const std::scoped_lock lock(mutex_);
  return subscribers_.size();
}

// The snapshot holds sockets, which must not outlive the server that serves them.
void Watcher::run() {
  db_.context().repeat(kTickInterval, [this] { tick(); });
  snapshot_.clear();
}

// Copied afresh only after a change: with thousands of sockets open, most ticks would copy the same.
const Watcher::Subscribers& Watcher::snapshot() {
  const std::scoped_lock lock(mutex_);
  if (std::exchange(joined_or_left_, false)) snapshot_.assign(subscribers_.begin(), subscribers_.end());
  return snapshot_;
}

// A wish made after this is listed again, for the next tick, even while `on_news` for this one is still to come.
Watcher::Subscribers Watcher::takeWishes() {
  std::vector<std::weak_ptr<Subscriber>> wishes;
  {
    const std::scoped_lock lock(mutex_);
    wishes.swap(wanting_);
  }
  Subscribers wanting;
  for (const auto& wish : wishes) {
    if (auto who = wish.lock()) {
      who->wants_tick = false;
      wanting.push_back(std::move(who));
    }
  }
  return wanting;
}

void Watcher::tick() {
  const Subscribers& subscribers = snapshot();
  if (subscribers.empty()) return forget();
  const auto looked = guarded([&]() -> Result<> {
    const Look found = TRY(look());
    announceNews(subscribers, found);
    return announceLapses(subscribers, found);
  });
  reporter_.report(db_.context(), "event watch failed", looked);
  if (looked) return;
  forget();
  for (const auto& who : subscribers) who->on_lapse();
}

void Watcher::forget() {
  newest_event_.reset();
  marks_from_.reset();
}

// Events are written under the global lock, so they commit in the order of their ids and none can turn up behind the
// newest one seen. The marks of changed callers need no lock (see `caller_changes`): all of the statement reads one
// snapshot, and a mark that it cannot see yet belongs to a transaction from its oldest running one on.
Result<Watcher::Look> Watcher::look() const {
  auto [newest, with_news, changed, marks_from, now] =
      TRY(db_.one<std::tuple<int64_t, std::vector<std::string>, std::vector<std::string>, int64_t, Time>>(R"sql(
      SELECT newest, ARRAY(SELECT user_id FROM events WHERE id > $1 AND id <= newest),
        ARRAY(SELECT user_id FROM caller_changes WHERE changed >= $2::text::xid8),
        pg_snapshot_xmin(pg_current_snapshot()), parlivox_now()
      FROM (SELECT max(id) FROM events) AS latest (newest))sql",
          newest_event_, marks_from_));
  return Look{newest, std::move(with_news), std::move(changed), marks_from, now};
}

// A socket that is told of news and has a wish besides is told once.
void Watcher::announceNews(const Subscribers& subscribers, const Look& look) {
  const bool first_look = !newest_event_;
  newest_event_ = look.newest_event;
  const std::unordered_set<std::string_view> with_news(look.with_news.begin(), look.with_news.end());
  const auto has_news = [&](const Subscriber& who) { return first_look || with_news.contains(who.caller.user.id); };
  for (const auto& who : takeWishes()) {
    if (!has_news(*who)) who->on_news();
  }
  if (!first_look && with_news.empty()) return;
  for (const auto& who : subscribers) {
    if (has_news(*who)) who->on_news();
  }
}

// Only the callers in doubt are checked: those not checked yet, those whose session has run out by the database's
// clock, and those whose member, or login account, was marked. The heartbeat of each socket checks its caller in full
// besides.
Result<> Watcher::announceLapses(const Subscribers& subscribers, const Look& look) {
  const bool first_look = !marks_from_;
  const std::unordered_set<std::string_view> changed(look.changed.begin(), look.changed.end());
  std::vector<Subscriber*> doubtful;
  std::vector<const Actor*> callers;
  for (const auto& who : subscribers) {
    const Actor& caller = who->caller;
    if (first_look || !who->valid_until || *who->valid_until <= look.now ||
        (!changed.empty() && (changed.contains(caller.user.id) || changed.contains(caller.account_id)))) {
      doubtful.push_back(who.get());
      callers.push_back(&caller);
    }
  }
  marks_from_ = look.marks_from;
  if (doubtful.empty()) return {};

  const auto until = TRY(agentLeasesUntil(db_, callers));
  for (size_t index = 0; index < doubtful.size(); ++index) {
    doubtful[index]->valid_until = until[index];
    if (!until[index]) doubtful[index]->on_lapse();
  }
  return {};
}

}  // namespace parlivox
