// Authorization sessions, and the guard of everything that is done inside one.
#pragma once

#include <string_view>

#include "authorization-protocol/permission.h"
#include "authorization/frame.h"

namespace parlivox {

inline constexpr DocumentTable<az::Session> kAuthorizationSessions{"authorization_sessions"};

enum class SessionNeed {
  any,   // also one that has ended: enough to read, withdraw or report an outcome
  live,  // open, with its host paired as it was; an agent must call from the session's device and instance
};

// The session, for its owner or its agent, as long as both are still in its conversation.
Result<az::Session> azSession(const AzCall& call, std::string_view id, SessionNeed need);

Result<az::Session> azCreateSession(const AzCall& call);
Result<az::Session> azSessionAction(const AzCall& call);
Result<json::Raw> azSessions(const AzCall& call);

// Whether both are live members of the conversation.
Result<bool> bothStillMembers(const Querier& tx, std::string_view conversation_id, std::string_view owner_id,
    std::string_view agent_id);

}  // namespace parlivox
