// The deadlines of authorizations. Each is checked again when its object is used; the sweep is there so that owner and
// agent hear of an end without asking.
#pragma once

#include "core/app.h"

namespace parlivox {

// Ends lapsed sessions, requests, executions and credential forms, in this order, so that what hangs on a session
// ends in the same tick. Runs in the sweeper's transaction.
Result<> expireAuthorizations(Transaction& tx);

// Whether a client may choose this as the end of a mail rule, a mail job or a contact: within the next 90 days.
bool mailExpiry(Time expires_at);

}  // namespace parlivox
