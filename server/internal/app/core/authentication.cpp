#include "core/authentication.h"

#include "foundation/crypto.h"
#include "foundation/log.h"
#include "pg/storable.h"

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
  Actor caller{.token_hash = hash(token)};
  const std::string& digest = caller.token_hash;
  static const std::string session_of = concat("SELECT ", kBasicUserColumns, R"sql(,
        s.id AS session_id, s.device_id, account.id AS account_id
      FROM sessions s
      JOIN users u ON u.id = s.user_id AND u.deleted_at IS NULL
      JOIN users account ON account.id = COALESCE(s.account_user_id, s.user_id)
      WHERE s.token_hash = $1 AND s.expires_at > parlivox_now()
        AND account.deleted_at IS NULL AND account.kind = 'human')sql");
  static const std::string agent_of =
      selectUsers("WHERE u.agent_token_hash = $1 AND u.kind = 'agent' AND u.deleted_at IS NULL");
  auto session = TRY(db.optional<SessionRow>(session_of, digest));
  if (session) {
    caller.session_id = std::move(session->session_id);
    caller.device_id = std::move(session->device_id);
    caller.account_id = std::move(session->account_id);
    caller.user = std::move(static_cast<User&>(*session));
  } else {
    caller.device_id = device_id.empty() ? kDefaultAgentDevice : device_id;
    if (!clean(caller.device_id, kMaxDeviceIDBytes)) return errForbidden();
    caller.user = TRY(db.one<User>(agent_of, digest));
  }
  online(app, caller.user);
  return caller;
}

// Keeps those rows of a relation `caller` that may still act. Not now(), which is when the transaction began: it may
// have waited long for the lock since. The event watcher checks a caller again only when a column that this or
// `kHoldingLease` reads has changed, so `migrations/caller_changes.sql` must mark every one of them.
constexpr std::string_view kActiveCallers = R"sql(
    JOIN users u ON (u.id, u.org_id, u.kind, u.role) = (caller.id, caller.org_id, caller.kind, caller.role)
    WHERE u.deleted_at IS NULL
      AND CASE u.kind
        WHEN 'agent' THEN u.agent_token_hash = caller.token_hash
        ELSE (SELECT s.user_id = u.id AND s.expires_at > clock_timestamp() AND (s.account_user_id IS NULL OR (
                SELECT deleted_at IS NULL AND kind = 'human' FROM users WHERE id = s.account_user_id))
              FROM sessions s WHERE s.token_hash = caller.token_hash)
      END)sql";

// An agent that has never registered an instance needs none.
constexpr std::string_view kHoldingLease = R"sql(
      AND (u.kind <> 'agent' OR (
        SELECT COALESCE(bool_or((d.device_id, d.instance_id) = (caller.device_id, caller.instance_id)), true)
        FROM devices d WHERE d.user_id = u.id AND d.instance_id <> '')))sql";

constexpr std::string_view kCallerColumns = " AS caller (id, org_id, kind, role, token_hash, device_id, instance_id";

// An instance id that no device can hold names no instance, as the empty one does: the lease rule then admits an agent
// that never registered, and no other. Bound as it is, it would keep the whole check from being run.
std::string_view namedInstance(const Actor& caller) {
  return storable(caller.instance_id) ? std::string_view(caller.instance_id) : "";
}

// Only the lease rule reads the device and the instance, which come from headers that nothing else checks.
Result<> checkCaller(const Querier& db, const Actor& caller, bool with_lease) {
  const User& user = caller.user;
  const std::string_view device_id = with_lease ? std::string_view(caller.device_id) : "";
  const std::string_view instance_id = with_lease ? namedInstance(caller) : "";
  const auto check = [](std::string_view lease) {
    return concat("SELECT FROM (VALUES ($1, $2, $3, $4, $5, $6, $7))", kCallerColumns, ")", kActiveCallers, lease);
  };
  static const std::string active_caller = check(""), holding_lease = check(kHoldingLease);
  const bool active = TRY(db.exists(with_lease ? holding_lease : active_caller, user.id, user.org_id, user.kind,
      user.role, caller.token_hash, device_id, instance_id));
  if (!active) return errForbidden();
  return {};
}

// The position of each caller that passes `agentLease`, with the given further columns.
template <class Row>
Result<std::vector<Row>> passingCallers(const Querier& db, std::span<const Actor* const> callers,
    std::string_view columns) {
  const auto of_user = [&](auto member) {
    return pg::column(callers, [&](const Actor* one) { return one->user.*member; });
  };
  return db.all<Row>(concat(R"sql(
          SELECT caller.position - 1)sql",
                         columns, R"sql(
          FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[])
          WITH ORDINALITY)sql",
                         kCallerColumns, ", position)", kActiveCallers, kHoldingLease),
      of_user(&User::id), of_user(&User::org_id), of_user(&User::kind), of_user(&User::role),
      pg::column(callers, &Actor::token_hash), pg::column(callers, &Actor::device_id),
      pg::column(callers, [](const Actor* one) { return namedInstance(*one); }));
}

Response refuseUnidentified(App& app, const Request& request, const Error& error) {
  if (inconclusive(error)) return writeUnavailable(app, request, error);
  return writeRefusal(featureFailure(401, "unauthorized", "请重新登录或检查 Agent 凭证"));
}

Response refusePaused(const Request& request, const User& agent) {
  logWarn("agent_runtime_paused request rejected", {{"user_id", agent.id}, {"method", request.method()}});
  const json::Raw error = json::object("code", "agent_runtime_paused", "message",
      "管理员已暂停该员工运行。请停止自动升级和重试，保留工作档案并联系管理员恢复。", "retryable", false, "action",
      "stop_automatic_work_and_contact_administrator");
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
  return checkCaller(db, caller, /*with_lease=*/false);
}

Result<> agentLease(const Querier& db, const Actor& caller) {
  return checkCaller(db, caller, /*with_lease=*/true);
}

Result<std::vector<bool>> agentLeases(const Querier& db, std::span<const Actor* const> callers) {
  std::vector<bool> valid(callers.size());
  for (const size_t position : TRY(passingCallers<size_t>(db, callers, ""))) valid[position] = true;
  return valid;
}

Result<std::vector<std::optional<Time>>> agentLeasesUntil(const Querier& db, std::span<const Actor* const> callers) {
  constexpr std::string_view kSessionEnd = R"sql(,
      CASE u.kind WHEN 'agent' THEN 'infinity' ELSE (SELECT expires_at FROM sessions WHERE token_hash = caller.token_hash)
      END)sql";
  std::vector<std::optional<Time>> until(callers.size());
  for (const auto& [position, end] : TRY(passingCallers<std::tuple<size_t, Time>>(db, callers, kSessionEnd))) {
    until[position] = end;
  }
  return until;
}

Response auth(App& app, Request& request, const http::Handler& next) {
  const auto db = database(app, request);
  auto caller = identify(app, db, bearer(request), request.header("X-Device-ID"));
  if (!caller) return refuseUnidentified(app, request, caller.error());
  if (caller->user.runtime_paused) return refusePaused(request, caller->user);

  if (caller->user.isAgent()) caller->instance_id = request.header("X-Instance-ID");
  caller->registering = request.path() == kRegistrationPath;
  // For a person the lease check would only read again what was read just now.
  if (caller->user.isAgent() && !caller->registering) {
    if (auto leased = agentLease(db, *caller); !leased) return refuseUnidentified(app, request, leased.error());
  }

  request.setContext(request.context().with(*std::move(caller)));
  return next(request);
}

}  // namespace parlivox
