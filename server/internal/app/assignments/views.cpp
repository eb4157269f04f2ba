#include "assignments/assignment.h"
#include "assignments/routes.h"
#include "core/transaction.h"
#include "organizations/members.h"

namespace parlivox {
namespace {

constexpr size_t kMaxListed = 500;
constexpr size_t kPendingPageSize = 100;
constexpr size_t kMaxCursorBytes = 150;

// Administrators see both what leaves and what arrives; others what concerns themselves or the agents they manage.
Result<Response> listAssignments(App& app, Request& request) {
  const User& caller = actor(request).user;
  const auto tx = TRY_VIA(featureFail, begin(app, request.context()));
  const bool manages = TRY(mayManageAgents(app, tx, caller));
  return writeItems(TRY(findAssignments(tx, R"sql(
      WHERE (a.source_org_id = $1 AND ($3 OR agent.id = $2 OR ($4 AND agent.manager_id = $2)))
         OR (a.target_org_id = $1 AND $3)
      ORDER BY a.created_at DESC, a.id
      LIMIT $5)sql",
      caller.org_id, caller.id, caller.isHumanAdmin(), manages, kMaxListed)));
}

Result<Response> listOwnPendingAssignments(App& app, Request& request) {
  const User& caller = actor(request).user;
  if (!caller.isHomeAgent()) return fail(403, "source_agent_only", "仅原属员工可查询自己的待处理外派");
  const std::string& after = request.query("after");
  if (!after.empty() && !clean(after, kMaxCursorBytes)) return fail(400, "invalid_cursor", "外派游标无效");

  const auto tx = TRY(begin(app, request.context()));
  const auto items = TRY(findAssignments(tx, R"sql(
      WHERE a.source_agent_id = $1 AND a.source_org_id = $2 AND a.id > $3
        AND a.joined_at IS NULL AND a.revoked_at IS NULL AND a.expires_at > parlivox_now()
      ORDER BY a.id
      LIMIT $4)sql",
      caller.id, caller.org_id, after, kPendingPageSize));
  const std::string next_after = items.size() == kPendingPageSize ? items.back().id : "";
  return writeJSON(200, json::object("items", items, "next_after", next_after));
}

// For the agent and its manager only. Nobody else learns that the assignment exists.
Result<Response> getOwnAssignment(App& app, Request& request) {
  const User& caller = actor(request).user;
  const auto tx = TRY(begin(app, request.context()));
  const bool manages = TRY(mayManageAgents(app, tx, caller));
  const auto found = TRY(findAssignments(tx,
      "WHERE a.id = $1 AND a.source_org_id = $2 AND (agent.id = $3 OR ($4 AND agent.manager_id = $3))",
      request.path("id"), caller.org_id, caller.id, manages));
  if (found.empty()) return fail(404, "assignment_not_found", "外派不存在");

  const Assignment& assignment = found.front();
  if (assignment.source_agent_id == caller.id && assignment.retired()) return assignmentRetired();
  return writeAssignment(200, assignment);
}

}  // namespace

void registerAssignmentViews(Router& router) {
  router.add("GET /v1/agent-assignments", listAssignments, internal);
  router.add("GET /v1/agent-assignments/pending", listOwnPendingAssignments, featureFail);
  router.add("GET /v1/agent-assignments/{id}", getOwnAssignment, featureFail);
}

}  // namespace parlivox
