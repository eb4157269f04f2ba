#include "deletion/conversation.h"

#include <array>

#include "calls/call.h"
#include "core/emit.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "deletion/routes.h"

namespace parlivox {
namespace {

// The tables whose keys to a conversation do not cascade, each before those that it refers to. One statement empties
// each, because replies and the files in a folder refer to rows of their own table.
constexpr std::array<std::string_view, 7> kContentTables{
    "tasks", "calls", "agent_activity", "messages", "files", "conversation_reads", "conversation_members"};

// Gives the members.
Result<Recipients> insertTombstone(Transaction& tx, const Conversation& conversation) {
  return tx.one<Recipients>(R"sql(
      INSERT INTO deleted_conversations (id, org_id, owner_id, member_ids)
      VALUES ($1, $2, $3, ARRAY(SELECT user_id FROM conversation_members WHERE conversation_id = $1 ORDER BY user_id))
      RETURNING member_ids)sql",
      conversation.id, conversation.org_id, conversation.owner_id);
}

// The notices to removed members name the conversation only in their payload.
void deleteEvents(Transaction& tx, const Conversation& conversation) {
  tx.defer("DELETE FROM events WHERE conversation_id = $1", conversation.id);
  tx.defer(R"sql(
      DELETE FROM events
      WHERE conversation_id IS NULL AND type = 'conversation.updated' AND data ->> 'id' = $1 AND org_id = $2)sql",
      conversation.id, conversation.org_id);
}

// There will be no conversation to hold a call record, so the parties only hear that their call has ended.
Result<> abandonCalls(Transaction& tx, const Conversation& conversation) {
  const std::string end_live_calls = returningCall(concat(
      "UPDATE calls c SET state = 'ended', ended_at = parlivox_now() WHERE c.conversation_id = $1 AND ", kCallLive));
  tx.defer(concat(R"sql(
      INSERT INTO deleted_call_rooms (call_id, org_id)
      SELECT c.id, c.org_id FROM calls c WHERE c.conversation_id = $1 AND (NOT c.media_closed OR )sql",
               kCallLive, ") ON CONFLICT DO NOTHING"),
      conversation.id);
  const auto ended = TRY(tx.all<Call>(end_live_calls, conversation.id));
  for (const Call& call : ended) {
    emit(tx, conversation.org_id, kNoConversation, "call.updated", call, {call.caller_id, call.callee_id});
  }
  return {};
}

Result<> requireOwnerOrAdmin(const User& caller, std::string_view owner_id) {
  if (caller.id != owner_id && caller.role != "admin") return fail(403, "forbidden", "需要会话创建者或管理员权限");
  return {};
}

// Former members get the answer that they would have got before. To anyone else the conversation never existed.
Result<Response> answerFromTombstone(const Querier& db, std::string_view id, const User& caller) {
  const auto owner_id = TRY(db.one<std::string>(
      "SELECT owner_id FROM deleted_conversations WHERE id = $1 AND org_id = $2 AND $3 = ANY (member_ids)", id,
      caller.org_id, caller.id));
  TRY(requireOwnerOrAdmin(caller, owner_id));
  return Response{.status = 204};
}

Result<Response> deleteConversation(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");

  auto tx = TRY(begin(app, request.context()));
  const auto conversation =
      TRY(tx.optional<Conversation>(selectConversations("WHERE c.id = $1 AND c.org_id = $2"), id, caller.user.org_id));
  if (!conversation) return answerFromTombstone(tx, id, caller.user);
  TRY(member(app, tx, id, caller, fail(403, "forbidden", "必须是当前会话成员")));
  TRY(requireOwnerOrAdmin(caller.user, conversation->owner_id));

  TRY(deleteConversationTx(tx, *conversation));
  TRY(tx.commit());
  return Response{.status = 204};
}

}  // namespace

Result<> deleteConversationTx(Transaction& tx, const Conversation& conversation) {
  const Recipients members = TRY(insertTombstone(tx, conversation));
  deleteEvents(tx, conversation);
  TRY(abandonCalls(tx, conversation));
  for (const std::string_view table : kContentTables) {
    tx.defer(concat("DELETE FROM ", table, " WHERE conversation_id = $1"), conversation.id);
  }
  tx.defer("DELETE FROM conversations WHERE id = $1", conversation.id);
  emit(tx, conversation.org_id, kNoConversation, "conversation.deleted", json::object("id", conversation.id), members);
  return {};
}

void registerConversationDeletion(Router& router) {
  router.add("DELETE /v1/conversations/{id}", deleteConversation, featureFail);
}

}  // namespace parlivox
