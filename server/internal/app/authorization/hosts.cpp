/*
 * Keeps the row of each credential host and checks signed requests against the key in it. Pairing
 * and revoking are left to human admins, who must name the key version they expect to change. Both
 * end in `replaceHost`, which writes the row, cuts off what was bound to the host and adds an
 * audit entry. Each pairing raises the key version by one, and `azHost` accepts a request only
 * under the current version, so signatures from an earlier pairing stop working.
 */
#include "authorization/hosts.h"

#include "authorization/audit.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

constexpr size_t kMaxHostNameBytes = 200;

// What the admin sends. The host's id comes from the path and its organisation from the caller, so
// the body can choose neither.
struct PairingInput {
  std::string agent_id;
  std::string name;
  std::string signing_key;
  std::string fingerprint;
  std::string config_version;
  az::Capabilities capabilities;
  int64_t expected_version = 0;  // zero for a host that was never paired
};
BOOST_DESCRIBE_STRUCT(PairingInput, (),
    (agent_id, name, signing_key, fingerprint, config_version, capabilities, expected_version))

struct RevocationInput {
  int64_t expected_version = 0;
};
BOOST_DESCRIBE_STRUCT(RevocationInput, (), (expected_version))

Failure hostVersionConflict() {
  return authorizationError(409, "host_version_conflict");
}

Result<> requireHumanAdmin(const AzCall& call) {
  if (!call.caller.user.isHumanAdmin()) return authorizationError(403, "human_admin_required");
  return {};
}

// Fails at once if the body could not be read or the header names another key version than the
// stored one. The signature covers method, path and body along with the host's identity, so it
// cannot be carried over to another route, body or host.
bool signedBy(const az::Host& host, const AzCall& call) {
  if (!call.body || parseInteger(call.request.header("X-Credential-Key-Version")) != host.key_version) return false;
  const auto message = az::signedBytes({
      .org_id = host.org_id,
      .agent_id = host.agent_id,
      .host_id = host.id,
      .key_version = host.key_version,
      .method = call.request.method(),
      .path = call.request.path(),
      .body = *call.body,
  });
  // `signedBytes` may yield nothing, which counts as a bad signature and must be tested before the
  // dereference.
  return message && az::verify(host.signing_key, call.request.header("X-Credential-Signature"), *message);
}

// The fingerprint is compared with the hash of the decoded key bytes, not of the base64 text, so a
// fingerprint that belongs to another key is refused.
bool validPairing(std::string_view host_id, const PairingInput& input) {
  const auto key = az::decodeBase64(input.signing_key);
  return key && key->size() == az::kPublicKeyBytes && input.fingerprint == hash(*key) &&
         az::matchesIDPattern(host_id) && az::matchesDigestPattern(input.config_version) &&
         input.capabilities.valid() && clean(input.name, kMaxHostNameBytes);
}

// An id with a NUL names no agent, so it ends in the same 403 as an unknown one instead of a
// failed query.
Result<bool> isOwnAgent(const AzCall& call, std::string_view agent_id) {
  if (hasNUL(agent_id)) return false;
  return call.tx.exists("SELECT FROM users WHERE id = $1 AND org_id = $2 AND kind = 'agent' AND deleted_at IS NULL",
      agent_id, call.caller.user.org_id);
}

// Cuts off all that was bound to the host's previous pairing. The sweeper then ends the requests and forms of the
// closed sessions.
void azInvalidateHost(Transaction& tx, std::string_view host_id) {
  tx.defer(R"sql(
      UPDATE authorization_sessions SET data = data || '{"state": "closed"}'
      WHERE host_id = $1 AND data ->> 'state' <> 'closed')sql",
      host_id);
  // `||` replaces only the members named here and keeps the rest of the document. Connections
  // already revoked are left out, or their `cleanup_state` would fall back to `pending`.
  tx.defer(R"sql(
      UPDATE credential_connections
      SET data = data || '{"state": "revoked", "cleanup_state": "pending", "provider_revocation": "unavailable"}'
      WHERE host_id = $1 AND data ->> 'state' <> 'revoked')sql",
      host_id);
  // Only active jobs are paused, and each gets the next revision: a job at 4 goes to 5. Jobs in
  // other states keep their state, reason and revision.
  tx.defer(R"sql(
      UPDATE mail_jobs
      SET data = data || jsonb_build_object('state', 'paused', 'reason', 'authorization_changed',
                                            'revision', (data ->> 'revision')::bigint + 1)
      WHERE host_id = $1 AND data ->> 'state' = 'active')sql",
      host_id);
}

