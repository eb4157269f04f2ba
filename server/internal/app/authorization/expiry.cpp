#include "authorization/expiry.h"

#include <tuple>

#include "authorization/audit.h"
#include "authorization/executions.h"
#include "authorization/requests.h"
#include "authorization/sessions.h"

namespace parlivox {
namespace {

using pg::Document;

// A backlog drains over several ticks, so that no tick holds the global lock for long.
constexpr int64_t kBatchSize = 200;
constexpr Duration kLongestExecution = 5min;
constexpr Duration kLongestStandingApproval = 90 * 24h;

template <class T>
using WithSession = std::tuple<T, Document<az::Session>>;

Result<> expireSessions(Transaction& tx) {
  auto lapsed = TRY(tx.all<Document<az::Session>>(R"sql(
      SELECT s.data FROM authorization_sessions s JOIN credential_hosts h ON h.id = s.host_id
      WHERE s.data ->> 'state' = 'active'
        AND ((s.data ->> 'expires_at')::timestamptz <= parlivox_now()
             OR (s.data ->> 'idle_expires_at')::timestamptz <= parlivox_now()
             OR h.revoked
             OR h.data ->> 'key_version' <> s.data ->> 'key_version'
             OR h.data ->> 'config_version' <> s.data ->> 'config_version'
             OR (SELECT count(*) FROM conversation_members m JOIN users u ON u.id = m.user_id
                 WHERE m.conversation_id = s.data ->> 'conversation_id' AND m.user_id IN (s.owner_id, s.agent_id)
                   AND u.deleted_at IS NULL) <> 2)
      LIMIT $1)sql",
      kBatchSize));
  for (auto& [session] : lapsed) {
    session.state = "expired";
    azSave(tx, kAuthorizationSessions, session);
    TRY(azSystemAudit(tx, session.id, "session_expired", session));
  }
  return {};
}

Result<> expireRequests(Transaction& tx) {
  auto lapsed = TRY(tx.all<WithSession<Document<az::Request>>>(R"sql(
      SELECT r.data, s.data FROM authorization_requests r JOIN authorization_sessions s ON s.id = r.session_id
      WHERE r.data ->> 'state' IN ('pending', 'approved')
        AND ((r.data ->> 'expires_at')::timestamptz <= parlivox_now() OR s.data ->> 'state' <> 'active')
      LIMIT $1)sql",
      kBatchSize));
  for (auto& [document, session] : lapsed) {
    az::Request& request = document.value;
    request.moveTo("expired");
    azSave(tx, kAuthorizationRequests, request);
    TRY(azSystemAudit(tx, request.id, "request_expired", session.value));
  }
  return {};
}

// The host may well have acted, so the outcome is unknown rather than failed.
Result<> expireExecutions(Transaction& tx) {
  auto lapsed = TRY(tx.all<WithSession<Document<az::Execution>>>(R"sql(
      SELECT e.data, s.data FROM authorization_executions e JOIN authorization_sessions s ON s.id = e.session_id
      WHERE e.data ->> 'state' = 'running'
        AND (e.data ->> 'started_at')::timestamptz < parlivox_now() - $1::interval
      LIMIT $2)sql",
      kLongestExecution, kBatchSize));
  for (auto& [document, session] : lapsed) {
    az::Execution& execution = document.value;
    execution.state = "unknown";
    execution.result_code = "unknown";
    execution.completed_at = Time::now();
    azSave(tx, kAuthorizationExecutions, execution);
    TRY(azSystemAudit(tx, execution.id, "execution_unknown", session.value));
  }
  return {};
}

Result<> expireForms(Transaction& tx) {
  const auto ended = TRY(tx.all<WithSession<std::string>>(R"sql(
      UPDATE secure_inputs f
      SET state = CASE f.state WHEN 'consuming' THEN 'failed' ELSE 'expired' END, envelope = NULL
      FROM authorization_requests r, authorization_sessions s, credential_connections c
      WHERE f.metadata ->> 'protocol_version' = '2' AND f.state IN ('pending', 'submitted', 'consuming')
        AND r.id = f.metadata ->> 'authorization_request_id' AND s.id = r.session_id
        AND c.id = f.metadata ->> 'connection_id'
        AND (f.expires_at <= parlivox_now()
             OR r.data ->> 'state' IN ('denied', 'expired', 'cancelled')
             OR s.data ->> 'state' <> 'active'
             OR c.data ->> 'state' = 'revoked'
             OR c.data ->> 'credential_version' <> f.metadata ->> 'credential_version')
      RETURNING f.id, s.data)sql"));
  for (const auto& [form_id, session] : ended) {
    TRY(azSystemAudit(tx, form_id, "credential_form_expired", session.value));
  }
  return {};
}

}  // namespace

Result<> expireAuthorizations(Transaction& tx) {
  TRY(expireSessions(tx));
  TRY(expireRequests(tx));
  TRY(expireExecutions(tx));
  return expireForms(tx);
}

bool mailExpiry(Time expires_at) {
  const Time now = Time::now();
  return expires_at > now && expires_at <= now + kLongestStandingApproval;
}

}  // namespace parlivox
