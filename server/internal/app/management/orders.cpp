/*
 * Issues orders to agents, moves them between statuses and lists them with their reports. Issuing
 * checks and hashes the input, then in one transaction checks the assignee and the caller's
 * authority, looks for an earlier order with the same request_id, inserts, notifies and commits. A
 * change loads an order that the caller may see, compares versions, asks authorizeOrderTransition,
 * then updates, notifies and commits. Each change raises the version, which the next one must send
 * as expected_version.
 */
#include "management/orders.h"

#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "management/order_transitions.h"
#include "management/page.h"
#include "management/rules.h"

namespace parlivox {
namespace {

constexpr size_t kMaxInstructionBytes = 20'000;
constexpr size_t kMaxOrderSummaryBytes = 20'000;

// Clients see the digest of this record's encoding, so the order of its members is fixed.
struct OrderInput {
  // Chosen by the client so that it can repeat a request without creating a second order. It is
  // looked up together with the creator, so two creators may use the same value.
  std::string request_id;
  std::string assignee_id;
  std::string host_id;
  std::string action;
  std::string instruction;
  std::string reason;
  Time expires_at;
  // Must be true to give an order to an agent of another organisation. It adds no authority, which
  // is still checked.
  bool cross_organization = false;
};
BOOST_DESCRIBE_STRUCT(OrderInput, (),
    (request_id, assignee_id, host_id, action, instruction, reason, expires_at, cross_organization))

struct OrderWithDigest : ManagementOrder {
  // Read to compare a repeated request with the first one.
  std::string request_hash;
};
BOOST_DESCRIBE_STRUCT(OrderWithDigest, (ManagementOrder), (request_hash))

struct TransitionInput {
  // The default of 0 is refused, so a change must name the version it was based on.
  int64_t expected_version = 0;
  std::string status;
  std::string summary;
};
BOOST_DESCRIBE_STRUCT(TransitionInput, (), (expected_version, status, summary))

std::string selectOrders(std::string_view rest) {
  return concat("SELECT ", kManagementOrderColumns, " FROM management_orders ", rest);
}

std::string returningOrder(std::string_view statement) {
  // RETURNING hands back the row as stored, so the reply and the notice carry values set in SQL,
  // such as the raised version, without a second read.
  return concat(statement, " RETURNING ", kManagementOrderColumns);
}

// Whoever may issue or approve the orders of an organisation and host sees them all.
Result<bool> overseesOrders(const App& app, const Querier& db, const Actor& caller, std::string_view org_id,
    std::string_view host_id) {
  if (TRY(holdsCapability(app, db, kTasksAssign, org_id, caller, host_id))) return true;
  return holdsCapability(app, db, kDecisionsApprove, org_id, caller, host_id);
}

Result<bool> managementOrderVisible(const App& app, const Querier& db, const Actor& caller,
    const ManagementOrder& order) {
  // The assignee, creator and approver see the order without holding a capability, even after
  // losing the one they acted under.
  if (oneOf(caller.user.id, {order.assignee_id, order.created_by, order.approved_by})) return true;
  return overseesOrders(app, db, caller, order.org_id, order.host_id);
}

// The order that the path names.
Result<ManagementOrder> visibleOrder(const App& app, const Querier& db, const Request& request) {
  auto order = TRY(db.one<ManagementOrder>(selectOrders("WHERE id = $1"), request.path("id")));
  // Answers 404 and not 403, so the reply does not confirm that the order exists.
  if (!TRY(managementOrderVisible(app, db, actor(request), order))) return fail(404, "not_found", "管理任务不存在");
  return order;
}

Result<OrderInput> readOrderInput(const Request& request) {
  auto input = TRY(decode<OrderInput>(request));
  if (!clean(input.request_id, kMaxManagementRequestIDBytes) || !clean(input.instruction, kMaxInstructionBytes) ||
      !validManagementReason(input.reason) || !validManagementExpiry(input.expires_at)) {
    return fail(400, "invalid_order", "任务编号、内容、理由和有效期不完整");
  }
  // Action and host must agree: task with host_id=h1 is refused, and so is host.restart_employee
  // without a host. Later checks rely on this when they treat a non-empty host_id as the mark of a
  // machine operation.
  if (oneOf(input.action, {"task", "decision"})) {
    if (!input.host_id.empty()) return fail(400, "invalid_host", "业务任务不得使用宿主管理权限");
  } else if (oneOf(input.action, {"host.create_employee", "host.destroy_employee", "host.restart_employee"})) {
    if (input.host_id.empty()) return fail(400, "host_required", "机器操作必须指定宿主机");
  } else {
    return fail(400, "invalid_action", "不支持此管理操作");
  }
  return input;
}

// The assignee, provided that the caller may give it this order.
Result<User> commandableAssignee(const App& app, const Querier& tx, const Actor& caller, const OrderInput& input) {
  auto assignee = TRY(namedAgent(tx, input.assignee_id));
  if (!assignee) return errNoRows();
  if (assignee->org_id != caller.user.org_id && !input.cross_organization) {
    return fail(403, "cross_organization_confirmation_required", "跨组织调度需明确确认并说明理由");
  }
  // Authority is needed in the assignee's organisation, which becomes the order's org_id, and not
  // in the caller's.
  TRY(requireManagement(app, tx, kTasksAssign, assignee->org_id, caller, input.host_id));
  // Here it is the assignee, not the caller, who must be the host's node. The same test is
  // repeated when the assignee starts the order.
  if (!input.host_id.empty() && !TRY(hostNode(tx, input.host_id, Actor{.user = *assignee}))) {
    return fail(403, "wrong_host_node", "机器操作只能分派给当前管理节点");
  }
  return *std::move(assignee);
}

// A task is approved by being issued; every other order waits for an approver.
Result<ManagementOrder> insertOrder(Transaction& tx, const User& creator, const User& assignee, const OrderInput& input,
    std::string_view digest) {
  // This becomes $12. For a task the row starts as approved, with the creator as approver and the
  // present time as approved_at. For a decision it starts as pending, with no approver and a NULL
  // approved_at until updateManagementOrder sets them.
  const bool approved = input.action == "task";
  return tx.one<ManagementOrder>(returningOrder(R"sql(
      INSERT INTO management_orders (id, org_id, host_id, created_by, assignee_id, request_id, request_hash, action,
                                     instruction, reason, expires_at, status, approved_by, approved_at)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, CASE WHEN $12 THEN 'approved' ELSE 'pending' END,
              CASE WHEN $12 THEN $4 ELSE '' END, CASE WHEN $12 THEN parlivox_now() END))sql"),
      newID(), assignee.org_id, input.host_id, creator.id, assignee.id, input.request_id, digest, input.action,
      input.instruction, input.reason, input.expires_at, approved);
}

Result<Response> createManagementOrder(App& app, Request& request) {
  const Actor& caller = actor(request);
  const OrderInput input = TRY(readOrderInput(request));
  // Hashes the decoded record and not the raw body, so spacing in the JSON does not matter, but a
  // change to a member does. A retry must therefore repeat even expires_at exactly.
  const std::string digest = hash(json::encode(input));

  auto tx = TRY(begin(app, request.context()));
  // Runs before the search for an earlier order, so a retry also needs present authority. Likewise
  // readOrderInput refuses a retry once expires_at has passed.
  const User assignee = TRY(commandableAssignee(app, tx, caller, input));
  const auto earlier =
      TRY(tx.optional<OrderWithDigest>(concat("SELECT request_hash, ", kManagementOrderColumns,
                                           " FROM management_orders WHERE created_by = $1 AND request_id = $2"),
          caller.user.id, input.request_id));
  if (earlier) {
    if (earlier->request_hash != digest) return fail(409, "idempotency_conflict", "同一请求编号的内容不能改变");
    // The type argument leaves request_hash out of the reply. Nothing was inserted, so there is
    // nothing to commit and no second notice, and 200 instead of 201 marks the repeat.
    return writeJSON<ManagementOrder>(200, *earlier);
  }

  const ManagementOrder order = TRY(insertOrder(tx, caller.user, assignee, input, digest));
  // Comes before the commit, so that a failed notice abandons the order too.
  TRY(notifyManagementOrder(tx, order));
  TRY(tx.commit());
  return writeJSON(201, order);
}

Result<Response> updateManagementOrder(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<TransitionInput>(request));
  if (input.expected_version <= 0 || !clean(input.summary, kMaxOrderSummaryBytes)) {
    return fail(400, "invalid_report", "操作需要版本号及审批或执行说明");
  }

