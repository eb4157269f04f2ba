/*
 * Takes a credential form signed by a host and opens it for the connection's owner. `azCreateForm`
 * loads the host, request, session and connection, and goes on only if the form agrees with all of
 * them. A form with a new id is then stored and announced in chat, and its connection moves to
 * `auth_pending`; a form already stored is only compared. All of it shares the call's transaction,
 * so an error at any step leaves nothing behind.
 */
#include "authorization/audit.h"
#include "authorization/connections.h"
#include "authorization/forms.h"
#include "authorization/hosts.h"
#include "authorization/requests.h"
#include "messages/message.h"

namespace parlivox {
namespace {

constexpr Duration kLongestFormLifetime = 600s;
constexpr int64_t kMaxLiveForms = 20;

bool wellFormed(const az::SecureForm& form) {
  return form.valid() && form.schema == "password_pair" &&
         az::encodedSize(form.public_key, az::kPublicKeyBytes, az::kPublicKeyBytes);
}

// The digest ties the form to the exact operation of the request, so a form signed for one
// operation cannot serve another under the same invocation.
bool asksFor(const az::SecureForm& form, const az::Request& request) {
  return form.invocation_id == request.invocation_id && form.operation_digest == request.operation_digest;
}

// Both versions must be the connection's current ones: a form signed for credential version 3 no
// longer fits once the connection is at 4.
bool fills(const az::SecureForm& form, const az::Connection& connection, const az::Operation& operation) {
  return connection.owner_id == form.owner_id && connection.host_id == form.host_id &&
         connection.key_version == form.key_version && connection.credential_version == form.credential_version &&
         !connection.revoked() && connection.serves(operation);
}

// An expiry equal to the present moment is refused, while one exactly 600 seconds ahead still
// passes.
bool expiresSoon(const az::SecureForm& form) {
  const Time now = Time::now();
  const Time expiry = Time::fromUnix(form.expires_unix);
  return expiry > now && expiry <= now + kLongestFormLifetime;
}

// The owner is asked once for each credential version, unless that form came to nothing.
Result<bool> alreadyAsked(const Querier& tx, const az::SecureForm& form) {
  // AND binds tighter than OR here, so the expiry only matters for `pending` and `submitted`. A
  // form being consumed or completed blocks another for the same credential version however old it
  // is.
  return tx.exists(R"sql(
      SELECT FROM secure_inputs
      WHERE agent_id = $1 AND metadata ->> 'connection_id' = $2 AND metadata ->> 'credential_version' = $3
        AND (state IN ('consuming', 'completed')
             OR state IN ('pending', 'submitted') AND expires_at > parlivox_now()))sql",
      form.agent_id, form.connection_id, form.credential_version);
}

Result<> openForm(const AzCall& call, const az::SecureForm& form, az::Connection connection) {
  if (connection.state == "active") return authorizationError(409, "connection_already_active");
  if (TRY(alreadyAsked(call.tx, form))) return authorizationError(409, "connection_auth_in_progress");
  if (TRY(atFormLimit(call.tx, form.agent_id))) return authorizationError(429, "too_many_requests");

  call.tx.defer(R"sql(
      INSERT INTO secure_inputs (id, org_id, conversation_id, agent_id, human_id, metadata, expires_at)
      VALUES ($1, $2, $3, $4, $5, $6, $7))sql",
      form.id, form.org_id, form.conversation_id, form.agent_id, form.owner_id, form,
      Time::fromUnix(form.expires_unix));
  TRY(announceForm(call.tx, form.org_id, form.conversation_id, form.agent_id, form.id,
      json::object("protocol_version", az::kFormProtocolVersion, "purpose", form.purpose, "request_id", form.id,
          "target", form.target, "title", "安全连接")));
  // `connection` is this function's own copy, so the new state reaches the table only through
  // `azSave`.
  connection.state = "auth_pending";
  azSave(call.tx, kCredentialConnections, connection);
  return azAudit(call, form.owner_id, form.id, "credential_form_created", form.conversation_id);
}

}  // namespace

// With 19 live forms this is false and one more may open; with 20 it is true. Expired forms do not
// count, whatever their state.
Result<bool> atFormLimit(const Querier& tx, std::string_view agent_id) {
  return tx.one<bool>(R"sql(
      SELECT count(*) >= $2 FROM secure_inputs
      WHERE agent_id = $1 AND expires_at > parlivox_now()
        AND state IN ('pending', 'submitted', 'consuming'))sql",
      agent_id, kMaxLiveForms);
}

Result<> announceForm(Transaction& tx, std::string_view org_id, std::string_view conversation_id,
    std::string_view agent_id, std::string_view form_id, json::Raw body) {
  const ServerMessage draft{
      .conversation_id = std::string(conversation_id),
      .sender_id = std::string(agent_id),
      .client_message_id = concat("secure-", form_id),
      .kind = "secure_input",
      .body = std::move(body),
  };
  const Message message = TRY(storeServerMessage(tx, draft));
  emit(tx, org_id, conversation_id, "message.created", message);
  return {};
}

Result<json::Raw> azCreateForm(const AzCall& call) {
  const auto form = TRY(azDecode<az::SecureForm>(call));
  const auto host = TRY(azHost(call));
  const auto [request, session] = TRY(azRequest(call, form.authorization_request_id, SessionNeed::live));
  const auto connection = TRY(azConnection(call, form.connection_id));
  // The tests stop at the first failure, so schema and key length are settled before the signature
  // is checked. One error code covers them all.
  const bool genuine = wellFormed(form) && form.signedBy(host) && form.belongsTo(session) && asksFor(form, request) &&
                       fills(form, connection, request.operation);
  if (!genuine) return authorizationError(400, "invalid_credential_form");
  if (!request.open()) return requestTerminal();
  if (!expiresSoon(form)) return authorizationError(400, "invalid_expiry");

  const auto stored = TRY(call.tx.optional<json::Raw>("SELECT metadata FROM secure_inputs WHERE id = $1", form.id));
  // A host may send the same form again and gets the same answer, with no second message or audit
  // entry. The same id with other contents is a conflict.
  if (!stored) {
    TRY(openForm(call, form, connection));
  } else if (canonical(stored->text) != canonical(json::encode(form))) {
    return authorizationError(409, "form_binding_conflict");
  }
  return json::object("id", form.id);
}

}  // namespace parlivox
