/*
 * Answers the management queries. Each handler opens a transaction, settles what the caller may
 * see and runs its query in that same transaction. The audit trail, members and assignments refuse
 * a caller without the capability, whereas hosts and organisations narrow the rows instead, so
 * such a caller may get an empty page. Lists come in ascending id order, and the last id of a full
 * page is sent back as after to continue.
 */
#include "management/listings.h"

#include "assignments/assignment.h"
#include "core/administration.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "management/page.h"
#include "management/rules.h"

namespace parlivox {
namespace {

// Empty texts do not filter.
struct AuditFilter {
  std::string org_id;
  std::string host_id;
  // Only rows with a greater id are returned.
  int64_t after = 0;
};

Result<Response> managementContext(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  // The caller must be a human admin and must also administer the organisation asked for. Past
  // both checks, can_grant is reported as true without a further test.
  if (!caller.user.isHumanAdmin()) return fail(403, "console_forbidden", "当前组织身份没有管理后台权限");
  const std::string& org_id = queriedOrg(request);
  if (!administers(app, caller, org_id)) return fail(403, "management_forbidden", "只能管理当前组织");
  const auto org = TRY(readOrg(tx, org_id));

  std::vector<std::string_view> capabilities;
  // An error in one test fails the whole reply, so a short list means that capabilities are not
  // held, not that a lookup broke.
  for (const std::string_view capability : kManagementCapabilities) {
    if (TRY(holdsCapability(app, tx, capability, org_id, caller))) capabilities.push_back(capability);
  }
  return writeJSON(200, json::object("user", caller.user, "organization", org, "capabilities", capabilities,
                            "platform_admin", platformAdmin(app, caller), "can_grant", true));
}

Result<AuditFilter> readAuditFilter(const Request& request) {
  // There are three kinds of filter. With no org_id, host_id or scope it narrows to the caller's
  // own organisation. With org_id or host_id it uses just those, so host_id=h1 alone leaves org_id
  // empty. With scope=platform both stay empty, and combining that scope with either of them is
  // refused.
  AuditFilter filter{.org_id = request.query("org_id"), .host_id = request.query("host_id")};
  const std::string& scope = request.query("scope");
  if (!oneOf(scope, {"", "platform"})) return fail(400, "invalid_scope", "审计范围无效");
  const bool narrowed = !filter.org_id.empty() || !filter.host_id.empty();
  if (narrowed && !scope.empty()) return fail(400, "invalid_scope", "平台审计请使用独立范围");
  if (!narrowed && scope.empty()) filter.org_id = actor(request).user.org_id;

  if (const std::string& cursor = request.query("after"); !cursor.empty()) {
    // after=-1 or after=abc is refused instead of quietly restarting the trail from 0.
    const auto after = parseInteger(cursor);
    if (!after || *after < 0) return fail(400, "invalid_cursor", "审计游标无效");
    filter.after = *after;
  }
  return filter;
}

Result<Response> managementAudit(App& app, Request& request) {
  const AuditFilter filter = TRY(readAuditFilter(request));
  auto tx = TRY(begin(app, request.context()));
  // The same org_id and host_id go to this check and to the statement below, so the rows returned
  // are the ones that were authorised. Keep the two in step.
  TRY(requireManagement(app, tx, kAuditRead, filter.org_id, actor(request), filter.host_id));

  // A statement for each combination of filters, so that each is planned with its index: the trail only ever grows.
  const std::string query = concat("SELECT a.id, row_to_json(a) AS document FROM management_audit a WHERE a.id > $1",
      filter.org_id.empty() ? " AND $2 = ''" : " AND a.org_id = $2",
      filter.host_id.empty() ? " AND $3 = ''" : " AND a.host_id = $3", " ORDER BY a.id LIMIT $4");
  // An unused filter still mentions its placeholder, so the four values bind to every variant. For
  // org_id=o1 and no host the conditions are a.org_id = $2 AND $3 = ''.
  return managementJSONRows(
      TRY(tx.all<RenderedRow>(query, filter.after, filter.org_id, filter.host_id, kManagementPageSize)));
}

// Whoever may not read the whole platform sees the hosts that it operates or holds a grant for.
Result<Response> managementHosts(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  // When broad is false, a host is visible if the caller is its node or the subject of a host
  // grant that is neither revoked nor expired. The grant counts only while its issuer is an
  // undeleted human admin whose account is among the configured platform admins. An issuer without
  // a human_organization_access row is matched by its own id.
  const bool broad = TRY(holdsCapability(app, tx, kEmployeesRead, "", caller));
  return managementJSONRows(TRY(tx.all<RenderedRow>(R"sql(
      SELECT h.id, row_to_json(h) AS document
      FROM management_hosts h
      WHERE h.id > $1 AND ($2 OR h.node_id = $3 OR h.id IN (
        SELECT g.host_id
        FROM management_grants g
        JOIN users issuer ON issuer.id = g.granted_by
        LEFT JOIN human_organization_access seat ON seat.user_id = issuer.id
        WHERE g.subject_id = $3 AND g.scope = 'host' AND g.revoked_at IS NULL AND g.expires_at > parlivox_now()
          AND issuer.kind = 'human' AND issuer.role = 'admin' AND issuer.deleted_at IS NULL
          AND COALESCE(seat.account_user_id, issuer.id) = ANY ($4)))
      ORDER BY h.id
      LIMIT $5)sql",
      request.query("after"), broad, caller.user.id, app.config.platform_admin_account_ids, kManagementPageSize)));
}

// A node also sees the organisations of the agents on its host.
Result<Response> managementOrganizations(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  // There are three independent ways in: broad admits every organisation, own admits the caller's
  // organisation alone, and operating an unrevoked host admits the organisations of the agents
  // bound to it. The last needs no capability, so the node of a host with agents from o1 and o2
  // sees both.
  const bool broad = TRY(holdsCapability(app, tx, kEmployeesRead, "", caller));
  const bool own = TRY(holdsCapability(app, tx, kEmployeesRead, caller.user.org_id, caller));
  return managementJSONRows(TRY(tx.all<RenderedRow>(R"sql(
      SELECT o.id, row_to_json(o) AS document
      FROM orgs o
      WHERE o.id > $1 AND ($2 OR ($3 AND o.id = $4) OR o.id IN (
        SELECT u.org_id
        FROM management_hosts h
        JOIN management_host_members m ON m.host_id = h.id
        JOIN users u ON u.id = m.user_id
        WHERE h.node_id = $5 AND h.revoked_at IS NULL))
      ORDER BY o.id
      LIMIT $6)sql",
      request.query("after"), broad, own, caller.user.org_id, caller.user.id, kManagementPageSize)));
}

