// The steps by which an agent leaves an organisation, whether it is deleted or its assigned seat is revoked.
#pragma once

#include <string_view>
#include <vector>

#include "conversations/conversation.h"

namespace parlivox {

// Marks the agent as deleted, ends its credential, and removes its sessions, devices, events and runtime metadata.
// Its row stays, because history refers to it. Deferred statements of `tx`.
void retireAgent(Transaction& tx, std::string_view agent_id);

// The organisation's conversations that the agent owns or is a member of, in the order of their identifiers.
Result<std::vector<Conversation>> conversationsOf(const Querier& db, std::string_view org_id,
    std::string_view agent_id);

// Takes the agent out of the conversation, hands its ownership over if a live member is left, and tells the rest.
Result<> leaveConversation(Transaction& tx, Conversation conversation, std::string_view agent_id);

// Cancels the agent's unfinished tasks, and tells their conversations.
Result<> cancelOpenTasks(Transaction& tx, std::string_view org_id, std::string_view agent_id);

// Emits `member.deleted` to the whole organisation.
void announceDeparture(Transaction& tx, std::string_view org_id, std::string_view agent_id);

}  // namespace parlivox
