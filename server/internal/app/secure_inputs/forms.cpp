/*
 * Opens secure forms, routes the requests about them and expires those left unclaimed. A form is
 * opened only if the agent's registered broker signed it and the conversation is a direct one with
 * a person of the same organization. The form's id comes from the caller and makes creation
 * repeatable: the same form again is answered without a second row or announcement.
 */
#include "secure_inputs/forms.h"

#include "authorization/forms.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "messages/message.h"
#include "secure_inputs/actions.h"
#include "secure_inputs/brokers.h"

namespace parlivox {
namespace {

struct EarlierForm {
  std::string agent_id;
  json::Raw metadata;
};
BOOST_DESCRIBE_STRUCT(EarlierForm, (), (agent_id, metadata))

Result<std::optional<std::string>> personAsked(const Querier& tx, std::string_view conversation_id, const User& agent) {
  // Yields nothing for a group or for a chat between two agents, and the caller then refuses the
  // form.
  return tx.optional<std::string>(R"sql(
      SELECT u.id
      FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id JOIN users u ON u.id = m.user_id
      WHERE c.id = $1 AND c.kind = 'direct' AND u.kind = 'human' AND u.org_id = $2)sql",
      conversation_id, agent.org_id);
}

Result<> openForm(Transaction& tx, const az::SecureInputMetadata& form, const User& agent, std::string_view human_id) {
  // Reached by new forms only, so an agent at its limit can still repeat an earlier request.
  if (TRY(atFormLimit(tx, agent.id))) return fail(429, "too_many_requests", "待处理安全表单过多");
  tx.defer(R"sql(
      INSERT INTO secure_inputs (id, org_id, conversation_id, agent_id, human_id, metadata)
      VALUES ($1, $2, $3, $4, $5, $6))sql",
      form.id, agent.org_id, form.conversation_id, agent.id, human_id, form);
  return announceForm(tx, agent.org_id, form.conversation_id, agent.id, form.id,
      json::object("purpose", form.purpose, "request_id", form.id, "target", form.target, "title", form.title));
}

Result<Response> createSecureInput(App& app, Request& request) {
  const Actor& caller = actor(request);
  const User& agent = caller.user;
  const auto form = TRY(decode<az::SecureInputMetadata>(request));
  if (!agent.isAgent() || !form.valid()) return fail(400, "invalid_secure_input", "安全表单参数无效");

  auto tx = TRY(begin(app, request.context()));
  const auto broker = TRY(loadBroker(tx, agent.org_id, agent.id));
  if (!broker || !az::verifySecureInputBroker(*broker, form)) return untrustedBroker("安全宿主未注册或请求签名无效");
  TRY(member(app, tx, form.conversation_id, caller, fail(403, "forbidden", "无权访问会话")));
  const auto human_id = TRY(personAsked(tx, form.conversation_id, agent));
  if (!human_id) return fail(403, "direct_human_required", "安全表单仅支持员工与真人的私聊");

  // Looked up by id alone, so an id that another agent has used is a conflict too.
  const auto earlier =
      TRY(tx.optional<EarlierForm>("SELECT agent_id, metadata FROM secure_inputs WHERE id = $1", form.id));
  if (earlier) {
    // Both texts are made canonical first, as the stored JSON need not be laid out the way
    // json::encode writes it.
    const bool repeat =
        earlier->agent_id == agent.id && canonical(earlier->metadata.text) == canonical(json::encode(form));
    if (!repeat) return fail(409, "request_conflict", "请求编号已使用");
    return writeJSON(200, form);
  }
  TRY(openForm(tx, form, agent, *human_id));
  TRY(tx.commit());
  return writeJSON(201, form);
}

}  // namespace

void registerSecureInputs(Router& authenticated) {
  authenticated.add("PUT /v1/secure-input-brokers/{id}", setSecureInputBroker, internal);
  authenticated.add("DELETE /v1/secure-input-brokers/{id}", deleteSecureInputBroker, internal);
  authenticated.add("POST /v1/secure-inputs", createSecureInput, internal);
  authenticated.add("GET /v1/secure-inputs/{id}", secureInputAction, internal);
  // Shares its handler with the GET above, which tells a read by the empty action.
  authenticated.add("POST /v1/secure-inputs/{id}/{action}", secureInputAction, internal);
}

Result<> expireSecureInputs(const Querier& db) {
  // COALESCE makes a missing version count as 1. Without it the comparison would yield NULL, and
  // such forms would never expire here. The envelope is dropped along with the state, so an
  // overdue secret is not kept; claimed forms are not touched.
  TRY(db.exec(R"sql(
      UPDATE secure_inputs SET state = 'expired', envelope = NULL
      WHERE expires_at <= parlivox_now() AND state IN ('pending', 'submitted')
        AND COALESCE(metadata->>'protocol_version', '1') <> '2')sql"));
  return {};
}

}  // namespace parlivox
