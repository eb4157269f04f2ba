// A text costs one round trip of its own under the global lock, however many members will receive it: the check after
// the wait, which carries the membership and the replay lookup. The message and its events travel on as its turn
// passes, or with the commit, and their answer is read once the commit is durable.

#include "messages/sending.h"

#include "core/emit.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "files/file.h"
#include "foundation/crypto.h"
#include "messages/attachments.h"
#include "messages/routes.h"

namespace parlivox {
namespace {

// Where there is no canonical form to compare, the database judges.
Result<bool> sameBody(const Querier& tx, const Message& stored, const json::Raw& body) {
  const std::string held = stored.local_only ? "" : canonical(stored.body.text);
  if (held.empty()) return restoreHistoryBody(tx, stored.id, body.text);
  return held == canonical(body.text);
}

Result<bool> repeats(const Querier& tx, const Message& stored, std::string_view conversation_id,
    const SendInput& input) {
  return stored.conversation_id == conversation_id && stored.kind == input.kind && stored.reply_to == input.reply_to &&
         TRY(sameBody(tx, stored, input.body));
}

// A key that the database cannot hold is never sent, and finds nothing: validation answers it.
pg::Statement replayQuery(const Actor& sender, std::string_view client_message_id) {
  return pg::Statement(selectMessages("WHERE m.sender_id = $1 AND m.client_message_id = $2"), sender.user.id,
      client_message_id);
}

// Nobody but its owner can open a personal file, so the message gets a copy. A file that the sender may not see is left
// to validation. Gives whether it made one.
Result<bool> scopeAttachment(const App& app, Transaction& tx, std::string_view conversation_id, const Actor& sender,
    SendInput& input) {
  if (!carriesAttachment(input.kind)) return false;
  auto body = editableBody(input.body);
  if (!body) return false;
  const auto file = TRY(visibleFile(app, tx, attachmentID(*body).value_or(""), sender));
  if (!file || file->is_folder || !file->conversation_id.empty()) return false;

  TRY(forwardAttachment(app, tx, *body, conversation_id, sender));
  input.body = json::raw(*body);
  return true;
}

using Placement = std::tuple<int64_t, Time>;  // a stored message's number and time

// The number and time of the stored message that a payload names, as its JSON gives them. The database writes the
// time here as `Time::format` does for UTC, so that the event needs no answer from the insert; a test of a message's
// answer, events and history holds the two alike.
constexpr std::string_view kStoredPlacement = R"sql((
      SELECT jsonb_build_object('seq', m.seq, 'created_at', (to_json(m.created_at AT TIME ZONE 'UTC') #>> '{}') || 'Z')
      FROM messages m WHERE m.id = $4::jsonb ->> 'id'))sql";

// One statement passes the agent streak gate, takes the next number and inserts the message. It gives the message's
// number and time, and no row when the gate refuses, in which case it has changed nothing.
//
// A person ends the streak and any pause. An agent in a group lengthens the streak and pauses the group once that is
// full, after which agents are refused. An agent in a direct conversation changes neither, and is never refused.
pg::Statement gatedInsert(int64_t streak_limit, const Message& message) {
  return pg::Statement(
      R"sql(
      WITH advanced AS (
        UPDATE conversations
        SET seq = seq + 1,
            agent_streak = CASE WHEN $2 = 'human' THEN 0
                                WHEN kind = 'group' THEN agent_streak + 1
                                ELSE agent_streak END,
            automation_paused = CASE WHEN $2 = 'human' THEN false
                                     WHEN kind = 'group' THEN agent_streak + 1 >= $3::bigint
                                     ELSE automation_paused END
        WHERE id = $1 AND NOT ($2 = 'agent' AND kind = 'group' AND (automation_paused OR agent_streak >= $3::bigint))
        RETURNING id, seq)
      INSERT INTO messages
        (conversation_id, seq, id, sender_id, client_message_id, kind, body, reply_to, forwarded_from)
      SELECT advanced.id, advanced.seq, $4, $5, $6, $7, $8, NULLIF($9, ''), $10 FROM advanced
      RETURNING seq, created_at)sql",
      message.conversation_id, message.sender_kind, streak_limit, message.id, message.sender_id,
      message.client_message_id, message.kind, message.body, message.reply_to, message.forwarded_from);
}

Failure automationPaused() {
  return fail(409, "automation_paused", "群内自动发言已暂停，等待人类继续");
}

// Takes the number and time that `gatedInsert` gave the message, or refuses as its gate did.
Result<> place(Message& message, const pg::Rows& inserted) {
  const auto placement = TRY(inserted.optional<Placement>());
  if (!placement) return automationPaused();
  std::tie(message.seq, message.created_at) = *placement;
  return {};
}

Result<> storeBehindGate(const Querier& tx, int64_t streak_limit, Message& message) {
  return place(message, TRY(tx.run(gatedInsert(streak_limit, message))));
}

// A secret reaches only the people of the sender's organisation. With a `completion`, the message's number and time
// are the database's (see emitCompleted).
Result<> announce(Transaction& tx, std::string_view org_id, const Message& message, std::string_view completion = {}) {
  constexpr std::string_view kType = "message.created";
  if (message.kind != "secret") {
    emitCompleted(tx, org_id, message.conversation_id, kType, message, completion);
    return {};
  }
  const auto people = TRY(tx.all<std::string>(R"sql(
      SELECT u.id FROM conversation_members m JOIN users u ON u.id = m.user_id
      WHERE m.conversation_id = $1 AND u.org_id = $2 AND u.kind = 'human' AND u.deleted_at IS NULL
      ORDER BY u.id)sql",
      message.conversation_id, org_id));
  emitCompleted(tx, org_id, message.conversation_id, kType, message, people, completion);
  return {};
}

