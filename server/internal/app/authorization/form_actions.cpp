#include "authorization/audit.h"
#include "authorization/connections.h"
#include "authorization/forms.h"
#include "authorization/grants.h"
#include "authorization/hosts.h"
#include "authorization/requests.h"

namespace parlivox {
namespace {

// A form with all that it hangs on.
struct FormCase {
  FormRow row;
  az::SecureForm form;
  az::Request request;
  az::Session session;
  az::Host host;
};

struct FormResultInput {
  std::string state;
};
BOOST_DESCRIBE_STRUCT(FormResultInput, (), (state))

Failure formTerminal() {
  return authorizationError(409, "form_terminal");
}

// The form's row, or `missing` when there is none.
Result<FormRow> loadRow(const AzCall& call, Failure missing) {
  auto row = TRY(call.tx.optional<FormRow>(
      "SELECT metadata, state, envelope, expires_at FROM secure_inputs WHERE id = $1 FOR UPDATE", call.pathID()));
  if (!row) return missing;
  return *std::move(row);
}

Result<FormCase> loadCase(const AzCall& call) {
  auto row = TRY(loadRow(call, authorizationError(404, "credential_form_not_found")));
  auto form = json::decodeLenient<az::SecureForm>(row.metadata.text);
  if (!form || !form->valid()) return authorizationError(400, "unsupported_protocol");

  auto [request, session] = TRY(azRequest(call, form->authorization_request_id, SessionNeed::any));
  if (form->owner_id != session.owner_id || form->host_id != session.host_id || form->agent_id != session.agent_id) {
    return authorizationError(403, "form_binding_conflict");
  }
  auto host = TRY(azLoad(call.tx, kCredentialHosts, form->host_id));
  return FormCase{std::move(row), *std::move(form), std::move(request), std::move(session), std::move(host)};
}

bool vouchesFor(const az::Host& host, const az::SecureForm& form) {
  return !host.revoked && form.signedBy(host);
}

bool sameCredential(const az::Connection& connection, const az::SecureForm& form) {
  return !connection.revoked() && connection.credential_version == form.credential_version;
}

bool lapsed(const FormCase& subject) {
  const Time now = Time::now();
  return now >= subject.row.expires_at || !subject.session.openAt(now) ||
         oneOf(subject.request.state, {"cancelled", "denied"});
}

Result<> submit(const AzCall& call, FormCase& subject) {
  TRY(requireOwner(call, subject.session.owner_id));
  auto envelope = TRY(azDecode<az::Envelope>(call));
  FormRow& row = subject.row;
  if (row.state == "submitted" && row.envelope == envelope) return {};
  if (row.state != "pending") return authorizationError(409, "form_not_pending");
  if (!envelope.valid()) return authorizationError(400, "invalid_envelope");

  row.state = "submitted";
  row.envelope = std::move(envelope);
  return {};
}

// The only way for an envelope to leave the server. The grant must hold, but it is the execution that uses it up.
Result<std::optional<az::Envelope>> claim(const AzCall& call, FormCase& subject) {
  TRY(azDecode<NoMembers>(call));
  TRY(azHost(call, subject.form.host_id));
  TRY(azSession(call, subject.session.id, SessionNeed::live));
  if (subject.row.state != "submitted") return authorizationRequired();
  TRY(requireApproval(call.app, subject.request));
  TRY(requireGrant(call.tx, subject.session, subject.request));
  const auto connection = TRY(azConnection(call, subject.form.connection_id));
  if (!sameCredential(connection, subject.form)) return authorizationError(409, "connection_changed");

  auto envelope = std::move(subject.row.envelope);
  subject.row.moveTo("consuming");
  return envelope;
}

Result<> cancel(const AzCall& call, FormRow& row) {
  TRY(azDecode<NoMembers>(call));
  if (!row.unclaimed() && row.state != "cancelled") return formTerminal();
  row.moveTo("cancelled");
  return {};
}

Result<> complete(const AzCall& call, FormCase& subject) {
  const auto input = TRY(azDecode<FormResultInput>(call));
  TRY(azHost(call, subject.form.host_id));
  if (!oneOf(input.state, {"completed", "failed"})) return authorizationError(400, "invalid_result");
  if (subject.row.state != "consuming" && subject.row.state != input.state) return formTerminal();
  subject.row.moveTo(input.state);
  return {};
}

// Gives the envelope that the action hands out, if any.
Result<std::optional<az::Envelope>> applyAction(const AzCall& call, FormCase& subject, std::string_view action) {
  if (action == "claim") return claim(call, subject);
  if (action == "submit") {
    TRY(submit(call, subject));
  } else if (action == "cancel") {
    TRY(cancel(call, subject.row));
  } else if (action == "complete") {
    TRY(complete(call, subject));
  } else if (!action.empty()) {
    return azNotFound();
  }
  return std::optional<az::Envelope>();
}

Result<> recordChange(const AzCall& call, const FormCase& subject) {
  const std::string& id = subject.form.id;
  const std::string& state = subject.row.state;
  saveForm(call.tx, id, subject.row);
  announceFormState(call.tx, subject.session.org_id, subject.session.conversation_id, id, state);
  return azAudit(call, subject.session, id, "credential_form_" + state);
}

Result<json::Object> describe(const FormCase& subject, const std::optional<az::Envelope>& handed_out) {
  auto answer = TRY(json::decode<json::Object>(subject.row.metadata.text));
  const auto set = [&](const char* key, const auto& value) { answer[key] = json::Raw(json::encode(value)); };
  set("broker_verified", true);
  set("signing_key", subject.host.signing_key);
  set("fingerprint", subject.host.fingerprint);
  set("state", subject.row.state);
  set("expires_at", subject.row.expires_at);
  if (handed_out) set("envelope", *handed_out);
  return answer;
}

}  // namespace

void saveForm(Transaction& tx, std::string_view id, const FormRow& row) {
  tx.defer("UPDATE secure_inputs SET state = $2, envelope = $3 WHERE id = $1", id, row.state, row.envelope);
}

void announceFormState(Transaction& tx, std::string_view org_id, std::string_view conversation_id, std::string_view id,
    std::string_view state) {
  emit(tx, org_id, conversation_id, "secure_input.updated", json::object("id", id, "state", state));
}

Result<json::Object> azFormAction(const AzCall& call) {
  const std::string& action = call.request.path("action");
  auto subject = TRY(loadCase(call));
  // Withdrawing a form needs no trust in it.
  if (action != "cancel" && !vouchesFor(subject.host, subject.form)) return untrustedHost();

  const std::string stored_state = subject.row.state;
  if (subject.row.unclaimed() && lapsed(subject)) subject.row.moveTo("expired");
  const auto handed_out = TRY(applyAction(call, subject, action));
  if (subject.row.state != stored_state) TRY(recordChange(call, subject));
  return describe(subject, handed_out);
}

Result<json::Raw> azFormTrust(const AzCall& call) {
  const auto row = TRY(loadRow(call, azNotFound()));
  const auto form = TRY_OR(json::decodeLenient<az::SecureForm>(row.metadata.text), untrustedHost());
  const auto session = TRY(azSession(call, form.authorization_session_id, SessionNeed::live));
  TRY(requireOwner(call, session.owner_id));
  const auto connection = TRY(azConnection(call, form.connection_id));
  if (!connection.belongsTo(session) || !sameCredential(connection, form)) {
    return authorizationError(403, "connection_changed");
  }

  const auto host = TRY(azLoad(call.tx, kCredentialHosts, session.host_id));
  const bool open = row.unclaimed() && Time::now().unixSeconds() < form.expires_unix;
  if (!open || !form.belongsTo(session) || !vouchesFor(host, form)) return untrustedHost();
  return json::object("agent_id", host.agent_id, "authority", "platform_admin_pairing", "config_version",
      host.config_version, "fingerprint", host.fingerprint, "form_id", form.id, "host_id", host.id, "host_org_id",
      host.org_id, "key_version", host.key_version, "org_id", session.org_id, "owner_id", session.owner_id,
      "signing_key", host.signing_key);
}

}  // namespace parlivox
