#include "core/reporter.h"

#include <algorithm>
#include <array>

#include "foundation/log.h"

namespace parlivox {
namespace {

using pg::Outage;

struct Told {
  Outage outage;
  std::string_view begins;   // a warning
  std::string_view ends;     // information
  std::string_view lasted;   // the attribute of the end, the seconds that it lasted
  std::string_view setting;  // the limit whose passing showed it, if any
};

constexpr std::array kTold{
    Told{Outage::unreachable, "database unreachable", "database reachable again", "unreachable_seconds", ""},
    Told{Outage::connection_slots, "database has no connection slot free", "database connection slots free again",
        "no_slot_seconds", ""},
    Told{Outage::pool_exhausted, "database connections all in use", "database connections free again",
        "all_in_use_seconds", "DATABASE_POOL_TIMEOUT_SECONDS"},
    Told{Outage::lock_held, "database write lock held too long", "database write lock granted again",
        "lock_held_seconds", "DATABASE_LOCK_TIMEOUT_SECONDS"},
    Told{Outage::read_only, "database read-only", "database writable again", "read_only_seconds", ""},
    Told{Outage::disk_full, "database disk full", "database disk writable again", "disk_full_seconds", ""},
    Told{Outage::out_of_memory, "database out of memory", "database memory available again", "out_of_memory_seconds",
        ""},
    Told{Outage::out_of_resources, "database out of resources", "database resources available again",
        "out_of_resources_seconds", ""},
    Told{Outage::statements_refused, "database refusing statements", "database accepting statements again",
        "refusing_seconds", ""},
    Told{Outage::row_lock_held, "database row lock held too long", "database row locks granted again",
        "row_lock_held_seconds", ""},
};

constexpr bool inOrder() {
  for (size_t index = 0; index < kTold.size(); ++index) {
    if (static_cast<size_t>(kTold[index].outage) != index) return false;
  }
  return true;
}
static_assert(inOrder(), "kTold is indexed by the outage");

const Told& told(Outage outage) {
  return kTold[static_cast<size_t>(outage)];
}

// Of those that the server answered itself, which shows that it is reachable.
bool answeredByServer(Outage outage) {
  return outage == Outage::connection_slots || outage == Outage::read_only || outage == Outage::disk_full ||
         outage == Outage::out_of_memory || outage == Outage::out_of_resources ||
         outage == Outage::statements_refused || outage == Outage::row_lock_held;
}

// What a probe of this kind could not have done while the outage lasted. A statement needs the server to answer it
// and a connection; a writer that was granted the lock and committed needs everything.
bool ruledOut(Reporter::Probe kind, Outage outage) {
  if (kind == Reporter::Probe::locked_write) return true;
  return outage == Outage::unreachable || outage == Outage::connection_slots || outage == Outage::pool_exhausted;
}

// Those that a probe may not meet although they last, and those that are met by one statement at a time.
bool unproven(Outage outage) {
  return outage == Outage::disk_full || outage == Outage::out_of_memory || outage == Outage::out_of_resources ||
         outage == Outage::statements_refused || outage == Outage::row_lock_held;
}

}  // namespace

std::string_view outageMessage(Outage outage) {
  return told(outage).begins;
}

Reporter::Reporter(Duration explained_within, Clock clock)
    : explained_within_(explained_within), clock_(std::move(clock)) {}

void Reporter::met(const Error& outage) {
  const std::scoped_lock lock(mutex_);
  const auto now = clock_();
  meet(outage, now);
  tellDue(now);
}

void Reporter::probed(Probe kind, const Error* failure) {
  const std::scoped_lock lock(mutex_);
  const auto now = clock_();
  if (failure != nullptr && !failure->unavailable()) {
    // A server that refuses a statement of its own accord is there.
    if (!failure->code.empty()) clear(Outage::unreachable, now);
  } else if (failure != nullptr) {
    const auto shown = pg::outageOf(*failure);
    if (shown && answeredByServer(*shown)) clear(Outage::unreachable, now);
    meet(*failure, now);
  } else {
    for (const Told& each : kTold) {
      if (ruledOut(kind, each.outage)) clear(each.outage, now);
    }
  }
  tellDue(now);
}

void Reporter::reported(std::string_view message, std::string_view task, const Error* failure) {
  if (failure != nullptr && failure->cancelled()) return;  // stopped, as the server stops: no failure of the work
  const std::scoped_lock lock(mutex_);
  std::pair<std::string, std::string> key(message, task);
  const auto known = failing_.find(key);
  if (failure == nullptr || failure->unavailable()) {
    if (known != failing_.end()) failing_.erase(known);
    if (failure != nullptr) {
      const auto now = clock_();
      meet(*failure, now);
      tellDue(now);
    }
    return;
  }
  if (known != failing_.end() && known->second == failure->type) return;
  failing_.insert_or_assign(std::move(key), failure->type);
  if (task.empty()) return logFailure(message, *failure);
  logError(message, {{"error_type", failure->type}, {"task", task}});
}

Duration Reporter::quiet(Outage outage, const Spell& spell) {
  if (!unproven(outage)) return kQuiet;
  return std::max(kUnprovenQuiet, std::min(2 * spell.longest_gap, kLongestQuiet));
}

bool Reporter::over(Outage outage, const Spell& spell, TimePoint now) {
  return spell.cleared && now - spell.last_met >= quiet(outage, spell);
}

// A pool used up while a told condition is under way is explained by it. One that is no spell, or not yet, explains
// nothing: it may never be told.
bool Reporter::explained() const {
  return std::ranges::any_of(outages_,
      [](const auto& each) { return each.first != Outage::pool_exhausted && each.second.told; });
}

// Refusals that are not told yet, met again after their quiet period with no probe to end them meanwhile, are no spell:
// it begins again. The pool's spell ends by the probe's success alone, as the probe itself waits for a connection.
void Reporter::meet(const Error& outage, TimePoint now) {
  const auto shown = pg::outageOf(outage);
  if (!shown) return;
  finishOver(now);
  if (*shown == Outage::pool_exhausted && !outages_.contains(*shown) && explained()) return;
  if (const auto under_way = outages_.find(*shown);
      under_way != outages_.end() && unproven(*shown) && !under_way->second.told &&
      now - under_way->second.last_met >= quiet(*shown, under_way->second)) {
    outages_.erase(under_way);
  }
  const auto [spell, begun] = outages_.try_emplace(*shown,
      Spell{.since = now, .last_met = now, .error_type = outage.type, .sqlstate = outage.code});
  if (!begun) {
    spell->second.longest_gap =
        std::max(spell->second.longest_gap, std::chrono::duration_cast<Duration>(now - spell->second.last_met));
    spell->second.last_met = now;
    ++spell->second.meetings;
  }
  spell->second.cleared.reset();
}

void Reporter::finishOver(TimePoint now) {
  for (auto each = outages_.begin(); each != outages_.end();) {
    const auto next = std::next(each);
    if (over(each->first, each->second, now)) finish(each);
    each = next;
  }
}

void Reporter::clear(Outage outage, TimePoint now) {
  const auto under_way = outages_.find(outage);
  if (under_way == outages_.end()) return;
  Spell& spell = under_way->second;
  if (!spell.cleared) spell.cleared = now;
  if (over(outage, spell, now)) finish(under_way);
}

// It ended when a probe first showed it gone after its last meeting; one that was no spell ends untold.
void Reporter::finish(Spells::iterator under_way) {
  const auto [outage, spell] = *under_way;
  outages_.erase(under_way);
  if (!spell.told) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*spell.cleared - spell.since);
  const Told& line = told(outage);
  logInfo(line.ends, {{line.lasted, seconds.count()}});
}

