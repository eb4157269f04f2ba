#include "core/reporter.h"

#include <array>

#include "foundation/log.h"

namespace parlivox {
namespace {

using pg::Outage;

// How long nobody may have met an outage before a probe's success ends it: longer for those that the probe may not
// meet although they last, since it needs no new room and little memory.
constexpr auto kQuiet = 1s;
constexpr auto kQuietUnproven = 3s;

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
         outage == Outage::out_of_memory || outage == Outage::out_of_resources || outage == Outage::statements_refused;
}

// What a probe of this kind could not have done while the outage lasted. A statement needs the server to answer it
// and a connection; a writer that was granted the lock and committed needs everything.
bool ruledOut(Reporter::Probe kind, Outage outage) {
  if (kind == Reporter::Probe::locked_write) return true;
  return outage == Outage::unreachable || outage == Outage::connection_slots || outage == Outage::pool_exhausted;
}

}  // namespace

std::string_view outageMessage(Outage outage) {
  return told(outage).begins;
}

Reporter::Reporter(Duration explained_within) : explained_within_(explained_within) {}

void Reporter::met(const Error& outage) {
  const std::scoped_lock lock(mutex_);
  begin(outage);
}

void Reporter::probed(Probe kind, const Error* failure) {
  const std::scoped_lock lock(mutex_);
  tellUnexplained();
  if (failure != nullptr && !failure->unavailable()) {
    // A server that refuses a statement of its own accord is there.
    if (!failure->code.empty()) end(Outage::unreachable);
    return;
  }
  if (failure != nullptr) {
    const auto shown = pg::outageOf(*failure);
    if (shown && answeredByServer(*shown)) end(Outage::unreachable);
    begin(*failure);
    return;
  }
  for (const Told& each : kTold) {
    if (ruledOut(kind, each.outage)) end(each.outage);
  }
}

void Reporter::reported(std::string_view message, std::string_view task, const Error* failure) {
  if (failure != nullptr && failure->cancelled()) return;  // stopped, as the server stops: no failure of the work
  const std::scoped_lock lock(mutex_);
  std::pair<std::string, std::string> key(message, task);
  const auto known = failing_.find(key);
  if (failure == nullptr || failure->unavailable()) {
    if (known != failing_.end()) failing_.erase(known);
    if (failure != nullptr) begin(*failure);
    return;
  }
  if (known != failing_.end() && known->second == failure->type) return;
  failing_.insert_or_assign(std::move(key), failure->type);
  if (task.empty()) return logFailure(message, *failure);
  logError(message, {{"error_type", failure->type}, {"task", task}});
}

// Connections that are all in use may be held by round trips that the database does not answer, or that wait for a
// lock held elsewhere: then that is the cause, and it shows within a round trip's limit. So the pool is told of only
// when nothing else is under way, once that long has passed without another cause.
void Reporter::begin(const Error& outage) {
  const auto shown = pg::outageOf(outage);
  if (!shown) return;
  const auto now = Context::Clock::now();
  if (*shown == Outage::pool_exhausted && !outages_.contains(Outage::pool_exhausted)) {
    if (!outages_.empty()) return;
    if (!unexplained_) unexplained_ = Spell{.since = now, .last_met = now};
    unexplained_->last_met = now;
    tellUnexplained();
    return;
  }
  if (*shown != Outage::pool_exhausted) unexplained_.reset();
  const auto [spell, begun] = outages_.try_emplace(*shown, Spell{.since = now, .last_met = now});
  spell->second.last_met = now;
  if (begun) tell(*shown, outage);
}

void Reporter::tellUnexplained() {
  if (!unexplained_ || Context::Clock::now() - unexplained_->since < explained_within_) return;
  outages_.emplace(Outage::pool_exhausted, *unexplained_);
  unexplained_.reset();
  tell(Outage::pool_exhausted, errUnavailable(pg::kPoolTimeout, "").error());
}

// The error's text would name the host or the socket, and its type and state say enough.
void Reporter::tell(Outage outage, const Error& shown) {
  const Told& line = told(outage);
  LogFields fields{{"error_type", shown.type}};
  if (!shown.code.empty()) fields.emplace_back("sqlstate", shown.code);
  if (!line.setting.empty()) fields.emplace_back("setting", line.setting);
  logWarn(line.begins, fields);
}

void Reporter::end(Outage outage) {
  const auto under_way = outages_.find(outage);
  const auto now = Context::Clock::now();
  if (under_way == outages_.end()) return;
  const bool unproven =
      outage == Outage::disk_full || outage == Outage::out_of_memory || outage == Outage::out_of_resources;
  if (now - under_way->second.last_met < (unproven ? kQuietUnproven : kQuiet)) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - under_way->second.since);
  outages_.erase(under_way);
  const Told& line = told(outage);
  logInfo(line.ends, {{line.lasted, seconds.count()}});
}

}  // namespace parlivox
