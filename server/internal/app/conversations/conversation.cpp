/*
 * Builds and runs the SQL that finds, stores and announces conversations. For the plain
 * conversation of a pair, `directKey` gives the key by which `lockDirectPair` locks and
 * `findDirectConversation` searches, and under which `insertConversation` stores it. Everything
 * runs in the caller's transaction, and nothing here commits it.
 */
#include "conversations/conversation.h"

#include <algorithm>

#include "core/emit.h"
#include "foundation/crypto.h"
#include "foundation/text.h"

namespace parlivox {

std::string selectConversations(std::string_view rest) {
  return concat("SELECT ", kConversationColumns, " FROM conversations c ", rest);
}

Result<Conversation> readConversation(const Querier& db, std::string_view id) {
  return db.one<Conversation>(selectConversations("WHERE c.id = $1"), id);
}

std::string directKey(std::string_view one_id, std::string_view other_id) {
  // Gives the same key whoever asks: "b" with "a" and "a" with "b" are both "a:b".
  return concat(std::min(one_id, other_id), ":", std::max(one_id, other_id));
}

void lockDirectPair(Transaction& tx, std::string_view direct_key) {
  // Covers a pair that has no conversation yet, where `FOR UPDATE` finds no row to lock. Two pairs
  // with the same hash merely wait for each other.
  tx.defer("SELECT pg_advisory_xact_lock(hashtext('parlivox-direct:' || $1))", direct_key);
}

Result<std::optional<Conversation>> findDirectConversation(Transaction& tx, std::string_view org_id,
    std::string_view direct_key) {
  return tx.optional<Conversation>(selectConversations("WHERE c.org_id = $1 AND c.direct_key = $2 FOR UPDATE"), org_id,
      direct_key);
}

Result<Conversation> insertConversation(Transaction& tx, const NewConversation& draft) {
  const std::string id = newID();
  // Empty strings become null because queries test for null: a direct conversation with a null
  // `direct_key` counts as a session.
  tx.defer(R"sql(
      INSERT INTO conversations
        (id, org_id, kind, title, owner_id, direct_key, management_manager_id, management_employee_id)
      VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), NULLIF($7, ''), NULLIF($8, '')))sql",
      id, draft.org_id, draft.kind, draft.title, draft.owner_id, draft.direct_key, draft.management_manager_id,
      draft.management_employee_id);
  tx.defer("INSERT INTO conversation_members (conversation_id, user_id) SELECT $1, unnest($2::text[])", id,
      draft.member_ids);
  // Read back for the columns that the insert leaves to the database, such as `created_at`.
  return readConversation(tx, id);
}

Result<Conversation> insertDirectConversation(Transaction& tx, std::string_view org_id, std::string_view title,
    std::string_view owner_id, std::string_view other_id) {
  const NewConversation draft{
      .org_id = std::string(org_id),
      .kind = "direct",
      .title = std::string(title),
      .owner_id = std::string(owner_id),
      .member_ids = {std::string(owner_id), std::string(other_id)},
      .direct_key = directKey(owner_id, other_id),
  };
  return insertConversation(tx, draft);
}

void announceConversation(Transaction& tx, std::string_view org_id, const Conversation& conversation) {
  emit(tx, org_id, conversation.id, "conversation.updated", conversation);
}

Failure noConversationAccess() {
  return fail(403, "forbidden", "无权访问会话");
}

}  // namespace parlivox
