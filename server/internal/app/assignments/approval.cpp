/*
 * Lets an agent ask its direct manager to confirm an assignment, and lets that manager approve or
 * reject it. Both handlers decode the body, open a transaction, lock the assignment through
 * `lockApprovable`, check who is calling, and finish a change with `commitAssignment`. Asking also
 * posts a message to the direct conversation of the two in the same transaction, so the request
 * and its message are committed together.
 */
#include "assignments/assignment.h"
#include "assignments/routes.h"
#include "conversations/conversation.h"
#include "core/emit.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "messages/message.h"
#include "organizations/members.h"

namespace parlivox {
namespace {

struct ApprovalInput {
  std::string decision;  // ignored when asking
};
BOOST_DESCRIBE_STRUCT(ApprovalInput, (), (decision))

// An assignment that is still in force, and whose agent has a manager able to decide on it.
Result<Assignment> lockApprovable(const App& app, Transaction& tx, std::string_view id) {
  // The lock covers the agent's user row too, so its manager cannot change between these checks
  // and the commit.
  Assignment assignment = TRY(lockAssignment(tx, id));
  const User agent = TRY(readMember(tx, assignment.source_org_id, assignment.source_agent_id));
  if (assignment.retired()) return assignmentRetired();
  if (agent.manager_id.empty() || agent.manager_id == agent.id) {
    return fail(409, "manager_missing", "请管理员先指定直属领导");
  }
  const User manager = TRY(readMember(tx, agent.org_id, agent.manager_id));
  // The manager's right is checked on every new request and decision, so one who has since lost it
  // can no longer decide.
  if (!TRY_VIA(internal, mayManageAgents(app, tx, manager))) {
    return fail(403, "manager_unauthorized", "领导管理授权已失效");
  }
  return assignment;
}

// The plain direct conversation of the agent and its manager, made if they have none.
Result<Conversation> managerConversation(Transaction& tx, const Assignment& assignment) {
  const std::string& org_id = assignment.source_org_id;
  const std::string& agent_id = assignment.source_agent_id;
  const std::string& manager_id = assignment.current_manager_id;
  const std::string key = directKey(agent_id, manager_id);
  // Locked before the search, or two requests could both find no conversation and each insert one.
  lockDirectPair(tx, key);

  const auto existing = TRY(findDirectConversation(tx, org_id, key));
  if (!existing) {
    Conversation created = TRY(insertDirectConversation(tx, org_id, kDefaultDirectTitle, agent_id, manager_id));
    announceConversation(tx, org_id, created);
    return created;
  }
  // An old conversation may have lost a member: with only the agent left the count is 1, and the
  // request fails rather than post where the manager would not see it.
  const bool both_present = TRY(
      tx.one<bool>("SELECT count(*) = 2 FROM conversation_members WHERE conversation_id = $1 AND user_id IN ($2, $3)",
          existing->id, agent_id, manager_id));
  if (!both_present) return fail(409, "manager_conversation_unavailable", "与直属领导的会话不可用，请管理员处理");
  return *existing;
}

Result<> postApprovalMessage(Transaction& tx, const Assignment& assignment) {
  const Conversation conversation = TRY(managerConversation(tx, assignment));
  const ServerMessage draft{
      .conversation_id = conversation.id,
      .sender_id = assignment.source_agent_id,
      .client_message_id = "assignment-" + newID(),
      .kind = "assignment_approval",
      .body = json::object("assignment_id", assignment.id),
  };
  emit(tx, conversation.org_id, conversation.id, "message.created", TRY(storeServerMessage(tx, draft)));
  return {};
}

// Each manager is asked once. Only a change of manager clears a decision.
Result<Response> requestAssignmentApproval(App& app, Request& request) {
  TRY(decode<ApprovalInput>(request));

  auto tx = TRY(begin(app, request.context()));
  const Assignment assignment = TRY(lockApprovable(app, tx, request.path("id")));
  if (actor(request).user.id != assignment.source_agent_id) return fail(403, "source_agent_only", "仅原员工可发起确认");
  if (assignment.joined_at) return fail(409, "already_joined", "外派已加入");
  // Answers a repeated request with the assignment as it stands, posts no second message, and
  // keeps a decision that this manager has made.
  if (assignment.currentManagerAsked()) return writeAssignment(200, assignment);

  // The new manager and the cleared decision go into one statement, so that a former manager's
  // "approve" never counts as the new one's.
  tx.defer(R"sql(
      UPDATE agent_assignments
      SET approval_requested_at = parlivox_now(), approval_manager_id = $2,
          approval_decision = NULL, approval_decided_at = NULL
      WHERE id = $1)sql",
      assignment.id, assignment.current_manager_id);
  TRY(postApprovalMessage(tx, assignment));
  return commitAssignment(tx, 200, assignment.id);
}

Result<Response> decideAssignment(App& app, Request& request) {
  const auto input = TRY(decode<ApprovalInput>(request));
  if (!oneOf(input.decision, {"approve", "reject"})) return fail(400, "invalid_decision", "请选择同意或拒绝");

  auto tx = TRY(begin(app, request.context()));
  const Assignment assignment = TRY(lockApprovable(app, tx, request.path("id")));
  // Being the manager is not enough: after a change of manager, the new one is refused until the
  // agent asks again.
  if (actor(request).user.id != assignment.current_manager_id || !assignment.currentManagerAsked()) {
    return fail(403, "manager_required", "仅当前直属领导可确认员工发起的外派");
  }
  // Repeating "approve" succeeds without a write, while "reject" after "approve" is a conflict. An
  // empty decision passes both checks.
  if (assignment.approval_decision == input.decision) return writeAssignment(200, assignment);
  if (!assignment.approval_decision.empty()) return fail(409, "decision_conflict", "该外派已有确认结果");

  tx.defer("UPDATE agent_assignments SET approval_decision = $2, approval_decided_at = parlivox_now() WHERE id = $1",
      assignment.id, input.decision);
  return commitAssignment(tx, 200, assignment.id);
}

}  // namespace

void registerAssignmentApproval(Router& router) {
  router.add("POST /v1/agent-assignments/{id}/request-approval", requestAssignmentApproval, featureFail);
  router.add("POST /v1/agent-assignments/{id}/decision", decideAssignment, featureFail);
}

}  // namespace parlivox
