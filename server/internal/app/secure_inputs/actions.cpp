/*
 * Serves the reading of a secure form and the actions submit, claim, complete and cancel. Each
 * request is one transaction: loadForm locks the row and checks access, applyAction changes the
 * form in memory only, and secureInputAction saves, announces and commits. A refusal returns
 * before the save, so the stored form stays as it was. The usual path is pending, submitted,
 * consuming, then completed or failed.
 */
#include "secure_inputs/actions.h"

#include "authorization/forms.h"
#include "authorization/sessions.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "secure_inputs/brokers.h"

namespace parlivox {
namespace {

struct SecureInput : FormRow {
  std::string id;
  std::string org_id;
  std::string conversation_id;
  std::string agent_id;
  std::string human_id;
};
BOOST_DESCRIBE_STRUCT(SecureInput, (FormRow), (id, org_id, conversation_id, agent_id, human_id))

struct FormView : az::SecureInputMetadata {
  // Remains false after a cancel, which checks no broker.
  OmitEmpty<bool> broker_verified;
  std::string state;
  Time expires_at;
  OmitNull<az::Envelope> envelope;  // only in the answer to the claim
};
BOOST_DESCRIBE_STRUCT(FormView, (az::SecureInputMetadata), (broker_verified, state, expires_at, envelope))

struct Versioned {
  // Raw, so that a missing version can be told from a present one of whatever JSON type.
  json::Raw protocol_version;
};
BOOST_DESCRIBE_STRUCT(Versioned, (), (protocol_version))

struct Claim {
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(Claim, (), (signature))

struct Completion {
  std::string state;
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(Completion, (), (state, signature))

Result<SecureInput> loadForm(const App& app, const Querier& tx, std::string_view id, const Actor& caller) {
  // The row stays locked until the transaction ends, so of two simultaneous claims the second
  // waits and then reads the state that the first one left.
  auto form = TRY(tx.optional<SecureInput>(R"sql(
      SELECT id, org_id, conversation_id, agent_id, human_id, metadata, state, envelope, expires_at
      FROM secure_inputs
      WHERE id = $1 AND org_id = $2 AND $3 IN (agent_id, human_id)
      FOR UPDATE)sql",
      id, caller.user.org_id, caller.user.id));
  // An unknown id and a form between other people get the same answer, so a caller cannot find out
  // which ids exist.
  const Failure forbidden = fail(403, "forbidden", "无权访问此安全表单");
  if (!form) return forbidden;
  TRY(member(app, tx, form->conversation_id, caller, forbidden));
  // Both parties are checked, not just the caller: once either has left the conversation, the form
  // can be neither read nor changed here.
  if (!TRY(bothStillMembers(tx, form->conversation_id, form->agent_id, form->human_id))) {
    return fail(403, "forbidden", "安全表单已撤销");
  }

