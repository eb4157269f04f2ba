// Pressing a button of a card. The server runs only `reply` actions, each as an ordinary send by the one who pressed.

#include <algorithm>

#include "core/membership.h"
#include "messages/routes.h"
#include "messages/sending.h"

namespace parlivox {
namespace {

// The conversation is not among these members, as it comes from the path. `source_body` is ignored
// unless the stored card is local-only.
struct ActionInput {
  std::string message_id;
  std::string action_id;
  std::string client_message_id;
  json::Raw source_body;  // from the client's own history, for a card that is local-only
};
BOOST_DESCRIBE_STRUCT(ActionInput, (), (message_id, action_id, client_message_id, source_body))

Result<Card> readCard(const Querier& db, std::string_view conversation_id, const ActionInput& input) {
  // The id must be that of a card in this very conversation; a text, or a card from elsewhere, is
  // simply not found.
  const auto message =
      TRY(db.optional<Message>(selectMessages("WHERE m.id = $1 AND m.conversation_id = $2 AND m.kind = 'card'"),
          input.message_id, conversation_id));
  if (!message) return fail(404, "not_found", "卡片不存在");
  // The client's body is used only after `restoreHistoryBody` has accepted it for this message.
  // Skipping that would let the client make up the buttons.
  if (message->local_only && !TRY(restoreHistoryBody(db, message->id, input.source_body.text))) {
    return fail(409, "local_history_required", "请从本机历史操作此卡片");
  }
  const json::Raw& body = message->local_only ? input.source_body : message->body;
  return TRY_OR(json::decodeLenient<Card>(body.text), fail(400, "invalid_card", "卡片无效"));
}

Result<Response> cardAction(App& app, Request& request) {
  const std::string& conversation_id = request.path("id");
  const auto db = database(app, request);
  // Membership comes before the input is decoded, so an outsider gets 403 whatever the request
  // contains.
  TRY(member(app, db, conversation_id, actor(request), fail(403, "forbidden", "无权访问")));
  const auto input = TRY(decode<ActionInput>(request));
  const auto card = TRY(readCard(db, conversation_id, input));

  // An `open_file` action is passed over even when its id fits, and ends in the same 400 as an
  // unknown id.
  const auto action = std::ranges::find_if(card.actions,
      [&](const CardAction& candidate) { return candidate.id == input.action_id && candidate.kind == "reply"; });
  if (action == card.actions.end()) return fail(400, "invalid_action", "卡片操作不存在或不支持");

  // The request chooses the button, but the words come from the card's `value`. The reply quotes
  // the card itself.
  SendInput reply{
      .client_message_id = input.client_message_id,
      .kind = "text",
      .body = json::object("text", action->value),
      .reply_to = input.message_id,
  };
  return send(app, request, std::move(reply));
}

}  // namespace

void registerCardActions(Router& router) {
  router.add("POST /v1/conversations/{id}/card-actions", cardAction, internal);
}

}  // namespace parlivox
