// The guards of what only an organisation's human administrators may do.
#pragma once

#include "core/handler.h"

namespace parlivox {

// Refuses with 403 `forbidden` unless the caller is a person who administers the organisation of its seat.
Result<> invitationAdmin(const Request& request);

// Opens an administrator's action on the agent that the path's {id} names, which must be a live one of its own
// organisation.
Result<Transaction> adminRuntimeTransaction(App& app, const Request& request);

// Whether the caller is a human administrator of that organisation, or of the platform.
bool administers(const App& app, const Actor& caller, std::string_view org_id);

}  // namespace parlivox