  // A form without a version counts as version 1. Version 2 is refused, even for reading and
  // cancelling.
  const json::Raw version = TRY(json::decodeLenient<Versioned>(form->metadata.text)).protocol_version;
  if (!version.empty() && version.text != "1") {
    return fail(400, "unsupported_protocol", "请使用与表单版本匹配的安全输入接口");
  }
  // A form already claimed is left alone, so its outcome can still be reported after the deadline.
  if (form->unclaimed() && Time::now() > form->expires_at) form->moveTo("expired");
  return *std::move(form);
}

// The broker whose present key signed the form.
Result<az::Broker> vouchingBroker(const Querier& tx, const SecureInput& form, const az::SecureInputMetadata& metadata) {
  auto broker = TRY(loadBroker(tx, form.org_id, form.agent_id));
  // Checked on each request except a cancel. Once the key is deleted or replaced by another, forms
  // signed with the old one can only be cancelled.
  if (!broker || !az::verifySecureInputBroker(*broker, metadata))
    return untrustedBroker("安全宿主已撤销或请求签名无效");
  return *std::move(broker);
}

Result<> submit(const Request& request, SecureInput& form) {
  if (actor(request).user.id != form.human_id) return fail(403, "human_required", "仅指定真人可提交");
  auto envelope = TRY(decode<az::Envelope>(request));
  // Sending the same envelope again succeeds without a change, so a retry after a lost answer does
  // no harm. A different envelope gets 409, as does any that comes after the claim.
  if (form.state == "submitted" && form.envelope == envelope) return {};
  if (form.state != "pending") return fail(409, "not_pending", "表单已提交、撤销或过期，请刷新状态");
  if (!envelope.valid()) return fail(400, "invalid_envelope", "加密内容无效");
  form.state = "submitted";
  form.envelope = std::move(envelope);
  return {};
}

// The only way for an envelope to leave the server.
Result<std::optional<az::Envelope>> claim(const Request& request, SecureInput& form, const az::Broker& broker) {
  if (actor(request).user.id != form.agent_id) return fail(403, "agent_required", "仅指定宿主可执行");
  const auto input = TRY(decode<Claim>(request));
  // The signature is checked against this form's id and the action's name; the outcome is empty,
  // as a claim has none.
  if (!az::verifySecureInputAction(broker, input.signature, form.id, "claim", "")) {
    return untrustedBroker("领取请求的宿主签名无效");
  }
  // The first claim leaves the form consuming, so a second one fails here, even if the answer to
  // the first was lost.
  if (form.state != "submitted") return fail(409, "not_submitted", "尚未提交或已领取，请勿重复执行");
  auto envelope = std::move(form.envelope);
  form.moveTo("consuming");
  return envelope;
}

Result<> complete(const Request& request, SecureInput& form, const az::Broker& broker) {
  const auto input = TRY(decode<Completion>(request));
  if (actor(request).user.id != form.agent_id || !oneOf(input.state, {"completed", "failed"})) {
    return fail(403, "forbidden", "无效的执行回执");
  }
  if (!az::verifySecureInputAction(broker, input.signature, form.id, "complete", input.state)) {
    return untrustedBroker("执行回执的宿主签名无效");
  }
  // Reporting the same outcome twice succeeds, but a form that is completed cannot become failed,
  // nor the reverse.
  if (form.state != "consuming" && form.state != input.state) return fail(409, "invalid_state", "不能更新执行结果");
  form.moveTo(input.state);
  return {};
}

Result<> cancel(const Request& request, SecureInput& form) {
  TRY(decode<NoMembers>(request));
  // Open to both parties, as no role is checked. Cancelling twice succeeds; from consuming onwards
  // it is too late.
  if (!form.unclaimed() && form.state != "cancelled") return fail(409, "invalid_state", "不能撤销已经领取的操作");
  form.moveTo("cancelled");
  return {};
}

Result<> applyAction(const Querier& tx, const Request& request, SecureInput& form, FormView& view) {
  const std::string& action = request.path("action");
  if (action == "cancel") return cancel(request, form);  // withdrawing a form needs no trust in it
  // The GET route has no action in its path, which arrives here as an empty one: it passes the
  // broker check and changes nothing.
  if (!oneOf(action, {"", "submit", "claim", "complete"})) return fail(404, "not_found", "操作不存在");

  const az::Broker broker = TRY(vouchingBroker(tx, form, view));
  view.broker_verified = true;
  if (action == "submit") return submit(request, form);
  if (action == "complete") return complete(request, form, broker);
  if (action == "claim") view.envelope = TRY(claim(request, form, broker));
  return {};
}

}  // namespace

Result<Response> secureInputAction(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  SecureInput form = TRY(loadForm(app, tx, request.path("id"), actor(request)));
  // Metadata that does not decode leaves an empty form, which no key vouches for.
  FormView view{json::decodeLenient<az::SecureInputMetadata>(form.metadata.text).value_or(az::SecureInputMetadata())};
  TRY(applyAction(tx, request, form, view));

  saveForm(tx, form.id, form);  // after a mere read too, which may have found it expired
  // A mere read announces nothing, even when it has just found the form expired.
  if (!request.path("action").empty()) announceFormState(tx, form.org_id, form.conversation_id, form.id, form.state);
  TRY(tx.commit());
  view.state = form.state;
  view.expires_at = form.expires_at;
  return writeJSON(200, view);
}

}  // namespace parlivox
