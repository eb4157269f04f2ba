#include "authorization/executions.h"

#include "authorization/audit.h"
#include "authorization/connections.h"
#include "authorization/grants.h"
#include "authorization/hosts.h"
#include "authorization/requests.h"

namespace parlivox {
namespace {

constexpr std::string_view kBindingConflict = "execution_binding_conflict";

struct ClaimInput {
  std::string request_id;
  std::string invocation_id;
  std::string operation_digest;
  std::string runtime_id;
};
BOOST_DESCRIBE_STRUCT(ClaimInput, (), (request_id, invocation_id, operation_digest, runtime_id))

struct CompletionInput {
  std::string state;
  std::string operation_digest;
  std::string result_code;

  bool valid() const {
    return oneOf(state, {"succeeded", "failed", "unknown", "cancelled"}) &&
           oneOf(result_code, {"ok", "unknown", "cancelled", "unavailable", "reauth_required", "resource_changed",
                                  "local_presence_required"});
  }
};
BOOST_DESCRIBE_STRUCT(CompletionInput, (), (state, operation_digest, result_code))

// A website's credential can only be tried by logging in, so that login may run while its own form is being consumed.
Result<bool> hasCredential(const Querier& tx, const az::Connection& connection, const az::Request& request) {
  if (request.operation.adapter == "mail") return connection.state == "active";
  if (connection.state != "auth_pending") return connection.state == "active" && connection.saved;
  return tx.exists(R"sql(
      SELECT FROM secure_inputs
      WHERE state = 'consuming' AND expires_at > parlivox_now()
        AND metadata ->> 'connection_id' = $1 AND metadata ->> 'credential_version' = $2
        AND metadata ->> 'invocation_id' = $3 AND metadata ->> 'operation_digest' = $4
        AND metadata ->> 'authorization_session_id' = $5)sql",
      connection.id, connection.credential_version, request.invocation_id, request.operation_digest,
      request.authorization_session_id);
}

Result<> connectionReady(const AzCall& call, const az::Session& session, const az::Request& request) {
  const auto connection = TRY(azConnection(call, request.operation.resource));
  const bool fits = connection.belongsTo(session) && connection.key_version == session.key_version &&
                    connection.serves(request.operation);
  if (!fits || !TRY(hasCredential(call.tx, connection, request))) {
    return authorizationError(409, "credentials_required");
  }
  return {};
}

Result<az::Execution> startExecution(const AzCall& call, const az::Session& session, const az::Request& request) {
  auto grant = TRY(requireGrant(call.tx, session, request));
  if (grant.scope == "once") {
    grant.consumed_by = request.invocation_id;
    azSave(call.tx, kAuthorizationGrants, grant);
  }
  const az::Execution execution{
      .id = request.invocation_id,
      .request_id = request.id,
      .authorization_session_id = session.id,
      .operation_digest = request.operation_digest,
      .grant_id = grant.id,
      .state = "running",
      .started_at = Time::now(),
  };
  call.tx.defer("INSERT INTO authorization_executions (id, request_id, session_id, data) VALUES ($1, $2, $3, $4)",
      execution.id, request.id, session.id, execution);
  TRY(azAudit(call, session, execution.id, "execution_started"));
  return execution;
}

}  // namespace

Result<ExecutionClaim> azClaim(const AzCall& call) {
  const auto input = TRY(azDecode<ClaimInput>(call));
  const auto host = TRY(azHost(call));
  const auto [request, session] = TRY(azRequest(call, input.request_id, SessionNeed::live));
  const bool bound = host.id == session.host_id && input.runtime_id == session.runtime_id &&
                     input.invocation_id == request.invocation_id && input.operation_digest == request.operation_digest;
  if (!bound) return authorizationError(409, kBindingConflict);

  if (const auto earlier = TRY(azFind(call.tx, kAuthorizationExecutions, request.invocation_id))) {
    if (earlier->request_id != request.id || earlier->operation_digest != request.operation_digest) {
      return authorizationError(409, kBindingConflict);
    }
    return ExecutionClaim{.execution = *earlier, .execute = false};
  }

  TRY(requireApproval(call.app, request));
  TRY(requireCapability(host, request.operation));
  if (oneOf(request.operation.adapter, {"mail", "web"})) TRY(connectionReady(call, session, request));
  auto execution = TRY(startExecution(call, session, request));
  return ExecutionClaim{.execution = std::move(execution), .execute = true};
}

Result<az::Execution> azExecution(const AzCall& call) {
  auto execution = TRY(azLoad(call.tx, kAuthorizationExecutions, call.pathID()));
  TRY(azSession(call, execution.authorization_session_id, SessionNeed::any));
  return execution;
}

Result<az::Execution> azComplete(const AzCall& call) {
  const auto input = TRY(azDecode<CompletionInput>(call));
  const auto host = TRY(azHost(call));
  if (!input.valid()) return authorizationError(400, "invalid_result");
  auto execution = TRY(azLoad(call.tx, kAuthorizationExecutions, call.pathID()));
  const auto session = TRY(azSession(call, execution.authorization_session_id, SessionNeed::any));
  if (!session.boundTo(host) || input.operation_digest != execution.operation_digest) {
    return authorizationError(403, kBindingConflict);
  }
  if (execution.state == input.state && execution.result_code == input.result_code) return execution;
  // An outcome that arrives after the time-out is still better than none.
  if (!oneOf(execution.state, {"running", "unknown"})) return authorizationError(409, "execution_terminal");

  execution.state = input.state;
  execution.result_code = input.result_code;
  execution.completed_at = Time::now();
  azSave(call.tx, kAuthorizationExecutions, execution);
  TRY(azAudit(call, session, execution.id, "execution_" + execution.state));
  return execution;
}

}  // namespace parlivox
