// What keeps the database from doing work that it would otherwise do, as its errors show: the condition that an
// operator is told of, once each time it begins and once when it has ended.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/result.h"

namespace parlivox::pg {

enum class Outage {
  unreachable,         // it does not answer, or the connection was lost
  connection_slots,    // it has no connection slot left for us
  pool_exhausted,      // every connection that this process may hold is in use
  lock_held,           // the lock that orders writers was not granted within its limit
  read_only,           // it answers, but takes no writes: a standby, or default_transaction_read_only
  disk_full,           // no space left on its disk
  out_of_memory,       //
  out_of_resources,    // another limit of the server's own, such as its lock table
  statements_refused,  // it cancelled a statement, or refused one for a conflict with another session
  row_lock_held,       // a lock on rows or a table, held by a session not ours, was not granted in time (55P03)
};

// The types of the unavailable errors that our own waits fail with: for a pooled connection, for a writer's turn
// behind other writers of ours, and at the end of what a request may wait in all.
inline constexpr std::string_view kPoolTimeout = "pg::PoolTimeout";
inline constexpr std::string_view kTurnTimeout = "pg::TurnTimeout";
inline constexpr std::string_view kRequestTimeout = "pg::RequestTimeout";

// The type of the error that the server's lock_timeout gives a writer's wait for the lock that orders writers (55P03).
inline constexpr std::string_view kLockTimeout = "pg::LockTimeout";

// Whether an error that the server sent with this SQLSTATE says that it cannot do the work now, whatever the work was:
// a client that asks again later may well succeed.
bool outageState(std::string_view sqlstate);

// What a wait that the request's budget cut short fails with.
Failure errRequestTimeout();

// What a failure of the statement that takes the lock ordering writers means: a lock_timeout there (55P03) ended the
// writer's turn, or, when the request's budget set that limit, the request's own bound.
Error ofWritersLock(Error failure, bool budget_set_limit);

// The condition behind an unavailable error, where it shows one. A wait that ended behind others' work, or at the end
// of the request's own bound, shows none: those ahead meet the condition itself, and tell it.
std::optional<Outage> outageOf(const Error& error);

}  // namespace parlivox::pg
