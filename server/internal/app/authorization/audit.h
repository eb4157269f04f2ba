// The trail of what happened to an owner's authorizations. Each row is announced as `authorization.updated`, whose
// `state` is the name of the event.
#pragma once

#include <string_view>

#include "authorization-protocol/permission.h"
#include "authorization/frame.h"
#include "core/emit.h"

namespace parlivox {

// Records a change made by the caller, in the owner's organisation. The members of the conversation are told, or
// without one the owner alone.
Result<> azAudit(const AzCall& call, std::string_view owner_id, std::string_view object_id, std::string_view event,
    std::string_view conversation_id = kNoConversation);

// The same for a change inside a session, with its owner and its conversation.
Result<> azAudit(const AzCall& call, const az::Session& session, std::string_view object_id, std::string_view event);

// Records a change that nobody asked for, and tells the session's owner and agent. Of the session only the
// organisation and the owner must be set.
Result<> azSystemAudit(Transaction& tx, std::string_view object_id, std::string_view event, const az::Session& session);

// The caller's newest rows.
Result<json::Raw> azAuditList(const AzCall& call);

}  // namespace parlivox
