// The bodies that clients may send: the rules of each kind, and the means to read and rewrite a body of any shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user.h"
#include "foundation/json.h"

namespace parlivox {

inline constexpr size_t kMaxClientMessageIDBytes = 150;
inline constexpr size_t kMaxBodyBytes = 65536;

// A message as its sender words it.
struct SendInput {
  std::string client_message_id;
  std::string kind;
  json::Raw body;
  std::string reply_to;
};
BOOST_DESCRIBE_STRUCT(SendInput, (), (client_message_id, kind, body, reply_to))

struct CardAction {
  std::string id;
  std::string label;
  std::string kind;   // "reply" or "open_file"
  std::string value;  // the text of the reply, or the file's id
};
BOOST_DESCRIBE_STRUCT(CardAction, (), (id, label, kind, value))

struct Card {
  int64_t version = 0;
  std::string title;
  std::string text;
  std::string status;
  std::vector<CardAction> actions;
};
BOOST_DESCRIBE_STRUCT(Card, (), (version, title, text, status, actions))

// Refuses with 400 `invalid_message` unless the sender may store this message in the conversation.
Result<> validateBody(const App& app, const Querier& tx, std::string_view conversation_id, const Actor& sender,
    const SendInput& input);

// Any error as 400 `invalid_message`, with the error's own text, but a fault, such as a failed read, which stays one.
Error asInvalidMessage(const Error& error);

// Whether `file_id` is an attachment in bodies of this kind. In a text it would be just another key.
bool carriesAttachment(std::string_view kind);

// The members of a body with its keys in order and its numbers as doubles (as written beyond a double), ready to be
// changed and encoded again.
// Nothing unless it is an object.
std::optional<json::Object> editableBody(const json::Raw& body);

// A member of a body, or nothing when it is absent, null or no `T`.
template <class T>
std::optional<T> bodyMember(const json::Object& body, std::string_view key) {
  const auto found = body.find(key);
  if (found == body.end()) return std::nullopt;
  return json::decode<std::optional<T>>(found->second.text).value_or(std::nullopt);
}

inline std::optional<std::string> attachmentID(const json::Object& body) {
  return bodyMember<std::string>(body, "file_id");
}

}  // namespace parlivox
