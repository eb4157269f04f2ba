// The ways in which the server itself ends calls. A ringing call becomes "missed" and an accepted one "ended"; either
// is announced to its parties and recorded in its conversation.
#pragma once

#include <string_view>

#include "core/app.h"

namespace parlivox {

// Releases the runtime leases that have lapsed, and then ends the calls that have rung too long or lost a party: one
// who is deleted, has left the conversation, has gone silent, or whose voice lease is down.
// One read-only round trip when there is nothing to do.
Result<> expireCalls(App& app, Transaction& tx);

// Commits what has expired in `tx` so far, and then gives the refusal.
Failure refuseKeepingExpiries(Transaction& tx, Failure refusal);

// `expireCalls` in a transaction of its own, so that members read afterwards show their current capabilities. It takes
// the lock only when something is due.
Result<> refreshAudioSessions(App& app, const Context& context);

// Ends a member's live video calls, and leaves its audio calls alone.
Result<> endVideoCalls(Transaction& tx, std::string_view user_id, std::string_view org_id);

// Ends one call, if it is live.
Result<> endCall(Transaction& tx, std::string_view call_id);

}  // namespace parlivox
