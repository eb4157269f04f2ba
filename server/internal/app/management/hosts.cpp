/*
 * Keeps the register of hosts and of which agent runs on which. Both writers check the request
 * body first, then open a transaction, require a platform admin, resolve the named agent, write
 * and commit, so a refusal on the way leaves before the commit. Revoking a host also revokes its
 * open grants in the same transaction. hostActive answers for one host and guards the binding of
 * members here.
 */
#include "management/hosts.h"

#include "core/authority.h"
#include "core/transaction.h"
#include "management/rules.h"

namespace parlivox {
namespace {

constexpr size_t kMaxHostIDBytes = 100;

struct HostInput {
  std::string node_id;
  std::string reason;
  bool revoked = false;
};
BOOST_DESCRIBE_STRUCT(HostInput, (), (node_id, reason, revoked))

struct BindingInput {
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(BindingInput, (), (reason))

Error hostWriteFailure(const Error& error) {
  // The insert absorbs a clash on id, so a unique violation that still arrives is taken to mean
  // that the node already serves another host. Other errors pass unchanged.
  return error.uniqueViolation() ? featureFailure(409, "host_node_in_use", "该节点已负责另一台有效宿主机") : error;
}

// Registers, changes, revokes or reinstates a host. Grants that fell with a host stay revoked when it returns.
Result<Response> setManagementHost(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  const auto input = TRY(decode<HostInput>(request));
  if (!clean(id, kMaxHostIDBytes) || !validUTF8(id) || !validManagementReason(input.reason)) {
    return fail(400, "invalid_host", "宿主机标识与理由必填");
  }

  auto tx = TRY(begin(app, request.context()));
  if (!platformAdmin(app, caller)) return fail(403, "platform_admin_required", "宿主机管理节点需由平台管理员确认");
  const auto node = TRY(namedAgent(tx, input.node_id));
  if (!node || node->isAssignedSeat()) return fail(400, "invalid_node", "管理节点必须是有效的原属数字员工");

  // The upsert takes revoked_at from this request alone: revoked = false clears it, and revoking
  // again moves the time forward. created_by keeps whoever registered the host first.
  TRY_VIA(hostWriteFailure, tx.exec(R"sql(
      INSERT INTO management_hosts (id, node_id, created_by, reason, revoked_at)
      VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN parlivox_now() END)
      ON CONFLICT (id) DO UPDATE SET node_id = $2, reason = $4, revoked_at = EXCLUDED.revoked_at)sql",
                                id, node->id, caller.user.id, input.reason, input.revoked));
  if (input.revoked) {
    // Only open grants are touched, so those revoked earlier keep their original time.
    tx.defer(R"sql(
        UPDATE management_grants SET revoked_at = parlivox_now()
        WHERE scope = 'host' AND host_id = $1 AND revoked_at IS NULL)sql",
        id);
  }
  TRY(tx.commit());
  return writeJSON(200, json::object("id", id));
}

// An agent runs on one host, so binding it again moves it.
Result<Response> bindManagementHost(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& host_id = request.path("id");
  const auto input = TRY(decode<BindingInput>(request));
  if (!validManagementReason(input.reason)) return fail(400, "reason_required", "绑定需要确认理由");

  auto tx = TRY(begin(app, request.context()));
  if (!platformAdmin(app, caller)) return fail(403, "platform_admin_required", "机器成员关系需由平台管理员核实");
  const auto agent = TRY(namedAgent(tx, request.path("user_id")));
  // A missing agent and an unknown or revoked host give the same 404. The host is looked up only
  // once the agent is found.
  if (!agent || !TRY(hostActive(tx, host_id))) return fail(404, "not_found", "宿主机或员工不存在");

  tx.defer(R"sql(
      INSERT INTO management_host_members (user_id, host_id, bound_by, reason) VALUES ($1, $2, $3, $4)
      ON CONFLICT (user_id) DO UPDATE
      SET host_id = $2, bound_by = $3, reason = $4, updated_at = parlivox_now())sql",
      agent->id, host_id, caller.user.id, input.reason);
  TRY(tx.commit());
  return writeOK();
}

}  // namespace

Result<bool> hostActive(const Querier& db, std::string_view host_id) {
  return db.exists("SELECT FROM management_hosts WHERE id = $1 AND revoked_at IS NULL", host_id);
}

void registerManagementHosts(Router& authenticated) {
  authenticated.add("PUT /v1/management/hosts/{id}", setManagementHost, featureFail);
  authenticated.add("PUT /v1/management/hosts/{id}/members/{user_id}", bindManagementHost, featureFail);
}

}  // namespace parlivox
