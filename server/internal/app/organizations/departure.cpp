/*
 * Carries out an agent's departure in separate steps that share the caller's transaction; nothing
 * here commits. conversationsOf finds the conversations concerned, and leaveConversation takes one
 * at a time, removing the agent and picking a new owner through successor. retireAgent works on
 * the user row and the tables that hang from it, while cancelOpenTasks ends unfinished work.
 */
#include "organizations/departure.h"

#include "core/emit.h"
#include "foundation/text.h"
#include "tasks/task.h"

namespace parlivox {
namespace {

// People before agents, administrators before members, then whoever has been there longest.
Result<std::optional<std::string>> successor(const Querier& db, std::string_view conversation_id) {
  // Descending order puts true before false, so a human who joined yesterday comes before an agent
  // who joined last year. The id settles equal join times, and an empty result means no live
  // member is left.
  return db.optional<std::string>(R"sql(
      SELECT u.id
      FROM conversation_members m JOIN users u ON u.id = m.user_id
      WHERE m.conversation_id = $1 AND u.deleted_at IS NULL
      ORDER BY u.kind = 'human' DESC, u.role = 'admin' DESC, m.joined_at, u.id
      LIMIT 1)sql",
      conversation_id);
}

}  // namespace

void retireAgent(Transaction& tx, std::string_view agent_id) {
  // COALESCE keeps the first deletion time if the agent is retired again.
  tx.defer(R"sql(
      UPDATE users
      SET deleted_at = COALESCE(deleted_at, parlivox_now()), agent_token_hash = NULL, password_hash = '',
          last_seen = NULL, realtime_audio = false, video_input = false, video_output = false
      WHERE id = $1)sql",
      agent_id);
  for (const std::string_view table : {"sessions", "devices", "events", "agent_runtime_metadata"}) {
    tx.defer(concat("DELETE FROM ", table, " WHERE user_id = $1"), agent_id);
  }
}

Result<std::vector<Conversation>> conversationsOf(const Querier& db, std::string_view org_id,
    std::string_view agent_id) {
  // Testing membership with IN rather than a join returns a conversation once, even if the agent
  // both owns it and belongs to it.
  return db.all<Conversation>(selectConversations(R"sql(
      WHERE c.org_id = $1
        AND (c.owner_id = $2 OR c.id IN (SELECT conversation_id FROM conversation_members WHERE user_id = $2))
      ORDER BY c.id)sql"),
      org_id, agent_id);
}

Result<> leaveConversation(Transaction& tx, Conversation conversation, std::string_view agent_id) {
  tx.defer("DELETE FROM conversation_reads WHERE conversation_id = $1 AND user_id = $2", conversation.id, agent_id);
  // Queued before the search for a successor, which does not itself exclude the departing agent.
  tx.defer("DELETE FROM conversation_members WHERE conversation_id = $1 AND user_id = $2", conversation.id, agent_id);
  if (conversation.owner_id == agent_id) {
    if (const auto owner_id = TRY(successor(tx, conversation.id))) {
      conversation.owner_id = *owner_id;
      tx.defer("UPDATE conversations SET owner_id = $2 WHERE id = $1", conversation.id, conversation.owner_id);
    }
  }
  // The by-value copy already carries the new owner here, or the old one if there was no
  // successor.
  announceConversation(tx, conversation.org_id, conversation);
  return {};
}

Result<> cancelOpenTasks(Transaction& tx, std::string_view org_id, std::string_view agent_id) {
  const auto cancelled = TRY(tx.all<Task>(returningTask(R"sql(
      UPDATE tasks t SET status = 'cancelled', version = version + 1, updated_at = parlivox_now()
      WHERE t.agent_id = $1 AND t.status IN ('pending', 'running', 'waiting_input'))sql"),
      agent_id));
  for (const Task& task : cancelled) announceTask(tx, org_id, task);
  return {};
}

void announceDeparture(Transaction& tx, std::string_view org_id, std::string_view agent_id) {
  emit(tx, org_id, kNoConversation, "member.deleted", json::object("id", agent_id));
}

}  // namespace parlivox
