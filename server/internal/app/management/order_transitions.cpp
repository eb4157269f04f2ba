/*
 * Holds the rules for moving an order between statuses and leaves the update to its caller.
 * authorizeOrderTransition picks a check by the requested status, and that check looks at the
 * order's present status before anything else. Authority is tested against the order's own
 * organisation and host. The order should be read in the transaction that will update it, or the
 * status tested here may be stale.
 */
#include "management/order_transitions.h"

#include "core/authority.h"

namespace parlivox {
namespace {

// Expiry stops an order from being approved or started. Work that is under way can still be reported.
Result<> requireUnexpired(const ManagementOrder& order) {
  // The instant of expiry itself already counts as expired.
  if (order.expires_at <= Time::now()) return fail(410, "expired", "操作授权已过期");
  return {};
}

Result<> managementIssuerActive(const App& app, const Querier& tx, std::string_view user_id,
    std::string_view capability, const ManagementOrder& order) {
  // The issuer is not the one making this request, so it is loaded by id and then put through the
  // same capability check as a live caller.
  const auto issuer = TRY(absentActor(tx, user_id));
  if (!issuer) return fail(403, "authorization_revoked", "授权人已失效");
  return requireManagement(app, tx, capability, order.org_id, *issuer, order.host_id);
}

Result<> authorizeApproval(const App& app, const Querier& tx, const Actor& caller, const ManagementOrder& order) {
  if (order.status != "pending") return fail(409, "invalid_transition", "仅待批准操作可被批准");
  TRY(requireUnexpired(order));
  TRY(requireManagement(app, tx, kDecisionsApprove, order.org_id, caller, order.host_id));
  // A human with the capability may approve even an order they created. The two limits below bind
  // agents only.
  if (caller.user.isHuman()) return {};
  if (order.action == "host.destroy_employee") {
    return fail(403, "human_approval_required", "销毁员工必须由获授权的真人批准");
  }
  if (order.created_by == caller.user.id) {
    return fail(403, "self_approval_forbidden", "数字员工不能自行批准自身的重大操作申请");
  }
  return {};
}

// Everyone behind the order must still hold their authority. The approver comes last, so the audit row cites theirs.
Result<> authorizeStart(const App& app, const Querier& tx, const Actor& caller, const ManagementOrder& order) {
  if (order.status != "approved" || order.assignee_id != caller.user.id) {
    return fail(403, "invalid_executor", "仅指定员工可领取已批准的操作");
  }
  TRY(requireUnexpired(order));
  TRY(managementIssuerActive(app, tx, order.created_by, kTasksAssign, order));
  // A task is approved on insertion by its creator, who needed kTasksAssign and may lack
  // kDecisionsApprove. Asking for the latter here would keep such a task from ever starting.
  const std::string_view approval = order.action == "task" ? kTasksAssign : kDecisionsApprove;
  TRY(managementIssuerActive(app, tx, order.approved_by, approval, order));
  // The host may have passed to another agent since the order was issued, so the caller must be
  // its node now.
  if (!order.host_id.empty() && !TRY(hostNode(tx, order.host_id, caller))) {
    return fail(403, "host_node_revoked", "机器管理节点已被撤销或接管");
  }
  return {};
}

Result<> authorizeOutcome(const Actor& caller, const ManagementOrder& order) {
  // No capability is asked for: being the assignee of a running order is enough.
  if (order.status != "running" || order.assignee_id != caller.user.id) {
    return fail(403, "invalid_executor", "仅实际领取员工可回报执行结果");
  }
  return {};
}

Result<> authorizeCancellation(const App& app, const Querier& tx, const Actor& caller, const ManagementOrder& order) {
  if (oneOf(order.status, {"completed", "failed", "cancelled"})) {
    return fail(409, "invalid_transition", "终态任务不可改写");
  }
  // The creator may withdraw an order that has not ended, even a running one, without holding a
  // capability.
  if (order.created_by == caller.user.id) return {};
  return requireManagement(app, tx, kDecisionsApprove, order.org_id, caller, order.host_id);
}

}  // namespace

Result<> authorizeOrderTransition(const App& app, const Querier& tx, const Actor& caller, const ManagementOrder& order,
    std::string_view status) {
  // A request for pending matches no branch and gets 400, so an order cannot return to it.
  if (status == "approved") return authorizeApproval(app, tx, caller, order);
  if (status == "running") return authorizeStart(app, tx, caller, order);
  if (status == "completed" || status == "failed") return authorizeOutcome(caller, order);
  if (status == "cancelled") return authorizeCancellation(app, tx, caller, order);
  return fail(400, "invalid_status", "不支持此任务状态");
}

}  // namespace parlivox
