#include "assignments/revocation.h"

#include "assignments/assignment.h"
#include "assignments/routes.h"
#include "calls/expiry.h"
#include "core/authority.h"
#include "core/management_notices.h"
#include "core/transaction.h"
#include "organizations/departure.h"
#include "organizations/members.h"

namespace parlivox {
namespace {

// Its direct conversations stay, with their history, for the members of the target.
Result<> removeSeat(App& app, Transaction& tx, std::string_view org_id, std::string_view seat_id) {
  retireAgent(tx, seat_id);
  TRY(revokeEmployeeManagement(tx, seat_id));
  const auto conversations = TRY(conversationsOf(tx, org_id, seat_id));
  for (const Conversation& conversation : conversations) TRY(leaveConversation(tx, conversation, seat_id));
  TRY(cancelOpenTasks(tx, org_id, seat_id));
  TRY(expireCalls(app, tx));
  announceDeparture(tx, org_id, seat_id);
  return {};
}

Result<> revokeAssignmentTx(App& app, Transaction& tx, const Assignment& assignment) {
  if (assignment.revoked_at) return {};
  tx.defer("UPDATE agent_assignments SET revoked_at = parlivox_now() WHERE id = $1", assignment.id);
  if (!assignment.target_user_id.empty()) {
    TRY(removeSeat(app, tx, assignment.target_org_id, assignment.target_user_id));
  }
  TRY(emitAssignment(tx, assignment.id));
  return {};
}

Result<Response> revokeAssignment(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  const Assignment assignment = TRY(readAssignment(tx, request.path("id")));
  const User agent = TRY(tx.one<User>(selectUsers("WHERE u.id = $1"), assignment.source_agent_id));
  if (request.path().starts_with("/v1/management/")) {
    TRY(requireManagement(app, tx, kEmployeesDestroy, agent.org_id, actor(request)));
  } else if (!leads(actor(request).user, agent)) {
    return fail(403, "source_controlled", "只能由原组织领导或管理员撤回外派");
  }
  TRY(revokeAssignmentTx(app, tx, assignment));
  TRY(tx.commit());
  return Response{.status = 204};
}

}  // namespace

Result<> revokeSourceAssignments(App& app, Transaction& tx, std::string_view agent_id) {
  const auto open =
      TRY(findAssignments(tx, "WHERE a.source_agent_id = $1 AND a.revoked_at IS NULL ORDER BY a.id", agent_id));
  for (const Assignment& assignment : open) TRY(revokeAssignmentTx(app, tx, assignment));
  return {};
}

void registerAssignmentRevocation(Router& router) {
  router.add("DELETE /v1/agent-assignments/{id}", revokeAssignment, featureFail);
  router.add("DELETE /v1/management/assignments/{id}", revokeAssignment, featureFail);
}

}  // namespace parlivox