Result<Response> managementMembers(App& app, Request& request) {
  const std::string& org_id = managementOrg(request);
  const std::string& host_id = request.query("host_id");
  auto tx = TRY(begin(app, request.context()));
  // host_id takes part in the check and also narrows the agents to those bound to that host, so a
  // right over one host does not open the rest of the organisation.
  TRY(requireManagement(app, tx, kEmployeesRead, org_id, actor(request), host_id));
  auto agents = TRY(tx.all<User>(selectUsers(R"sql(
      WHERE u.org_id = $1 AND u.kind = 'agent' AND u.deleted_at IS NULL AND u.id > $2
        AND ($3 = '' OR u.id IN (SELECT user_id FROM management_host_members WHERE host_id = $3))
      ORDER BY u.id
      LIMIT $4)sql"),
      org_id, request.query("after"), host_id, kManagementPageSize));
  for (User& agent : agents) online(app, agent);
  return managementPage(agents);
}

// Only those that leave the organisation.
Result<Response> managementAssignments(App& app, Request& request) {
  const std::string& org_id = queriedOrg(request);
  auto tx = TRY(begin(app, request.context()));
  TRY(requireManagement(app, tx, kEmployeesRead, org_id, actor(request)));
  return managementPage(TRY(findAssignments(tx, "WHERE a.source_org_id = $1 AND a.id > $2 ORDER BY a.id LIMIT $3",
      org_id, request.query("after"), kManagementPageSize)));
}

}  // namespace

void registerManagementListings(Router& authenticated) {
  authenticated.add("GET /v1/management/context", managementContext, featureFail);
  authenticated.add("GET /v1/management/audit", managementAudit, featureFail);
  authenticated.add("GET /v1/management/assignments", managementAssignments, featureFail);
  authenticated.add("GET /v1/management/hosts", managementHosts, featureFail);
  authenticated.add("GET /v1/management/organizations", managementOrganizations, featureFail);
  authenticated.add("GET /v1/management/organizations/{org_id}/members", managementMembers, featureFail);
}

}  // namespace parlivox
