#include "core/authentication.h"

#include "foundation/crypto.h"
#include "foundation/log.h"

namespace parlivox {
namespace {

constexpr std::string_view kDefaultAgentDevice = "agent-default";
constexpr std::string_view kRegistrationPath = "/v1/agent-sessions";

struct SessionRow : User {
  std::string session_id;
  std::string device_id;
  std::string account_id;
};
BOOST_DESCRIBE_STRUCT(SessionRow, (User), (session_id, device_id, account_id))

// The token's owner, paused or not.
Result<Actor> identify(const App& app, const Querier& db, std::string_view token, std::string_view device_id) {
  if (token.empty()) return errForbidden();
  const std::string digest = hash(token);

  Actor caller;
  auto session = TRY(db.optional<SessionRow>(concat("SELECT ", kBasicUserColumns, R"sql(,
        s.id AS session_id, s.device_id, account.id AS account_id
      FROM sessions s
      JOIN users u ON u.id = s.user_id AND u.deleted_at IS NULL
      JOIN users account ON account.id = COALESCE(s.account_user_id, s.user_id)
      WHERE s.token_hash = $1 AND s.expires_at > now() AND account.deleted_at IS NULL AND account.kind = 'human')sql"),
                                             digest));
  if (session) {
    caller.session_id = std::move(session->session_id);
    caller.device_id = std::move(session->device_id);
    caller.account_id = std::move(session->account_id);
    caller.user = std::move(static_cast<User&>(*session));
  } else {
    caller.device_id = device_id.empty() ? kDefaultAgentDevice : device_id;
    if (!clean(caller.device_id, kMaxDeviceIDBytes)) return errForbidden();
    caller.user = TRY(db.one<User>(
        selectUsers("WHERE u.agent_token_hash = $1 AND u.kind = 'agent' AND u.deleted_at IS NULL"), digest));
  }
  online(app, caller.user);
  return caller;
}

enum class InstanceLease { required, waived };

// Gives a row when the caller may act.
pg::Statement callerCheck(const Actor& caller, InstanceLease lease) {
  constexpr std::string_view kUnchanged =
      "SELECT FROM users u WHERE u.id = $1 AND u.org_id = $2 AND u.kind = $3 AND u.role = $4 AND u.deleted_at IS NULL";
  // Not now(): that is when the transaction began, and it may have waited long for the lock since.
  constexpr std::string_view kSessionValid = R"sql(
      AND EXISTS (
        SELECT FROM sessions s JOIN users account ON account.id = COALESCE(s.account_user_id, s.user_id)
        WHERE s.id = $5 AND s.user_id = u.id AND s.expires_at > clock_timestamp() AND account.deleted_at IS NULL))sql";
  constexpr std::string_view kTokenValid = " AND u.kind = 'agent' AND u.agent_token_hash IS NOT NULL";
  constexpr std::string_view kHoldsLease = R"sql(
      AND (SELECT COALESCE(bool_or(d.device_id = $5 AND d.instance_id = $6), true)
           FROM devices d WHERE d.user_id = u.id AND d.instance_id <> ''))sql";

  const User& user = caller.user;
  if (!caller.session_id.empty()) {
    return pg::Statement(concat(kUnchanged, kSessionValid), user.id, user.org_id, user.kind, user.role,
                         caller.session_id);
  }
  if (lease == InstanceLease::waived) {
    return pg::Statement(concat(kUnchanged, kTokenValid), user.id, user.org_id, user.kind, user.role);
  }
  return pg::Statement(concat(kUnchanged, kTokenValid, kHoldsLease), user.id, user.org_id, user.kind, user.role,
                       caller.device_id, caller.instance_id);
}

Result<> checkCaller(const Querier& db, const Actor& caller, InstanceLease lease) {
  if (TRY(db.run(callerCheck(caller, lease))).size() == 0) return errForbidden();
  return {};
}

Response refuseUnauthorized() {
  return writeRefusal(featureFailure(401, "unauthorized", "请重新登录或检查 Agent 凭证"));
}

Response refusePaused(const Request& request, const User& agent) {
  logWarn("agent_runtime_paused request rejected", {{"user_id", agent.id}, {"method", request.method()}});
  const json::Raw error =
      json::object("action", "stop_automatic_work_and_contact_administrator", "code", "agent_runtime_paused", "message",
                   "管理员已暂停该员工运行。请停止自动升级和重试，保留工作档案并联系管理员恢复。", "retryable", false);
  return writeJSON(423, json::object("error", error));
}

}  // namespace

std::string bearer(const Request& request) {
  constexpr std::string_view kScheme = "Bearer ";
  constexpr std::string_view kSubprotocolPrefix = "bearer.";
  if (const std::string_view header = request.header("Authorization"); header.starts_with(kScheme)) {
    return std::string(header.substr(kScheme.size()));
  }
  for (const std::string_view offered : split(request.header("Sec-WebSocket-Protocol"), ',')) {
    const std::string_view item = trim(offered);
    if (item.starts_with(kSubprotocolPrefix)) return std::string(item.substr(kSubprotocolPrefix.size()));
  }
  return "";
}

Result<Actor> authenticate(const App& app, const Querier& db, std::string_view token, std::string_view device_id) {
  Actor caller = TRY(identify(app, db, token, device_id));
  if (caller.user.runtime_paused) return errAgentRuntimePaused();
  return caller;
}

Result<> actorActive(const Querier& db, const Actor& caller) {
  return checkCaller(db, caller, InstanceLease::waived);
}

Result<> agentLease(const Querier& db, const Actor& caller) {
  return checkCaller(db, caller, InstanceLease::required);
}

Response auth(App& app, Request& request, const http::Handler& next) {
  const auto db = database(app, request);
  auto caller = identify(app, db, bearer(request), request.header("X-Device-ID"));
  if (!caller) return refuseUnauthorized();
  if (caller->user.runtime_paused) return refusePaused(request, caller->user);

  caller->instance_id = request.header("X-Instance-ID");
  caller->registering = request.path() == kRegistrationPath;
  // For a person the lease check would only read again what was read just now.
  if (caller->user.isAgent() && !caller->registering && !agentLease(db, *caller)) return refuseUnauthorized();

  request.setContext(request.context().with(*std::move(caller)));
  return next(request);
}

}  // namespace parlivox