// Every change of a host goes through here, so none leaves anything bound to what it was before.
Result<az::Host> replaceHost(const AzCall& call, az::Host host, std::string_view event) {
  // On conflict the columns `org_id` and `agent_id` stay as they were, which holds because
  // `azPairHost` refuses to change either. The column `revoked` repeats the flag in the document,
  // so queries can filter on it and both must be written together.
  call.tx.defer(R"sql(
      INSERT INTO credential_hosts (id, org_id, agent_id, data, revoked) VALUES ($1, $2, $3, $4, $5)
      ON CONFLICT (id) DO UPDATE SET data = excluded.data, revoked = excluded.revoked)sql",
      host.id, host.org_id, host.agent_id, host, host.revoked);
  azInvalidateHost(call.tx, host.id);
  TRY(azAudit(call, call.caller.user.id, host.id, event));
  return host;
}

}  // namespace

Failure untrustedHost() {
  return authorizationError(403, "untrusted_host");
}

Result<az::Host> azHost(const AzCall& call) {
  const User& agent = call.caller.user;
  if (!agent.isAgent()) return authorizationError(403, "host_required");

  // The row stays locked until the transaction ends, so the host cannot be paired anew or revoked
  // while a request it signed is being served.
  auto host = TRY(azFind(call.tx, kCredentialHosts, call.request.header("X-Credential-Host")));
  if (!host || host->revoked || host->org_id != agent.org_id || host->agent_id != agent.id) return untrustedHost();
  if (!signedBy(*host, call)) return untrustedHost();
  return *std::move(host);
}

Result<az::Host> azHost(const AzCall& call, std::string_view host_id) {
  auto host = TRY(azHost(call));
  if (host.id != host_id) return untrustedHost();
  return host;
}

Result<az::Host> azPairHost(const AzCall& call) {
  TRY(requireHumanAdmin(call));
  const auto input = TRY(azDecode<PairingInput>(call));
  const std::string& id = call.pathID();
  const std::string& org_id = call.caller.user.org_id;
  if (!validPairing(id, input)) return authorizationError(400, "invalid_host");
  if (!TRY(isOwnAgent(call, input.agent_id))) return authorizationForbidden();

  const auto existing = TRY(azFind(call.tx, kCredentialHosts, id));
  // A host id stays with its first organisation and agent, even after it is revoked.
  if (existing && (existing->org_id != org_id || existing->agent_id != input.agent_id)) return authorizationForbidden();
  // A new host needs `expected_version` 0 and becomes version 1; one at version 3 needs 3 and
  // becomes 4. Of two admins who both saw version 3, the second is refused.
  const int64_t key_version = existing ? existing->key_version : 0;
  if (input.expected_version != key_version) return hostVersionConflict();
  // An agent has at most one host in force. Leaving out this id lets the current host be paired
  // again, and revoked hosts do not stand in the way.
  const bool has_another = TRY(call.tx.exists(
      "SELECT FROM credential_hosts WHERE agent_id = $1 AND NOT revoked AND id <> $2", input.agent_id, id));
  if (has_another) return authorizationError(409, "active_host_exists");

  return replaceHost(call,
      {
          .id = id,
          .org_id = org_id,
          .agent_id = input.agent_id,
          .name = input.name,
          .signing_key = input.signing_key,
          .fingerprint = input.fingerprint,
          .key_version = key_version + 1,
          .config_version = input.config_version,
          .capabilities = input.capabilities,
      },
      "host_paired");
}

Result<az::Host> azRevokeHost(const AzCall& call) {
  TRY(requireHumanAdmin(call));
  const auto input = TRY(azDecode<RevocationInput>(call));
  auto host = TRY(azLoad(call.tx, kCredentialHosts, call.pathID()));
  if (host.org_id != call.caller.user.org_id) return authorizationForbidden();
  if (host.key_version != input.expected_version) return hostVersionConflict();

  // The key version stays the same, so pairing the host again later expects the number it had when
  // it was revoked.
  host.revoked = true;
  return replaceHost(call, std::move(host), "host_revoked");
}

Result<json::Raw> azHosts(const AzCall& call) {
  const User& user = call.caller.user;
  // A person sees all hosts of the organisation, an agent only those paired with it.
  return azList(call, "SELECT data FROM credential_hosts WHERE org_id = $1 AND ($2 OR agent_id = $3) ORDER BY id",
      user.org_id, user.isHuman(), user.id);
}

}  // namespace parlivox
