// What became of a message at each member. "Received" is derived on every read: one of the member's devices has
// acknowledged the event that carried it. "Processed" is stored, when an agent says so.

#include "core/emit.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "messages/routes.h"

namespace parlivox {
namespace {

// Two routes report and record what members have done with a message. Both check that the caller
// is a member before looking for the message, so an outsider does not learn whether it exists.
// Reading combines the devices' cursors with the rows of `message_receipts`; reporting adds such a
// row. The insert itself decides whether a report is the first, and only a first report is
// committed and announced.
struct MessageReceipt {
  std::string user_id;
  bool received = false;
  // Empty for a member without a stored receipt, which the left join still lists.
  OmitNull<Time> processed_at;
};
BOOST_DESCRIBE_STRUCT(MessageReceipt, (), (user_id, received, processed_at))

struct MessageProcessed {
  // One object serves as both the answer to the agent and the data of the event.
  std::string message_id;
  std::string conversation_id;
  std::string user_id;
  Time processed_at;
};
BOOST_DESCRIBE_STRUCT(MessageProcessed, (), (message_id, conversation_id, user_id, processed_at))

Result<std::string> senderOf(const Querier& tx, std::string_view conversation_id, std::string_view message_id) {
  // Matching the conversation as well makes a message from elsewhere look the same as a missing
  // one, so membership here opens no other conversation.
  auto sender_id = TRY(tx.optional<std::string>("SELECT sender_id FROM messages WHERE id = $1 AND conversation_id = $2",
      message_id, conversation_id));
  if (!sender_id) return fail(404, "message_not_found", "消息不存在于此会话");
  return *std::move(sender_id);
}

// Lists the members of the caller's organisation, the sender among them; members from outside it
// are left out. If the event has id 118, a device whose cursor stands at 118 or later makes it
// received.
Result<Response> messageReceipts(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& conversation_id = request.path("id");
  const std::string& message_id = request.path("message_id");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, conversation_id, caller, fail(403, "forbidden", "无权查看此会话")));
  // Called for its check that the message exists here; the sender is not needed.
  TRY(senderOf(tx, conversation_id, message_id));

  // An event from before the member last joined is withheld from it, so a cursor beyond that event proves nothing.
  const auto receipts = TRY(tx.all<MessageReceipt>(R"sql(
      SELECT m.user_id, r.processed_at,
             EXISTS (SELECT FROM events e JOIN devices d ON d.user_id = e.user_id AND d.ack_cursor >= e.id
                     WHERE e.type = 'message.created' AND e.conversation_id = $1 AND e.data ->> 'id' = $2
                       AND e.user_id = m.user_id AND e.org_id = $3 AND e.created_at >= m.joined_at) AS received
      FROM conversation_members m
      JOIN users u ON u.id = m.user_id AND u.org_id = $3
      LEFT JOIN message_receipts r ON r.message_id = $2 AND r.user_id = m.user_id
      WHERE m.conversation_id = $1
      ORDER BY m.user_id)sql",
      conversation_id, message_id, caller.user.org_id));
  TRY(tx.rollback());
  return writeItems(receipts);
}

Result<Response> markMessageProcessed(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(decode<NoMembers>(request));
  if (!caller.user.isAgent()) return fail(403, "agent_only", "仅接收消息的数字员工可明确上报已处理");
  MessageProcessed report{
      .message_id = request.path("message_id"), .conversation_id = request.path("id"), .user_id = caller.user.id};

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, report.conversation_id, caller, fail(403, "forbidden", "无权访问此会话")));
  const std::string sender_id = TRY(senderOf(tx, report.conversation_id, report.message_id));
  if (sender_id == caller.user.id) return fail(403, "receiver_only", "不能将自己发送的消息上报为接收处理完成");

  // The database supplies the time. An existing receipt returns no row, so an empty result means a
  // repeated report, without a separate check that two simultaneous reports could both pass.
  const auto first_reported_at = TRY(tx.optional<Time>(
      R"sql(
      INSERT INTO message_receipts (message_id, user_id) VALUES ($1, $2)
      ON CONFLICT DO NOTHING RETURNING processed_at)sql",
      report.message_id, report.user_id));
  // A repeat gets the original time: reported at 10:00 and again at 10:05, it answers 10:00.
  // Nothing was written, so there is no commit and no second event.
  if (!first_reported_at) {
    report.processed_at =
        TRY(tx.one<Time>("SELECT processed_at FROM message_receipts WHERE message_id = $1 AND user_id = $2",
            report.message_id, report.user_id));
    return writeJSON(200, report);
  }

  // Must be set before `emit`, which takes the report as the event's data. The event names the
  // message's sender as its recipient.
  report.processed_at = *first_reported_at;
  emit(tx, caller.user.org_id, report.conversation_id, "message.processed", report, {sender_id});
  TRY(tx.commit());
  return writeJSON(200, report);
}

}  // namespace

void registerReceipts(Router& router) {
  router.add("GET /v1/conversations/{id}/messages/{message_id}/receipts", messageReceipts, internal);
  router.add("POST /v1/conversations/{id}/messages/{message_id}/processed", markMessageProcessed, internal);
}

}  // namespace parlivox
