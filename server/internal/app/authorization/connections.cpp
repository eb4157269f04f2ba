#include "authorization/connections.h"

#include <tuple>

#include "authorization/audit.h"
#include "authorization/hosts.h"
#include "authorization/sessions.h"

namespace parlivox {
namespace {

constexpr size_t kMaxAliasBytes = 100;
constexpr std::string_view kCleanupConfirmed = "cleanup_confirmed";

struct ConnectionInput {
  std::string id;
  std::string authorization_session_id;
  std::string alias;
  std::string provider;

  bool valid() const { return az::matchesIDPattern(id) && clean(alias, kMaxAliasBytes) && az::knownProvider(provider); }
};
BOOST_DESCRIBE_STRUCT(ConnectionInput, (), (id, authorization_session_id, alias, provider))

struct ConnectionActionInput {
  int64_t expected_version = 0;
  std::string state;
  std::string form_id;
  bool saved = false;
};
BOOST_DESCRIBE_STRUCT(ConnectionActionInput, (), (expected_version, state, form_id, saved))

Failure connectionRevoked() {
  return authorizationError(409, "connection_revoked");
}

// What a repeated creation must agree on.
auto binding(const az::Connection& connection) {
  return std::tie(connection.conversation_id, connection.org_id, connection.owner_id, connection.agent_id,
      connection.host_id, connection.key_version, connection.alias, connection.provider);
}

// A stored connection that names no conversation adopts that of its repeat.
Result<az::Connection> repeatCreation(Transaction& tx, az::Connection stored, const az::Connection& wanted) {
  if (stored.conversation_id.empty()) {
    stored.conversation_id = wanted.conversation_id;
    azSave(tx, kCredentialConnections, stored);
  }
  if (binding(stored) != binding(wanted)) return authorizationError(409, "connection_binding_conflict");
  return stored;
}

Result<> applyOwnerAction(const AzCall& call, az::Connection& connection, std::string_view action) {
  TRY(requireOwner(call, connection.owner_id));
  if (action == "disconnect") {
    connection.state = "revoked";
    connection.cleanup_state = "pending";
    connection.provider_revocation = "unavailable";
    return {};
  }
  if (action != "reauthorize") return azNotFound();
  if (connection.revoked()) return connectionRevoked();
  ++connection.credential_version;
  connection.state = "reauth_required";
  return {};
}

// Only a form that the owner filled in for the present credential version can make a connection active.
Result<> activate(const Querier& tx, az::Connection& connection, const ConnectionActionInput& report) {
  const bool validated = !connection.revoked() && !hasNUL(report.form_id) &&
                         TRY(tx.exists(R"sql(
      SELECT FROM secure_inputs
      WHERE id = $1 AND state = 'completed'
        AND metadata ->> 'connection_id' = $2 AND metadata ->> 'credential_version' = $3)sql",
                             report.form_id, connection.id, connection.credential_version));
  if (!validated) return authorizationError(409, "connection_not_validated");
  connection.state = "active";
  connection.saved = report.saved;
  return {};
}

Result<> deactivate(az::Connection& connection, std::string_view state) {
  if (connection.revoked()) return connectionRevoked();
  // A credential that was never stored is gone now, and what was allowed for it must not carry over to the next.
  if (state == "disconnected" && connection.state == "active" && !connection.saved) ++connection.credential_version;
  connection.state = state;
  return {};
}

Result<> confirmCleanup(az::Connection& connection) {
  if (!connection.revoked()) return authorizationError(409, "connection_not_revoked");
  connection.cleanup_state = "confirmed";
  connection.saved = false;
  return {};
}

Result<> applyReport(const AzCall& call, az::Connection& connection, const ConnectionActionInput& report) {
  const auto host = TRY(azHost(call, connection.host_id));
  // Pairing anew revokes the connections of the old key, and only the new key is left to confirm their cleanup.
  const bool cleans_up_old_key = report.state == kCleanupConfirmed && host.key_version > connection.key_version;
  if (host.key_version != connection.key_version && !cleans_up_old_key) return untrustedHost();

  if (report.state == "active") return activate(call.tx, connection, report);
  if (oneOf(report.state, {"disconnected", "reauth_required"})) return deactivate(connection, report.state);
  if (report.state == kCleanupConfirmed) return confirmCleanup(connection);
  return authorizationError(400, "invalid_connection_state");
}

}  // namespace

Result<az::Connection> azConnection(const AzCall& call, std::string_view id) {
  auto connection = TRY(azLoad(call.tx, kCredentialConnections, id));
  if (!isOwnerOrAgent(call.caller.user, connection)) return authorizationError(403, "connection_forbidden");
  return connection;
}

Result<az::Connection> azCreateConnection(const AzCall& call) {
  const auto input = TRY(azDecode<ConnectionInput>(call));
  const auto host = TRY(azHost(call));
  const auto session = TRY(azSession(call, input.authorization_session_id, SessionNeed::live));
  if (host.id != session.host_id || !host.capabilities.holdsCredentials() || !input.valid()) {
    return authorizationError(400, "invalid_connection");
  }

  const az::Connection connection{
      .conversation_id = session.conversation_id,
      .id = input.id,
      .org_id = session.org_id,
      .owner_id = session.owner_id,
      .agent_id = session.agent_id,
      .host_id = host.id,
      .key_version = host.key_version,
      .alias = input.alias,
      .provider = input.provider,
      .state = "disconnected",
      .credential_version = 1,
      .cleanup_state = "none",
      .provider_revocation = "not_requested",
  };
  if (const auto stored = TRY(azFind(call.tx, kCredentialConnections, connection.id))) {
    return repeatCreation(call.tx, *stored, connection);
  }

  call.tx.defer(R"sql(
      INSERT INTO credential_connections (id, org_id, owner_id, agent_id, host_id, data)
      VALUES ($1, $2, $3, $4, $5, $6))sql",
      connection.id, connection.org_id, connection.owner_id, connection.agent_id, host.id, connection);
  TRY(azAudit(call, session, connection.id, "connection_created"));
  return connection;
}

Result<az::Connection> azConnectionAction(const AzCall& call) {
  const auto input = TRY(azDecode<ConnectionActionInput>(call));
  auto connection = TRY(azConnection(call, call.pathID()));
  if (input.expected_version != connection.credential_version) {
    return authorizationError(409, "connection_version_conflict");
  }

  const std::string& action = call.request.path("action");
  const bool report = action == "report";
  TRY(report ? applyReport(call, connection, input) : applyOwnerAction(call, connection, action));
  azSave(call.tx, kCredentialConnections, connection);
  TRY(azAudit(call, connection.owner_id, connection.id, "connection_" + (report ? input.state : connection.state)));
  return connection;
}

Result<json::Raw> azConnections(const AzCall& call) {
  return azList(call, R"sql(
      SELECT data FROM credential_connections
      WHERE (org_id = $1 AND owner_id = $2) OR agent_id = $2
      ORDER BY id LIMIT 200)sql",
      call.caller.user.org_id, call.caller.user.id);
}

}  // namespace parlivox
