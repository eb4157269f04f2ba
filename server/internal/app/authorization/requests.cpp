/*
 * Carries a host's request to perform an operation from its creation to a decision.
 * `azCreateRequest` approves it at once if a standing grant covers it, and otherwise stores it as
 * pending and asks the owner in chat. `azDecision` and `azCancel` load it through `azRequest`,
 * which also expires an overdue pending request, and store the new state with an audit entry.
 * `requireApproval` is the check for acting on the result. Repeated calls that ask for what is
 * already done get the stored request back, so clients can retry.
 */
#include "authorization/requests.h"

#include "authorization/audit.h"
#include "authorization/grants.h"
#include "authorization/hosts.h"
#include "messages/message.h"

namespace parlivox {
namespace {

// Counted from creation. `requireApproval` tests the same `expires_at`, so an approved request can
// still run out.
constexpr Duration kRequestLifetime = 10min;

struct RequestInput {
  std::string id;
  std::string authorization_session_id;
  std::string invocation_id;
  az::Operation operation;

  // The session id is left out because `azCreateRequest` has already loaded the session by it when
  // this is asked.
  bool valid() const { return az::matchesIDPattern(id) && az::matchesIDPattern(invocation_id) && operation.valid(); }
};
BOOST_DESCRIBE_STRUCT(RequestInput, (), (id, authorization_session_id, invocation_id, operation))

struct DecisionInput {
  int64_t expected_version = 0;
  std::string operation_digest;
  // Despite its name it must equal the operation digest, as `validDecision` demands.
  std::string approved_scope_digest;
  std::string authorization_session_id;
  std::string decision;
  std::string scope;
  // Chosen by the client and kept in the request, so that the same decision sent again can be told
  // from a different one.
  std::string client_decision_id;

