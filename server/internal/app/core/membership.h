// The guard of every conversation.
#pragma once

#include <string_view>

#include "core/user.h"

namespace parlivox {

// Forbidden unless the caller is a member of the conversation and of its organisation. A management conversation
// admits its manager and its employee instead, for as long as the manager has authority over the employee.
// A conversation that does not exist is forbidden too.
Result<> member(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller);

// As `member`, for callers that filter: false when forbidden, and an error only when the question went unanswered.
Result<bool> isMember(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller);

}  // namespace parlivox
