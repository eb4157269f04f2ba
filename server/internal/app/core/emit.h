// The one writer of events: a row for each recipient, in the transaction that makes the change.
//
// The rows are deferred statements of `tx`, so a failure to write them surfaces at its next statement or its commit.
// Deleted members get nothing, and neither do those of another organisation unless they are the manager or the
// employee of the conversation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace parlivox {

inline constexpr std::string_view kNoConversation;

using Recipients = std::vector<std::string>;

namespace detail {

void emitEncoded(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view type,
    std::string_view data, const Recipients* recipients, std::string_view completion = {});

}  // namespace detail

// As `emit` to the members of the conversation, with a payload that the database completes when it writes the rows:
// `completion` is an SQL expression, which may name the payload as $4::jsonb, of an object whose members replace
// those of the payload. When it is NULL nothing is written; when it is empty this is `emit`. So an event can tell what
// a write deferred before it (Transaction::deferRead) stored, without waiting for that write's answer.
template <class Payload>
void emitCompleted(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view type,
    const Payload& payload, std::string_view completion) {
  detail::emitEncoded(tx, org_id, conversation_id, type, json::encode(payload), nullptr, completion);
}

template <class Payload>
void emitCompleted(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view type,
    const Payload& payload, const Recipients& recipients, std::string_view completion) {
  detail::emitEncoded(tx, org_id, conversation_id, type, json::encode(payload), &recipients, completion);
}

// To the members of the conversation, or without one to the whole organisation.
template <class Payload>
void emit(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view type,
    const Payload& payload) {
  detail::emitEncoded(tx, org_id, conversation_id, type, json::encode(payload), nullptr);
}

// To these members, in this order. An empty list is nobody.
template <class Payload>
void emit(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view type,
    const Payload& payload, const Recipients& recipients) {
  detail::emitEncoded(tx, org_id, conversation_id, type, json::encode(payload), &recipients);
}

}  // namespace parlivox
