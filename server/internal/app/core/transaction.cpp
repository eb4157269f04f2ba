#include "core/transaction.h"

#include "core/authentication.h"
#include "core/authority.h"

namespace parlivox {
namespace {

constexpr int64_t kTransactionLockKey = 847204;

std::string defaultLabel(const App& app, const Actor& caller) {
  if (platformAdmin(app, caller)) return "platform_admin:" + caller.accountOrUserID();
  return (caller.user.isHumanAdmin() ? "organization_admin:" : "credential:") + caller.user.id;
}

}  // namespace

// One round trip, but separate statements: one that waits for the lock has already taken its snapshot.
Result<Transaction> begin(App& app, const Context& context) {
  Semaphore::Permit admission = TRY(app.writers.acquire(context));
  Transaction tx = TRY(app.db.begin(context, std::move(admission)));
  constexpr std::string_view kTakeLock = "SELECT pg_advisory_xact_lock($1)";

  const auto* caller = context.find<Actor>();
  if (caller == nullptr) {
    TRY(tx.exec(kTakeLock, kTransactionLockKey));
    return tx;
  }
  tx.defer(R"sql(
      SELECT set_config('parlivox.actor_id', $1, true),
             set_config('parlivox.request_id', $2, true),
             set_config('parlivox.authorization_id', $3, true))sql",
      caller->user.id, managementRequestID(context), defaultLabel(app, *caller));
  tx.defer(kTakeLock, kTransactionLockKey);
  TRY(caller->registering ? actorActive(tx, *caller) : agentLease(tx, *caller));
  return tx;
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