Message draft(std::string_view conversation_id, const Actor& sender, SendInput input,
    std::optional<ForwardInfo> forwarded_from = std::nullopt) {
  return Message{
      .id = newID(),
      .conversation_id = std::string(conversation_id),
      .sender_id = sender.user.id,
      .sender_name = sender.user.display_name,
      .sender_kind = sender.user.kind,
      .client_message_id = std::move(input.client_message_id),
      .kind = std::move(input.kind),
      .body = std::move(input.body),
      .reply_to = std::move(input.reply_to),
      .forwarded_from = std::move(forwarded_from),
  };
}

Result<Response> sendMessage(App& app, Request& request) {
  return send(app, request, TRY(decode<SendInput>(request)));
}

}  // namespace

Result<Response> send(App& app, const Request& request, SendInput input) {
  const Actor& sender = actor(request);
  const std::string& conversation_id = request.path("id");

  auto tx = TRY(beginSending(app, request, input.client_message_id));
  if (const auto stored = TRY(earlierMessage(tx, sender, input.client_message_id))) {
    if (!TRY(repeats(tx, *stored, conversation_id, input))) return idempotencyConflict();
    return writeJSON(200, *stored);
  }

  const bool copied = TRY_VIA(asInvalidMessage, scopeAttachment(app, tx, conversation_id, sender, input));
  TRY(validateBody(app, tx, conversation_id, sender, input));
  if (copied) {
    // A refusal at the gate must take the copy back with it.
    const auto message = TRY(postMessage(app, tx, conversation_id, sender, std::move(input)));
    TRY(tx.commit());
    return writeJSON(201, message);
  }

  // Nothing else is written, so a refusal at the gate, which changes nothing, can be told after the commit.
  Message message = draft(conversation_id, sender, std::move(input));
  const size_t stored = tx.deferRead(gatedInsert(app.config.agent_streak_limit, message));
  TRY(announce(tx, sender.user.org_id, message, kStoredPlacement));
  TRY(tx.commit());
  TRY(place(message, TRY(tx.deferredRows(stored))));
  return writeJSON(201, message);
}

// The membership and the replay are read together with the check after the wait, in the first round trip.
Result<Transaction> beginSending(App& app, const Request& request, std::string_view client_message_id) {
  const Actor& sender = actor(request);
  std::vector<pg::Statement> reads{membershipQuery(request.path("id"), sender), replayQuery(sender, client_message_id)};
  auto tx = TRY(begin(app, request.context(), std::move(reads)));
  TRY(member(app, tx, request.path("id"), sender, fail(403, "forbidden", "无权发送到此会话")));
  return tx;
}

Result<std::optional<Message>> earlierMessage(const Querier& tx, const Actor& sender,
    std::string_view client_message_id) {
  return TRY(tx.run(replayQuery(sender, client_message_id))).optional<Message>();
}

Failure idempotencyConflict() {
  return fail(409, "idempotency_conflict", "唯一编号已经用于另一条消息");
}

Result<Message> postMessage(const App& app, Transaction& tx, std::string_view conversation_id, const Actor& sender,
    SendInput input, std::optional<ForwardInfo> forwarded_from) {
  Message message = draft(conversation_id, sender, std::move(input), std::move(forwarded_from));
  TRY(storeBehindGate(tx, app.config.agent_streak_limit, message));
  TRY(announce(tx, sender.user.org_id, message));
  return message;
}

void registerSending(Router& router) {
  router.add("POST /v1/conversations/{id}/messages", sendMessage, internal);
}

}  // namespace parlivox
