/*
 * Stores grants, finds them again for later requests and lets their owner revoke them. A grant
 * copies the parties and versions of the session and the operation, digest and scope of the
 * request. Whether it is found by its parties or by its id, `matches` then compares it with the
 * session and request at hand. Revoking sets a flag and keeps the row.
 */
#include "authorization/grants.h"

#include "authorization/audit.h"
#include "foundation/crypto.h"

namespace parlivox {

// Copies `request.scope`, so the caller must set the scope first, as `azDecision` does. The caller
// must also keep the returned id in the request, because `requireGrant` finds the grant through
// it.
std::string createGrant(Transaction& tx, const az::Session& session, const az::Request& request) {
  const az::Grant grant{
      .id = newID(),
      .org_id = session.org_id,
      .owner_id = session.owner_id,
      .agent_id = session.agent_id,
      .host_id = session.host_id,
      .key_version = session.key_version,
      .config_version = session.config_version,
      .authorization_session_id = session.id,
      .request_id = request.id,
      .operation = request.operation,
      .operation_digest = request.operation_digest,
      .scope = request.scope,
      .created_at = Time::now(),
  };
  tx.defer(R"sql(
      INSERT INTO authorization_grants (id, org_id, owner_id, agent_id, host_id, data)
      VALUES ($1, $2, $3, $4, $5, $6))sql",
      grant.id, grant.org_id, grant.owner_id, grant.agent_id, grant.host_id, grant);
  return grant.id;
}

// The query only keeps the grants of other operations from being fetched; `matches` alone decides.
Result<std::optional<az::Grant>> azFindGrant(const Querier& tx, const az::Session& session,
    const az::Request& request) {
  const auto candidates = TRY(tx.all<pg::Document<az::Grant>>(R"sql(
      SELECT data FROM authorization_grants
      WHERE org_id = $1 AND owner_id = $2 AND agent_id = $3 AND host_id = $4 AND data ->> 'operation_digest' = $5
      ORDER BY id)sql",
      session.org_id, session.owner_id, session.agent_id, session.host_id, request.operation_digest));
  for (const auto& [grant] : candidates) {
    if (grant.matches(session, request)) return std::optional(grant);
  }
  return std::optional<az::Grant>();
}

Result<az::Grant> requireGrant(const Querier& tx, const az::Session& session, const az::Request& request) {
  // A missing grant ends here with 404; only one that exists but no longer matches gives 409.
  auto grant = TRY(azLoad(tx, kAuthorizationGrants, request.grant_id));
  if (!grant.matches(session, request)) return authorizationError(409, "authorization_revoked");
  return grant;
}

Result<az::Grant> azRevokeGrant(const AzCall& call) {
  TRY(azDecode<NoMembers>(call));
  auto grant = TRY(azLoad(call.tx, kAuthorizationGrants, call.pathID()));
  TRY(requireOwner(call, grant.owner_id));
  // The owner test above compares only the person, so this refuses the same person acting in
  // another organisation.
  if (grant.org_id != call.caller.user.org_id) return ownerRequired();
  // Revoking twice succeeds, without a second write or audit entry.
  if (grant.revoked) return grant;

  grant.revoked = true;
  azSave(call.tx, kAuthorizationGrants, grant);
  TRY(azAudit(call, grant.owner_id, grant.id, "grant_revoked"));
  return grant;
}

Result<json::Raw> azGrants(const AzCall& call) {
  return azList(call, "SELECT data FROM authorization_grants WHERE org_id = $1 AND owner_id = $2 ORDER BY id LIMIT 200",
      call.caller.user.org_id, call.caller.user.id);
}

}  // namespace parlivox
