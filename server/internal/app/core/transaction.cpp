#include "core/transaction.h"

#include "core/authentication.h"
#include "core/authority.h"

namespace parlivox {
namespace {

std::string defaultLabel(const App& app, const Actor& caller) {
  if (platformAdmin(app, caller)) return "platform_admin:" + caller.accountOrUserID();
  return (caller.user.isHumanAdmin() ? "organization_admin:" : "credential:") + caller.user.id;
}

// Writers share transactions, and a part inherits the settings that the parts before it kept, so each sets every one
// that a trigger reads: empty is as good as unset to them. The settings travel with the caller's first statement,
// which for a caller with an `Actor` is the check that it still may act, and so do the caller's first reads. Among
// them is the caller's own instant, which its SQL reads as parlivox_now(): the start of that first statement, once the
// lock is held, in microseconds since 1970, which read back alike whatever the session's date style and time zone.
void deferSettings(const App& app, Transaction& tx, const Context& context) {
  const auto* caller = context.find<Actor>();
  tx.defer(R"sql(
      SELECT set_config('parlivox.now', (extract(epoch FROM statement_timestamp()) * 1000000)::bigint::text, true),
             set_config('parlivox.actor_id', $1, true),
             set_config('parlivox.request_id', $2, true),
             set_config('parlivox.authorization_id', $3, true),
             set_config('parlivox.tier_reason', '', true))sql",
      caller != nullptr ? std::string_view(caller->user.id) : "", managementRequestID(context),
      caller != nullptr ? defaultLabel(app, *caller) : "");
}

}  // namespace

Result<Transaction> begin(App& app, const Context& context, std::vector<pg::Statement> reads) {
  Transaction tx = TRY(app.writes.join(context));
  deferSettings(app, tx, context);
  for (pg::Statement& read : reads) tx.prefetch(std::move(read));
  TRY(checkCallerAgain(tx, context));
  return tx;
}

// The lock itself is waited for in the first round trip, whose limit for a sweep is its own, and within the limit of
// a writer's turn.
Result<Transaction> beginAlone(App& app, const Context& caller) {
  const Duration turn = app.db.lockWait(caller);
  const auto turn_until = Context::Clock::now() + turn;
  // Its round trips may last as long as the lock's and a round trip's limits together, so that the first one, which
  // waits for the lock, is ended by the server's limit on the lock.
  const Context context =
      caller.with(pg::Patience{std::max(app.db.roundTrip(caller), turn + app.db.limits().round_trip)});
  Transaction tx = TRY(app.db.begin(context, TRY(app.writers.acquire(app.db.lockWaiting(context)))));
  tx.defer(app.db.lockLimit(context, std::chrono::ceil<Duration>(turn_until - Context::Clock::now())));
  tx.deferWritersLock(pg::Statement("SELECT pg_advisory_xact_lock($1)", App::kTransactionLockKey),
      app.db.budgetLimitsLock(caller));
  tx.defer(pg::Pool::lockTaken(app.db.roundTrip(context)));
  deferSettings(app, tx, context);
  TRY(checkCallerAgain(tx, context));
  return tx;
}

Result<> checkCallerAgain(const Querier& db, const Context& context) {
  const auto* caller = context.find<Actor>();
  if (caller == nullptr) return {};
  return caller->registering ? actorActive(db, *caller) : agentLease(db, *caller);
}

Result<> setAuthorizationLabel(const Querier& tx, std::string_view label) {
  TRY(tx.exec("SELECT set_config('parlivox.authorization_id', $1, true)", label));
  return {};
}

std::string_view managementRequestID(const Context& context) {
  const auto* id = context.find<ManagementRequestID>();
  return id != nullptr ? std::string_view(id->value) : "";
}

}  // namespace parlivox
