/*
 * Deletes an agent through one handler that serves both the member route and the management route.
 * It refuses what it can before it waits for the writers' lock, then checks the target inside the
 * transaction, so that the checks and the deletion see the same state. Assignments, belongings,
 * conversations, calls and tasks are dealt with in that one transaction, and a failure before the
 * commit leaves them all as they were.
 */
#include "assignments/revocation.h"
#include "calls/expiry.h"
#include "core/authority.h"
#include "core/management_notices.h"
#include "core/transaction.h"
#include "deletion/conversation.h"
#include "deletion/routes.h"
#include "files/blob_store.h"
#include "organizations/departure.h"

namespace parlivox {
namespace {

// Clears the avatar only in the table: the `User` that `deleteAgent` read earlier keeps the old
// id, which it needs for the blob. Files that belong to a conversation are not touched here.
void deleteBelongings(Transaction& tx, std::string_view agent_id) {
  tx.defer("UPDATE users SET avatar_id = '' WHERE id = $1", agent_id);
  tx.defer("DELETE FROM user_avatars WHERE user_id = $1", agent_id);
  tx.defer("DELETE FROM conversation_reads WHERE user_id = $1", agent_id);
  tx.defer("DELETE FROM files WHERE owner_id = $1 AND conversation_id IS NULL", agent_id);
}

// Groups go on without the agent. Its direct conversations go with it.
Result<> deleteAgentTx(App& app, Transaction& tx, const User& agent) {
  TRY(revokeSourceAssignments(app, tx, agent.id));
  retireAgent(tx, agent.id);
  deleteBelongings(tx, agent.id);
  const auto conversations = TRY(conversationsOf(tx, agent.org_id, agent.id));
  for (const Conversation& conversation : conversations) {
    TRY(conversation.isGroup() ? leaveConversation(tx, conversation, agent.id)
                               : deleteConversationTx(tx, conversation));
  }
  TRY(expireCalls(app, tx));
  TRY(cancelOpenTasks(tx, agent.org_id, agent.id));
  return revokeEmployeeManagement(tx, agent.id);
}

Result<Response> deleteAgent(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  const std::string& org_id = managementOrg(request);
  const bool from_console = !request.path("org_id").empty();
  // The management route leaves the caller's rights to `requireManagement`, which runs under the
  // lock. Neither route lets a caller delete itself.
  if (id == caller.user.id || (!from_console && !caller.user.isHumanAdmin())) {
    return fail(403, "forbidden", "仅管理员可删除其他数字员工");
  }

  auto tx = TRY(begin(app, request.context()));
  if (from_console) TRY(requireManagement(app, tx, kEmployeesDestroy, org_id, caller));
  // The query does not filter on `deleted_at`, so an agent deleted before is still found, and a
  // repeated request gets 204 with nothing announced twice.
  const User agent = TRY(tx.one<User>(selectUsers("WHERE u.id = $1 AND u.org_id = $2"), id, org_id));
  if (!agent.isAgent()) return fail(403, "agent_only", "仅支持删除数字员工");
  if (agent.isAssignedSeat()) return fail(403, "source_controlled", "外派员工只能由原组织领导或管理员撤回");
  if (TRY(tx.exists("SELECT FROM users WHERE id = $1 AND deleted_at IS NOT NULL", id))) return Response{.status = 204};

  TRY(deleteAgentTx(app, tx, agent));
  if (from_console) TRY(notifyManagementAudit(tx, org_id, id, caller));
  announceDeparture(tx, org_id, id);
  TRY(tx.commit());

  // Only now, so that a deletion that fails never loses the picture.
  removeAvatarBlob(app, agent.avatar_id);
  return Response{.status = 204};
}

}  // namespace

void registerAgentDeletion(Router& router) {
  router.add("DELETE /v1/members/{id}", deleteAgent, featureFail);
  router.add("DELETE /v1/management/organizations/{org_id}/members/{id}", deleteAgent, featureFail);
}

}  // namespace parlivox
