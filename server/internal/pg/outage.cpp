#include "pg/outage.h"

namespace parlivox::pg {

// Class 08 is the connection's own, but for 08P01, a message that we sent wrongly. 57P01 to 57P03 are a server that
// shuts down, crashed or is still starting, 25P03 and 57P05 a session that it ended for sitting idle; class 53 is a
// server out of disk, memory, connection slots or another of its resources; 25006 a transaction that may not write.
// 57014 is a statement that the server cancelled (an operator, or a statement_timeout); 40001, 40P01 and 55P03 (a lock
// not granted within lock_timeout) are conflicts with another session that a later attempt need not meet.
bool outageState(std::string_view sqlstate) {
  if (sqlstate == "08P01") return false;
  return sqlstate.starts_with("08") || sqlstate.starts_with("53") || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03" || sqlstate == "25P03" || sqlstate == "57P05" || sqlstate == "25006" ||
         sqlstate == "57014" || sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03";
}

Failure errRequestTimeout() {
  return errUnavailable(kRequestTimeout, "the request's time on the database ran out");
}

Error ofWritersLock(Error failure, bool budget_set_limit) {
  if (failure.code != "55P03") return failure;
  if (budget_set_limit) return errRequestTimeout().error();
  failure.type = kLockTimeout;
  return failure;
}

std::optional<Outage> outageOf(const Error& error) {
  if (error.type == kTurnTimeout || error.type == kRequestTimeout) return std::nullopt;
  if (error.type == kPoolTimeout) return Outage::pool_exhausted;
  if (error.type == kLockTimeout) return Outage::lock_held;
  const std::string_view sqlstate = error.code;
  if (sqlstate == "53300") return Outage::connection_slots;
  if (sqlstate == "53100") return Outage::disk_full;
  if (sqlstate == "53200") return Outage::out_of_memory;
  if (sqlstate.starts_with("53")) return Outage::out_of_resources;
  if (sqlstate == "25006") return Outage::read_only;
  if (sqlstate == "55P03") return Outage::row_lock_held;
  if (sqlstate == "57014" || sqlstate == "40001" || sqlstate == "40P01") return Outage::statements_refused;
  return Outage::unreachable;
}

}  // namespace parlivox::pg
