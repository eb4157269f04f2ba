// Messages as clients see them, and how other features read and compare them or store one of the server's own.
//
// A message never changes, except that under device-held history its body leaves the server. It is then local-only:
// it reads as {}, and a client that needs the body supplies it again from its own history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "foundation/json.h"

namespace parlivox {

// The message that another was forwarded from: always the immediate source, never an earlier link of a chain.
struct ForwardInfo {
  std::string message_id;
  std::string conversation_id;
  std::string sender_id;
  std::string sender_name;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(ForwardInfo, (), (message_id, conversation_id, sender_id, sender_name, created_at))

struct Message {
  std::string id;
  std::string conversation_id;
  int64_t seq = 0;  // 1, 2, 3... within the conversation, without gaps
  std::string sender_id;
  std::string sender_name;
  std::string sender_kind;
  std::string client_message_id;  // unique among all messages of the sender
  std::string kind;
  json::Raw body;
  OmitEmpty<std::string> reply_to;
  Time created_at;
  OmitEmpty<IfReadable<ForwardInfo>> forwarded_from;  // of a row that holds something else, nothing
  OmitEmpty<bool> expired;                            // the file version that the body names
  OmitEmpty<bool> local_only;
};
BOOST_DESCRIBE_STRUCT(Message, (),
    (id, conversation_id, seq, sender_id, sender_name, sender_kind, client_message_id, kind, body, reply_to, created_at,
        forwarded_from, expired, local_only))

// The condition on `m` that the server still holds the body.
inline constexpr std::string_view kBodyHeld =
    "(m.body_purged_at IS NULL AND (m.delivery_expires_at IS NULL OR m.delivery_expires_at > parlivox_now()))";

// A statement that gives `Message` rows. The table is called `m`: selectMessages("WHERE m.id = $1").
std::string selectMessages(std::string_view rest);

// One text for all spellings of a JSON value: keys in byte order, numbers by their value as doubles, no white space.
// Empty for a text that is not JSON, or that holds a number too large for a double unless `numbers` keeps it as
// written.
std::string canonical(std::string_view text, json::Numbers numbers = json::Numbers::doubles);

// Whether the text is JSON that the database can be asked to take: no string holds NUL, no number has more digits
// after the point than the database keeps, and exponents are bounded, singly and together. The database writes every
// number out in full, so one message full of 1e999 would otherwise come back as ten megabytes for every reader.
bool storableJSON(std::string_view text);

// Whether a body that a client supplies from its own history is the one that the message was sent with. One that the
// database cannot read as JSON is not; like any failed statement, that lookup ends a transaction. Any other failure of
// the lookup is no answer, and is given as the error.
Result<bool> restoreHistoryBody(const Querier& db, std::string_view message_id, std::string_view body);

// A message that the server writes in a member's name.
struct ServerMessage {
  std::string conversation_id;
  std::string sender_id;
  std::string client_message_id;
  std::string kind;
  json::Raw body;
  std::optional<Time> created_at;  // now, unless given
};

// Stores it as the next message of its conversation. Nothing is validated, the agent streak neither limits nor counts
// it, and announcing it is left to the caller.
Result<Message> storeServerMessage(Transaction& tx, const ServerMessage& draft);

}  // namespace parlivox