  bool allows() const { return decision == "allow"; }
  // Any word but `allow` counts as denied here, so `validDecision` must have turned away unknown
  // words first.
  std::string_view outcome() const { return allows() ? "approved" : "denied"; }
};
BOOST_DESCRIBE_STRUCT(DecisionInput, (),
    (expected_version, operation_digest, approved_scope_digest, authorization_session_id, decision, scope,
        client_decision_id))

Failure operationDisabled() {
  return authorizationError(403, "operation_disabled");
}

// The digest is computed here from the operation itself; the host sends none, so the two cannot
// disagree.
az::Request pendingRequest(const RequestInput& input, const az::Host& host) {
  // What the host or the operating system does in its own right is never allowed in advance.
  const bool only_once = oneOf(input.operation.adapter, {"host", "native"});
  return {
      .id = input.id,
      .authorization_session_id = input.authorization_session_id,
      .invocation_id = input.invocation_id,
      .operation = input.operation,
      .operation_digest = input.operation.digest(),
      .supported_scopes = only_once ? std::vector<std::string>{"once"} : host.capabilities.supported_scopes,
      .state = "pending",
      .version = 1,
      .expires_at = Time::now() + kRequestLifetime,
  };
}

// Leaves out state, version and expiry, since the stored request may have been decided between the
// first call and its repeat.
bool sameAsk(const az::Request& left, const az::Request& right) {
  return left.authorization_session_id == right.authorization_session_id && left.invocation_id == right.invocation_id &&
         left.operation_digest == right.operation_digest;
}

// The message names the request and nothing of the operation, since it also ends up in push notifications.
Result<> askOwner(Transaction& tx, const az::Session& session, const az::Request& request) {
  const ServerMessage draft{
      .conversation_id = session.conversation_id,
      .sender_id = session.agent_id,
      .client_message_id = "authorization-" + request.id,
      .kind = "authorization_request",
      .body = json::object("request_id", request.id, "text", "有待处理授权"),
  };
  const Message message = TRY(storeServerMessage(tx, draft));
  emit(tx, session.org_id, session.conversation_id, "authorization.requested", message);
  return {};
}

// The state doubles as the name of the audit event, so the request must have moved to its new
// state before this is called.
Result<> recordChange(const AzCall& call, const az::Session& session, const az::Request& request) {
  azSave(call.tx, kAuthorizationRequests, request);
  return azAudit(call, session, request.id, request.state);
}

// The owner repeats what they were shown, so a decision cannot land on anything else.
bool validDecision(const DecisionInput& input, const az::Request& request) {
  const bool same_subject = input.authorization_session_id == request.authorization_session_id &&
                            input.operation_digest == request.operation_digest &&
                            input.approved_scope_digest == request.operation_digest;
  // Allowing needs a scope that this request offers: for the adapter `native` that is `once`
  // alone. Denying must come with an empty scope.
  const bool valid_choice = input.allows() ? contains(request.supported_scopes, input.scope)
                                           : input.decision == "deny" && input.scope.empty();
  return az::matchesIDPattern(input.client_decision_id) && same_subject && valid_choice;
}

// A decision raises the version by one, hence the subtraction: made at version 1, it leaves
// version 2, and its repeat still says 1. A repeat that differs in outcome or scope does not count
// as the same.
bool alreadyApplied(const DecisionInput& input, const az::Request& request) {
  return request.client_decision_id == input.client_decision_id && request.state == input.outcome() &&
         request.scope == input.scope && request.version - 1 == input.expected_version;
}

}  // namespace

Failure authorizationRequired() {
  return authorizationError(409, "authorization_required");
}

Failure requestTerminal() {
  return authorizationError(409, "request_terminal");
}

bool authorizationActionEnabled(const App& app, std::string_view action) {
  return !contains(app.config.authorization_disabled_actions, action);
}

bool azAllowed(const App& app, const az::Operation& operation) {
  return operation.valid() && authorizationActionEnabled(app, operation.action);
}

Result<RequestInSession> azRequest(const AzCall& call, std::string_view id, SessionNeed need) {
  auto request = TRY(azLoad(call.tx, kAuthorizationRequests, id));
  auto session = TRY(azSession(call, request.authorization_session_id, need));
  // Expiry is noticed on access. If the handler then refuses, as `azDecision` does for an expired
  // request, the rollback undoes this change too, and the next access makes it again.
  if (request.state == "pending" && Time::now() >= request.expires_at) {
    request.moveTo("expired");
    TRY(recordChange(call, session, request));
  }
  return RequestInSession{std::move(request), std::move(session)};
}

Result<> requireApproval(const App& app, const az::Request& request) {
  // `azRequest` expires only pending requests, so an approval that has run out still reads
  // `approved` and the time must be tested here.
  const bool approved = request.state == "approved" && Time::now() < request.expires_at;
  // The action is tested again, so that disabling it also stops requests that were approved
  // before.
  if (!approved || !azAllowed(app, request.operation)) return authorizationRequired();
  return {};
}

Result<> requireCapability(const az::Host& host, const az::Operation& operation) {
  if (!az::hostSupportsAdapter(host, operation.adapter)) return authorizationError(403, "host_capability_unavailable");
  return {};
}

Result<az::Request> azCreateRequest(const AzCall& call) {
  const auto input = TRY(azDecode<RequestInput>(call));
  const auto host = TRY(azHost(call));
  const auto session = TRY(azSession(call, input.authorization_session_id, SessionNeed::live));
  if (!session.boundTo(host)) return untrustedHost();
  if (!input.valid()) return authorizationError(400, "invalid_operation");
  if (!azAllowed(call.app, input.operation)) return operationDisabled();
  TRY(requireCapability(host, input.operation));

  az::Request request = pendingRequest(input, host);
  // This must come before the search by invocation, or a repeated call would find its own earlier
  // row there and be refused. The stored request goes back as it stands, perhaps already decided,
  // and the owner is not asked again.
  if (const auto stored = TRY(azFind(call.tx, kAuthorizationRequests, request.id))) {
    if (!sameAsk(*stored, request)) return authorizationError(409, "request_binding_conflict");
    return *stored;
  }
  // An invocation belongs to one request; a second id for the same invocation is refused.
  if (TRY(call.tx.exists("SELECT FROM authorization_requests WHERE invocation_id = $1", request.invocation_id))) {
    return authorizationError(409, "invocation_conflict");
  }

  // With a matching grant the request starts out approved under that grant's scope, and no chat
  // message is sent.
  if (const auto grant = TRY(azFindGrant(call.tx, session, request))) {
    request.state = "approved";
    request.grant_id = grant->id;
    request.scope = grant->scope;
  }
  call.tx.defer("INSERT INTO authorization_requests (id, session_id, invocation_id, data) VALUES ($1, $2, $3, $4)",
      request.id, session.id, request.invocation_id, request);
  if (request.state == "pending") TRY(askOwner(call.tx, session, request));
  TRY(azAudit(call, session, request.id, request.state));
  return request;
}

Result<RequestInSession> azReadRequest(const AzCall& call) {
  // Even this read can write, because `azRequest` stores the expiry of an overdue request.
  return azRequest(call, call.pathID(), SessionNeed::any);
}

Result<az::Request> azDecision(const AzCall& call) {
  const auto input = TRY(azDecode<DecisionInput>(call));
  auto [request, session] = TRY(azRequest(call, call.pathID(), SessionNeed::live));
  TRY(requireOwner(call, session.owner_id));
  if (!validDecision(input, request)) return authorizationError(400, "invalid_decision");
  // Must precede the state test below, since a decision that was already applied has left the
  // request no longer pending and its repeat would be refused as a conflict.
  if (alreadyApplied(input, request)) return request;
  if (request.state != "pending" || request.version != input.expected_version) {
    return authorizationError(409, "decision_conflict");
  }
  if (!azAllowed(call.app, request.operation)) return operationDisabled();

  request.moveTo(input.outcome());
  // Set before `createGrant`, which copies the scope into the grant.
  request.scope = input.scope;
  request.client_decision_id = input.client_decision_id;
  if (input.allows()) request.grant_id = createGrant(call.tx, session, request);
  TRY(recordChange(call, session, request));
  return request;
}

Result<az::Request> azCancel(const AzCall& call) {
  TRY(azDecode<NoMembers>(call));
  auto [request, session] = TRY(azRequest(call, call.pathID(), SessionNeed::any));
  // An agent's call must also be signed by the host that the session is bound to. A person has no
  // such signature, and `azHost` would refuse them.
  if (call.caller.user.isAgent()) TRY(azHost(call, session.host_id));
  // Once an execution exists it is too late to cancel, whatever the state of the request.
  if (TRY(call.tx.exists("SELECT FROM authorization_executions WHERE request_id = $1", request.id))) {
    return authorizationError(409, "execution_started");
  }
  // Cancelling again succeeds and leaves no second audit entry; other requests that are no longer
  // open are refused below.
  if (request.state == "cancelled") return request;
  if (!request.open()) return requestTerminal();

  request.moveTo("cancelled");
  TRY(recordChange(call, session, request));
  return request;
}

}  // namespace parlivox
