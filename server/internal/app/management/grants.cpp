/*
 * Issues, revokes and lists grants that give an agent management capabilities over an
 * organisation, a host or the whole platform. Creation checks the shape of the input, then the
 * caller's rights, then whether the request is a repeat, and only then the subject and host. A
 * repeat is recognised by the granter's request ID together with a digest of the input. Grants and
 * revocations are written in one transaction with their notices, and a revoked grant keeps its
 * row.
 */
#include "management/grants.h"

#include <algorithm>

#include "core/administration.h"
#include "core/authority.h"
#include "core/management_notices.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "management/hosts.h"
#include "management/page.h"
#include "management/rules.h"

namespace parlivox {
namespace {

// Clients see the digest of this record's encoding, so the order of its members is fixed.
struct GrantInput {
  // Adding, removing or moving a member changes the digest. A retry of a grant stored before such
  // a change would then be answered as a conflict.
  std::string subject_id;
  std::string scope;
  std::string org_id;
  std::string host_id;
  std::vector<std::string> capabilities;
  std::string reason;
  Time expires_at;
  // Chosen by the client and kept the same across retries; it is unique to one granter's request,
  // not to the table.
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(GrantInput, (),
    (subject_id, scope, org_id, host_id, capabilities, reason, expires_at, request_id))

// A repeated capability is counted once, and so fails too.
bool distinctAndWithin(const std::vector<std::string>& capabilities, std::span<const std::string_view> allowed) {
  const auto requested = [&](std::string_view capability) { return contains(capabilities, capability); };
  // Counts the allowed names that were requested. With a, b and c allowed, a and b give 2 of 2 and
  // pass; a twice gives 1 of 2, and a with an unknown x also gives 1 of 2. The allowed list must
  // itself be free of repeats. An empty request passes with 0 of 0, so readGrantInput refuses it
  // separately.
  return std::ranges::count_if(allowed, requested) == std::ssize(capabilities);
}

// An organisation grant names an organisation and no host, a host grant the reverse, and a
// platform grant neither. With scope host and both IDs given, the organisation test compares false
// with true and fails.
bool completeScope(const GrantInput& input) {
  return oneOf(input.scope, {"organization", "platform", "host"}) &&
         input.org_id.empty() == (input.scope != "organization") && input.host_id.empty() == (input.scope != "host");
}

Result<GrantInput> readGrantInput(const Request& request) {
  auto input = TRY(decode<GrantInput>(request));
  if (input.capabilities.empty() || !distinctAndWithin(input.capabilities, kGrantableCapabilities) ||
      !validManagementReason(input.reason) || !validManagementExpiry(input.expires_at)) {
    return fail(400, "invalid_grant", "授权需包含有效能力、理由及一年内的到期时间");
  }
  if (!completeScope(input)) return fail(400, "invalid_scope", "授权范围不完整");
  return input;
}

// Checks what needs the database. In an organisation grant the subject must belong to that
// organisation; for the wider scopes the agent's tier sets the limit.
Result<> checkSubjectAndHost(const Querier& db, const GrantInput& input) {
  const bool within_org = input.scope == "organization";
  const auto subject = TRY(namedAgent(db, input.subject_id));
  if (!subject || (within_org && subject->org_id != input.org_id)) {
    return fail(400, "invalid_subject", "授权对象必须是范围内的有效数字员工");
  }
  // An organisation grant is not held to the tier's ceiling, only to the grantable capabilities
  // checked while reading the input.
  if (!within_org && !distinctAndWithin(input.capabilities, tierCeiling(subject->tier))) {
    return fail(403, "tier_ceiling", "该员工当前层级不能持有此范围的能力，请先由平台管理员任命");
  }
  if (input.scope == "host" && !TRY(hostActive(db, input.host_id))) return fail(404, "not_found", "宿主机未注册");
  return {};
}

// Takes the transaction, so callers must notify before they commit.
Result<> notifyGrant(Transaction& tx, const Recipients& recipients, std::string_view id, bool revoked) {
  return notifyManagementActors(tx, recipients, "management.authorization.updated",
      json::object("id", id, "revoked", revoked));
}

// Platform and host grants name no organisation, so only platform administrators administer them.
Result<Response> createManagementGrant(App& app, Request& request) {
  const Actor& caller = actor(request);
  const GrantInput input = TRY(readGrantInput(request));
  // Taken over the decoded input and not the raw body, so spacing or key order in the JSON does
  // not turn a retry into a conflict.
  const std::string digest = hash(json::encode(input));

  auto tx = TRY(begin(app, request.context()));
  if (!administers(app, caller, input.org_id)) {
    return fail(403, "human_authorization_required", "此授权必须由对应真人管理员签发");
  }
  if (!clean(input.request_id, kMaxManagementRequestIDBytes)) {
    return fail(400, "request_id_required", "授权签发需要稳定请求编号");
  }

  // Comes before the subject and host checks, so a retry gets its grant's ID even if the agent or
  // host no longer qualifies. The first request gives 201 and an identical second one 200 with the
  // same ID; the same request ID with another reason gives 409.
  const auto earlier = TRY(tx.optional<std::tuple<std::string, std::string>>(
      "SELECT id, request_hash FROM management_grants WHERE granted_by = $1 AND request_id = $2", caller.user.id,
      input.request_id));
  if (earlier) {
    const auto& [earlier_id, earlier_digest] = *earlier;
    if (earlier_digest != digest) return fail(409, "idempotency_conflict", "同一授权编号的内容不能改变");
    return writeJSON(200, json::object("id", earlier_id));
  }

  TRY(checkSubjectAndHost(tx, input));
  const std::string id = newID();
  // The digest is stored beside the request ID, for later retries to be compared with.
  tx.defer(R"sql(
      INSERT INTO management_grants (id, org_id, host_id, subject_id, scope, capabilities, granted_by, reason,
                                     expires_at, request_id, request_hash)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11))sql",
      id, input.org_id, input.host_id, input.subject_id, input.scope, input.capabilities, caller.user.id, input.reason,
      input.expires_at, input.request_id, digest);
  TRY(notifyGrant(tx, {input.subject_id, caller.user.id}, id, /*revoked=*/false));
  TRY(tx.commit());
  return writeJSON(201, json::object("id", id));
}

Result<Response> revokeManagementGrant(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  auto tx = TRY(begin(app, request.context()));
  // The organisation is read from the stored grant, so the caller cannot choose which rights are
  // checked.
  const auto [org_id, subject_id] = TRY(tx.one<std::tuple<std::string, std::string>>(
      "SELECT org_id, subject_id FROM management_grants WHERE id = $1", id));
  if (!administers(app, caller, org_id)) return fail(403, "forbidden", "需要对应真人管理员撤销授权");

  // The condition keeps the time of the first revocation. Revoking again changes nothing in the
  // row and still gives 204.
  tx.defer("UPDATE management_grants SET revoked_at = parlivox_now() WHERE id = $1 AND revoked_at IS NULL", id);
  TRY(notifyGrant(tx, {subject_id, caller.user.id}, id, /*revoked=*/true));
  TRY(tx.commit());
  return Response{.status = 204};
}

// The grants that the caller holds or administers, ended ones included.
Result<Response> managementGrants(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  // A platform administrator sees every grant, an organisation's human administrator those scoped
  // to their own organisation, and other callers those they hold. The next page starts after the
  // last ID received. Nothing is written, so there is no commit.
  return managementJSONRows(TRY(tx.all<RenderedRow>(R"sql(
      SELECT g.id, row_to_json(g) AS document
      FROM management_grants g
      WHERE g.id > $1 AND ($2 OR g.subject_id = $3 OR ($4 AND g.scope = 'organization' AND g.org_id = $5))
      ORDER BY g.id
      LIMIT $6)sql",
      request.query("after"), platformAdmin(app, caller), caller.user.id, caller.user.isHumanAdmin(),
      caller.user.org_id, kManagementPageSize)));
}

}  // namespace

void registerManagementGrants(Router& authenticated) {
  authenticated.add("GET /v1/management/grants", managementGrants, featureFail);
  authenticated.add("POST /v1/management/grants", createManagementGrant, featureFail);
  authenticated.add("DELETE /v1/management/grants/{id}", revokeManagementGrant, featureFail);
}

}  // namespace parlivox
