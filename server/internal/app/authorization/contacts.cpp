#include "authorization/contacts.h"

#include "authorization/audit.h"
#include "authorization/expiry.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

constexpr int64_t kMaxPendingContacts = 20;

struct ContactInput {
  std::string agent_id;
};
BOOST_DESCRIBE_STRUCT(ContactInput, (), (agent_id))

struct ContactActionInput {
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(ContactActionInput, (), (expires_at))

struct ContactParties {
  std::string owner_id;
  std::string agent_org_id;
};
BOOST_DESCRIBE_STRUCT(ContactParties, (), (owner_id, agent_org_id))

struct ContactState {
  std::string id;
  std::string state;  // "pending", "active" or "revoked"
};
BOOST_DESCRIBE_STRUCT(ContactState, (), (id, state))

Result<> requireHuman(const AzCall& call) {
  if (!call.caller.user.isHuman()) return authorizationError(403, "human_required");
  return {};
}

bool administersAgent(const User& user, const ContactParties& contact) {
  return user.isHumanAdmin() && user.org_id == contact.agent_org_id;
}

Result<json::Raw> credentialContacts(const AzCall& call) {
  TRY(requireHuman(call));
  const User& user = call.caller.user;
  return azList(call, R"sql(
      SELECT to_jsonb(c) || jsonb_build_object('owner_name', owner.display_name, 'owner_org_name', owner_org.name,
                                               'agent_name', agent.display_name)
      FROM credential_contacts c
      JOIN users owner ON owner.id = c.owner_id
      JOIN orgs owner_org ON owner_org.id = owner.org_id
      JOIN users agent ON agent.id = c.agent_id
      WHERE c.owner_id = $1 OR ($2 AND c.agent_org_id = $3)
      ORDER BY c.id LIMIT 200)sql",
      user.id, user.isHumanAdmin(), user.org_id);
}

// Asking again never shortens an approval that still holds.
Result<ContactState> storeRequest(const AzCall& call, std::string_view agent_id, std::string_view agent_org_id) {
  return call.tx.one<ContactState>(R"sql(
      INSERT INTO credential_contacts AS c (id, owner_id, agent_id, agent_org_id, state, expires_at)
      VALUES ($1, $2, $3, $4, 'pending', parlivox_now() + interval '7 days')
      ON CONFLICT (owner_id, agent_id) DO UPDATE SET
        state = CASE WHEN c.state = 'active' AND c.expires_at > parlivox_now()
                     THEN c.state ELSE excluded.state END,
        expires_at = CASE WHEN c.state = 'active' AND c.expires_at > parlivox_now()
                          THEN c.expires_at ELSE excluded.expires_at END
      RETURNING id, state)sql",
      newID(), call.caller.user.id, agent_id, agent_org_id);
}

Result<ContactState> createCredentialContact(const AzCall& call) {
  const auto input = TRY(azDecode<ContactInput>(call));
  TRY(requireHuman(call));
  if (!az::matchesIDPattern(input.agent_id)) return authorizationError(400, "invalid_agent");

  const User& owner = call.caller.user;
  const auto agent_org_id = TRY(call.tx.optional<std::string>(
      "SELECT org_id FROM users WHERE id = $1 AND kind = 'agent' AND deleted_at IS NULL", input.agent_id));
  if (!agent_org_id || agent_org_id == owner.org_id) return authorizationError(400, "foreign_employee_required");
  const auto pending = TRY(call.tx.one<int64_t>(
      "SELECT count(*) FROM credential_contacts WHERE owner_id = $1 AND state = 'pending'", owner.id));
  if (pending >= kMaxPendingContacts) return authorizationError(429, "too_many_requests");

  auto contact = TRY(storeRequest(call, input.agent_id, *agent_org_id));
  TRY(azAudit(call, owner.id, contact.id, "employee_contact_requested"));
  return contact;
}

Result<ContactState> approve(const AzCall& call, const ContactParties& contact, Time expires_at) {
  if (!administersAgent(call.caller.user, contact)) return authorizationError(403, "employee_admin_required");
  if (!mailExpiry(expires_at)) return authorizationError(400, "invalid_expiry");
  return call.tx.one<ContactState>(R"sql(
      UPDATE credential_contacts SET state = 'active', expires_at = $2, approved_by = $3
      WHERE id = $1 RETURNING id, state)sql",
      call.pathID(), expires_at, call.caller.user.id);
}

Result<ContactState> revoke(const AzCall& call, const ContactParties& contact) {
  if (!administersAgent(call.caller.user, contact)) TRY(requireOwner(call, contact.owner_id));
  return call.tx.one<ContactState>("UPDATE credential_contacts SET state = 'revoked' WHERE id = $1 RETURNING id, state",
      call.pathID());
}

Result<ContactState> credentialContactAction(const AzCall& call) {
  const auto input = TRY(azDecode<ContactActionInput>(call));
  TRY(requireHuman(call));
  const auto contact = TRY(call.tx.optional<ContactParties>(
      "SELECT owner_id, agent_org_id FROM credential_contacts WHERE id = $1 FOR UPDATE", call.pathID()));
  const std::string& action = call.request.path("action");
  if (!contact || !oneOf(action, {"approve", "revoke"})) return azNotFound();

  auto changed = TRY(action == "approve" ? approve(call, *contact, input.expires_at) : revoke(call, *contact));
  TRY(azAudit(call, contact->owner_id, changed.id, "employee_contact_" + changed.state));
  return changed;
}

}  // namespace

void registerCredentialContacts(Router& router) {
  router.add("GET /v1/credential-contacts", azHandler(credentialContacts), internal);
  router.add("POST /v1/credential-contacts", azHandler(createCredentialContact), internal);
  router.add("POST /v1/credential-contacts/{id}/{action}", azHandler(credentialContactAction), internal);
}

}  // namespace parlivox