  auto tx = TRY(begin(app, request.context()));
  // Visibility is settled before version and status, so a caller who may not see the order learns
  // nothing of its state from the error.
  const ManagementOrder order = TRY(visibleOrder(app, tx, request));
  // A client that read version 3 sends 3. If the order has moved to 4 since, the client is refused
  // and must read it again.
  if (order.version != input.expected_version) return fail(409, "version_conflict", "任务状态已改变，请重新读取");
  // Must pass before the update, whose SQL would take whatever status it is given. Only a move to
  // approved sets approved_by and approved_at. Later moves keep them, and authorizeStart reads
  // approved_by to check the approver again.
  TRY(authorizeOrderTransition(app, tx, caller, order, input.status));

  // The audit trigger files a report under the new version.
  const auto changed = TRY(tx.one<ManagementOrder>(returningOrder(R"sql(
      UPDATE management_orders
      SET status = $2, summary = $3, version = version + 1, updated_at = parlivox_now(),
          approved_by = CASE WHEN $2 = 'approved' THEN $4 ELSE approved_by END,
          approved_at = CASE WHEN $2 = 'approved' THEN parlivox_now() ELSE approved_at END
      WHERE id = $1)sql"),
      order.id, input.status, input.summary, caller.user.id));
  TRY(notifyManagementOrder(tx, changed));
  TRY(tx.commit());
  return writeJSON(200, changed);
}

