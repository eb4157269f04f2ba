#include "identity/login.h"

#include "calls/expiry.h"
#include "core/authentication.h"
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"
#include "identity/presence.h"

namespace parlivox {
namespace {

struct LoginInput {
  std::string org_slug;
  std::string username;
  std::string password;
  std::string device_id;
};
BOOST_DESCRIBE_STRUCT(LoginInput, (), (org_slug, username, password, device_id))

struct Account : User {
  std::string password_hash;
};
BOOST_DESCRIBE_STRUCT(Account, (User), (password_hash))

Response tooManyAttempts() {
  Response refusal = writeRefusal(featureFailure(429, "login_rate_limited", "登录尝试过于频繁，请稍后再试"));
  refusal.headers.add("Retry-After", "60");
  return refusal;
}

// The one person who may log in with these names, or no rows.
Result<Account> findAccount(const Querier& db, const LoginInput& input) {
  return db.one<Account>(concat("SELECT ", kBasicUserColumns, R"sql(,
        u.password_hash, o.id AS home_org_id, o.name AS home_org_name
      FROM users u JOIN orgs o ON o.id = u.org_id
      WHERE o.slug = $1 AND u.username = $2 AND u.kind = 'human' AND u.deleted_at IS NULL)sql"),
      input.org_slug, input.username);
}

// The client learns only that the credentials did not do, not which of them.
bool verified(const Result<Account>& account, const LoginInput& input) {
  return account && checkPassword(input.password, account->password_hash);
}

// Replaces the device's session, and gives the new token.
Result<std::string> openSession(App& app, const Context& context, const Account& account, std::string_view device_id) {
  auto tx = TRY(begin(app, context));
  // The password was checked outside the lock, so it may have changed since.
  if (!TRY(passwordUnchanged(tx, account.id, account.password_hash))) {
    return fail(401, "invalid_credentials", "账号密码已变更，请重新登录");
  }

  std::string token = replaceSession(tx, account.id, device_id);
  TRY(tx.commit());
  return token;
}

Result<Response> login(App& app, Request& request) {
  const auto input = TRY(decode<LoginInput>(request));
  if (!allowLogin(app, request, concat(input.org_slug, '\0', input.username))) return tooManyAttempts();
  if (!clean(input.device_id, kMaxDeviceIDBytes) || !clean(input.username, kMaxUsernameBytes) ||
      input.password.size() > kMaxPasswordBytes) {
    return fail(400, "invalid_input", "请输入有效的账号和设备信息");
  }

  const auto found = findAccount(database(app, request), input);
  if (!found && inconclusive(found.error())) return writeUnavailable(app, request, found.error());
  if (!verified(found, input)) return fail(401, "invalid_credentials", "组织或账号密码不正确");
  const Account& account = *found;
  const std::string token = TRY(openSession(app, request.context(), account, input.device_id));

  User user = static_cast<const User&>(account);
  user.online = true;
  user.tool_connected = true;
  const Org org{.id = user.org_id, .slug = input.org_slug, .name = user.home_org_name};
  return writeJSON(200, json::object("token", token, "user", user, "org", org));
}

// An agent has no session and keeps its token. Marking its device as gone frees its instance lease at once, so the
// answer waits for that mark: told that it logged out when it had not, an agent's next instance would be refused. Both
// writes commit together, so that a failed logout leaves the session with which to try again.
Result<Response> logout(App& app, Request& request) {
  const Actor& caller = actor(request);
  auto tx = TRY(begin(app, request.context()));
  tx.defer("DELETE FROM sessions WHERE id = $1 AND user_id = $2", caller.session_id, caller.user.id);
  tx.defer("UPDATE devices SET last_seen = 'epoch' WHERE user_id = $1 AND device_id = $2", caller.user.id,
      caller.device_id);
  TRY(tx.commit());
  return writeOK();
}

Result<Response> me(App& app, Request& request) {
  const Actor& caller = actor(request);
  TRY(refreshAudioSessions(app, request.context()));
  const auto db = database(app, request);
  const User user = TRY(liveUser(app, db, caller.user.id));
  const auto org = TRY_VIA(internal, readOrg(db, caller.user.org_id));
  return writeJSON(200, json::object("user", user, "org", org));
}

}  // namespace

std::string replaceSession(Transaction& tx, std::string_view user_id, std::string_view device_id,
    std::string_view account_id) {
  std::string token = secret();
  tx.defer("DELETE FROM sessions WHERE user_id = $1 AND device_id = $2", user_id, device_id);
  tx.defer(R"sql(
      INSERT INTO sessions (id, user_id, device_id, token_hash, expires_at, account_user_id)
      VALUES ($1, $2, $3, $4, parlivox_now() + $5::interval, NULLIF($6, '')))sql",
      newID(), user_id, device_id, hash(token), kSessionLifetime, account_id);
  recordPresence(tx, {{user_id, device_id}});
  return token;
}

void registerLogin(Router& open, Router& authenticated) {
  open.add("POST /v1/auth/login", login, internal);
  authenticated.add("POST /v1/auth/logout", logout, internal);
  authenticated.add("GET /v1/me", me, featureFail);
}

}  // namespace parlivox
