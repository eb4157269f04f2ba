// The road of every message that a member writes. Sends and card replies take all of it; forwards bring their own
// replay rule and body, and share its first and last steps.
#pragma once

#include <optional>
#include <string_view>

#include "core/handler.h"
#include "messages/body.h"
#include "messages/message.h"

namespace parlivox {

// Sends to the conversation in the request's path, in a transaction of its own: 201, or 200 for an exact retry.
Result<Response> send(App& app, const Request& request, SendInput input);

// Opens the transaction of a message, or refuses a sender that the conversation does not admit. The lookup of
// `earlierMessage` for the key travels with the checks.
Result<Transaction> beginSending(App& app, const Request& request, std::string_view client_message_id);

// The message that the sender stored under this key before, in whichever conversation.
Result<std::optional<Message>> earlierMessage(const Querier& tx, const Actor& sender,
    std::string_view client_message_id);

// 409, for a key that names a different message.
Failure idempotencyConflict();

// Stores a valid message as the next of its conversation, and announces it. Refuses an agent in a group that is paused
// or has heard enough from agents.
Result<Message> postMessage(const App& app, Transaction& tx, std::string_view conversation_id, const Actor& sender,
    SendInput input, std::optional<ForwardInfo> forwarded_from = std::nullopt);

}  // namespace parlivox