// One that a probe has disproved since its last meeting is never told: it may be over.
bool Reporter::due(Outage outage, const Spell& spell, TimePoint now) const {
  if (spell.cleared) return false;
  if (outage == Outage::pool_exhausted) return now - spell.since >= explained_within_;
  if (outage == Outage::statements_refused) {
    return spell.meetings >= kRefusals && spell.last_met - spell.since >= kLasting;
  }
  return true;
}

// Those that are over end first, and the pool is told last, once nothing told explains it.
void Reporter::tellDue(TimePoint now) {
  finishOver(now);
  for (auto& [outage, spell] : outages_) {
    if (outage == Outage::pool_exhausted || spell.told || !due(outage, spell, now)) continue;
    spell.told = true;
    tell(outage, spell, now);
  }
  const auto pool = outages_.find(Outage::pool_exhausted);
  if (pool == outages_.end() || pool->second.told) return;
  if (explained()) {
    outages_.erase(pool);
  } else if (due(pool->first, pool->second, now)) {
    pool->second.told = true;
    tell(pool->first, pool->second, now);
  }
}

// The error's text would name the host or the socket, and its type and state say enough. A line told after the spell
// began says when that was.
void Reporter::tell(Outage outage, const Spell& spell, TimePoint now) {
  const Told& line = told(outage);
  LogFields fields{{"error_type", spell.error_type}};
  if (!spell.sqlstate.empty()) fields.emplace_back("sqlstate", spell.sqlstate);
  if (!line.setting.empty()) fields.emplace_back("setting", line.setting);
  if (now != spell.since) {
    fields.emplace_back("since", Time::now() - std::chrono::duration_cast<Duration>(now - spell.since));
  }
  logWarn(line.begins, fields);
}

}  // namespace parlivox