// Newest first. The caller's own orders are listed whichever organisation and host it asks for.
Result<Response> managementOrders(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& org_id = queriedOrg(request);
  const std::string& host_id = request.query("host_id");
  auto tx = TRY(begin(app, request.context()));
  // A caller without oversight is not refused; the flag only closes the second branch of the
  // WHERE. For an overseer host_id must match exactly, so another's order for host h1 is listed
  // only when host_id=h1 is asked for.
  const bool overseer = TRY(overseesOrders(app, tx, caller, org_id, host_id));
  // The page resumes below the (created_at, id) pair of the order that before names. The id
  // settles ties, so orders created at the same instant are neither skipped nor repeated. A before
  // that matches no order makes the comparison NULL and gives an empty page.
  const auto orders = TRY(tx.all<ManagementOrder>(selectOrders(R"sql(
      WHERE ($1 IN (created_by, assignee_id, approved_by) OR ($2 AND org_id = $3 AND host_id = $4))
        AND ($5 = '' OR id = $5)
        AND ($6 = '' OR (created_at, id) < (SELECT b.created_at, b.id FROM management_orders b WHERE b.id = $6))
      ORDER BY created_at DESC, id DESC
      LIMIT $7)sql"),
      caller.user.id, overseer, org_id, host_id, request.query("id"), request.query("before"), kManagementPageSize));
  return writeJSON(200, json::object("items", orders, "next_before", nextCursor(orders)));
}

Result<Response> managementOrderReports(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  const ManagementOrder order = TRY(visibleOrder(app, tx, request));
  // No id is selected, so next_after stays empty. The query has no LIMIT and returns the whole
  // history at once, lowest version first.
  return managementJSONRows(TRY(tx.all<RenderedRow>(
      "SELECT row_to_json(r) AS document FROM management_order_reports r WHERE r.order_id = $1 ORDER BY r.version",
      order.id)));
}

}  // namespace

void registerManagementOrders(Router& authenticated) {
  authenticated.add("GET /v1/management/orders", managementOrders, featureFail);
  authenticated.add("POST /v1/management/orders", createManagementOrder, featureFail);
  authenticated.add("PATCH /v1/management/orders/{id}", updateManagementOrder, featureFail);
  authenticated.add("GET /v1/management/orders/{id}/reports", managementOrderReports, featureFail);
}

}  // namespace parlivox
