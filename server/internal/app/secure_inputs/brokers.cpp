/*
 * Keeps the public key that an agent's secure forms are checked against: one per agent, set and
 * removed by administrators and looked up by the form handlers. A change of key and the cancelling
 * of the forms it affects share a transaction, so neither takes effect without the other.
 */
#include "secure_inputs/brokers.h"

#include "authorization/forms.h"
#include "core/administration.h"

namespace parlivox {
namespace {

struct BrokerKey {
  std::string signing_key;
};
BOOST_DESCRIBE_STRUCT(BrokerKey, (), (signing_key))

Result<> revokeBrokerForms(Transaction& tx, std::string_view org_id, std::string_view agent_id) {
  // Claimed forms are left alone, since their envelope has already been handed out. RETURNING
  // yields just the rows changed here, so forms that had ended earlier are not announced again.
  const auto cancelled = TRY(tx.all<std::tuple<std::string, std::string>>(R"sql(
      UPDATE secure_inputs SET state = 'cancelled', envelope = NULL
      WHERE org_id = $1 AND agent_id = $2 AND state IN ('pending', 'submitted')
      RETURNING id, conversation_id)sql",
      org_id, agent_id));
  for (const auto& [id, conversation_id] : cancelled) announceFormState(tx, org_id, conversation_id, id, "cancelled");
  return {};
}

}  // namespace

Result<std::optional<az::Broker>> loadBroker(const Querier& db, std::string_view org_id, std::string_view agent_id) {
  return db.optional<az::Broker>(
      "SELECT org_id, agent_id, signing_key FROM secure_input_brokers WHERE org_id = $1 AND agent_id = $2", org_id,
      agent_id);
}

Result<Response> setSecureInputBroker(App& app, Request& request) {
  const User& admin = actor(request).user;
  const std::string& agent_id = request.path("id");
  TRY(invitationAdmin(request));
  const auto input = TRY(decode<BrokerKey>(request));
  // The size is given as both bounds, so a key of any other length is refused.
  if (!az::encodedSize(input.signing_key, az::kPublicKeyBytes, az::kPublicKeyBytes)) {
    return fail(400, "invalid_broker_key", "宿主公钥无效");
  }

  auto tx = TRY_VIA(featureFail, adminRuntimeTransaction(app, request));
  // Must run before the upsert, after which the old key could no longer be compared. A first key
  // or the same key gives false and cancels nothing; a different key gives true.
  const bool replaced =
      TRY(tx.exists("SELECT FROM secure_input_brokers WHERE org_id = $1 AND agent_id = $2 AND signing_key <> $3",
          admin.org_id, agent_id, input.signing_key));
  if (replaced) TRY(revokeBrokerForms(tx, admin.org_id, agent_id));
  tx.defer(R"sql(
      INSERT INTO secure_input_brokers (org_id, agent_id, signing_key, updated_by) VALUES ($1, $2, $3, $4)
      ON CONFLICT (agent_id) DO UPDATE SET signing_key = $3, updated_by = $4, updated_at = parlivox_now())sql",
      admin.org_id, agent_id, input.signing_key, admin.id);
  TRY(tx.commit());
  return writeJSON(200, json::object("registered", true));
}

Result<Response> deleteSecureInputBroker(App& app, Request& request) {
  const std::string& org_id = actor(request).user.org_id;
  const std::string& agent_id = request.path("id");
  auto tx = TRY_VIA(featureFail, adminRuntimeTransaction(app, request));
  // Unconditional, unlike in setSecureInputBroker. Deleting a broker that does not exist still
  // answers with registered false.
  TRY(revokeBrokerForms(tx, org_id, agent_id));
  tx.defer("DELETE FROM secure_input_brokers WHERE org_id = $1 AND agent_id = $2", org_id, agent_id);
  TRY(tx.commit());
  return writeJSON(200, json::object("registered", false));
}

Failure untrustedBroker(std::string_view message) {
  return fail(403, "untrusted_secure_broker", message);
}

}  // namespace parlivox
