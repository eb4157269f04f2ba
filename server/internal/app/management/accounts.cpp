/*
 * Lists the people of one organisation for its administrators and lets them set a new password for
 * those who log in there. Both endpoints first check the caller's rights over the organisation in
 * the path, and both read accounts through the same SELECT, so the list and the reset agree on who
 * can be reset. A reset also asks for the administrator's own password. The new hash and its audit
 * entry are committed together, after the rights and passwords have been checked.
 */
#include "management/accounts.h"

#include "core/administration.h"
#include "core/audit.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"
#include "management/rules.h"

namespace parlivox {
namespace {

constexpr size_t kAccountPageSize = 100;
constexpr size_t kMaxSearchBytes = 200;

// One row of kSelectAccounts, also used as the JSON item of the listing.
struct ManagedAccount {
  std::string id;
  std::string org_id;
  std::string username;
  std::string display_name;
  std::string role;
  std::string login_org_slug;  // empty without a login of its own
  std::string login_org_name;
  bool can_reset_password = false;
  // Not selected from the database: managementAccounts fills it in where can_reset_password is
  // false.
  std::string reset_unavailable_reason;
};
BOOST_DESCRIBE_STRUCT(ManagedAccount, (),
    (id, org_id, username, display_name, role, login_org_slug, login_org_name, can_reset_password,
        reset_unavailable_reason))

struct ResetInput {
  std::string new_password;
  std::string admin_password;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(ResetInput, (), (new_password, admin_password, reason))

// The live people of organisation $1. Only those who log in themselves can be reset; a seat has its account's password.
constexpr std::string_view kSelectAccounts = R"sql(
    SELECT u.id, u.org_id, u.username, u.display_name, u.role, login.slug AS login_org_slug,
           login.name AS login_org_name, login.id IS NOT NULL AS can_reset_password
    FROM users u
    LEFT JOIN orgs login ON login.id = u.org_id AND u.password_hash <> ''
                        AND NOT EXISTS (SELECT FROM human_organization_access WHERE user_id = u.id)
    WHERE u.org_id = $1 AND u.kind = 'human' AND u.deleted_at IS NULL )sql";

Result<> accountAdmin(const App& app, const Request& request) {
  if (!administers(app, actor(request), request.path("org_id"))) {
    return fail(403, "account_management_forbidden", "需要该组织的真人管理员或平台管理员权限");
  }
  return {};
}

// Otherwise an organisation's administrator could take over the platform.
bool protectedFrom(const App& app, const Actor& caller, const ManagedAccount& account) {
  // True for a listed platform administrator when the caller is not one, even if the caller
  // administers the organisation.
  return contains(app.config.platform_admin_account_ids, account.id) && !platformAdmin(app, caller);
}

Result<Response> managementAccounts(App& app, Request& request) {
  TRY(accountAdmin(app, request));
  const std::string_view search = trim(request.query("q"));
  // PostgreSQL text cannot hold a NUL byte, so one is refused here and does not become a database
  // error.
  if (search.size() > kMaxSearchBytes || hasNUL(search)) {
    return fail(400, "invalid_query", "搜索内容不能超过 200 字节");
  }

  auto tx = TRY(begin(app, request.context()));
  // strpos looks for the text literally, so a percent sign or an underscore is no wildcard. A
  // blank search matches everyone, since an empty text is found at position 1. Paging goes by ID,
  // from just after the last one seen.
  const std::string query = concat(kSelectAccounts, R"sql(
      AND u.id > $2 AND (strpos(lower(u.username), lower($3)) > 0 OR strpos(lower(u.display_name), lower($3)) > 0)
      ORDER BY u.id
      LIMIT $4)sql");
  auto accounts =
      TRY(tx.all<ManagedAccount>(query, request.path("org_id"), request.query("after"), search, kAccountPageSize + 1));
  // One row more than a page is requested to learn whether others follow. With 101 rows the last
  // is dropped and next_after is the ID of the hundredth, so the dropped account opens the next
  // page. With exactly 100 there is no next page.
  const bool more = accounts.size() > kAccountPageSize;
  if (more) accounts.pop_back();

  for (ManagedAccount& account : accounts) {
    // Tested first, so a protected account gets this explanation even if it also has no login of
    // its own.
    if (protectedFrom(app, actor(request), account)) {
      account.can_reset_password = false;
      account.reset_unavailable_reason = "平台管理员账号只能由平台管理员重置密码。";
    } else if (!account.can_reset_password) {
      account.reset_unavailable_reason =
          "此身份不是独立登录账号，请使用原账号登录后切换组织；密码需在原账号所属组织重置。";
    }
  }
  return writeJSON(200, json::object("items", accounts, "next_after", more ? accounts.back().id : ""));
}

bool reveals(std::string_view reason, std::string_view password) {
  // The reason has been trimmed, so a password with a blank at its end could be missed if it stood
  // last in the reason; its trimmed form is looked for instead. A password of nothing but blanks
  // is kept whole, because trimming would leave an empty text, which is not searched for.
  const std::string_view secret = isBlank(password) ? password : trim(password);
  return !secret.empty() && reason.contains(secret);
}

Result<ResetInput> readResetInput(const Request& request) {
  auto input = TRY(decode<ResetInput>(request));
  // Trimmed before it is checked, so the checks see exactly the text that is stored.
  input.reason = std::string(trim(input.reason));
  if (!validPassword(input.new_password) || input.admin_password.size() > kMaxPasswordBytes ||
      !validManagementReason(input.reason)) {
    return fail(400, "invalid_password_reset", "新密码需为 12 至 72 字节，并填写不超过 1000 字节的操作理由");
  }
  // The reason goes into the audit trail, from which nothing can be removed.
  if (reveals(input.reason, input.new_password) || reveals(input.reason, input.admin_password)) {
    return fail(400, "invalid_reason", "操作理由不能包含密码");
  }
  return input;
}

// The account that the path names, provided that the caller may reset it.
Result<ManagedAccount> resettableAccount(const App& app, const Querier& db, const Request& request) {
  // The organisation is part of the condition, so an account ID from another organisation selects
  // no row under this path.
  auto account =
      TRY(db.one<ManagedAccount>(concat(kSelectAccounts, "AND u.id = $2"), request.path("org_id"), request.path("id")));
  // False when the login join finds no match, for instance for a user listed in
  // human_organization_access.
  if (!account.can_reset_password) {
    return fail(409, "linked_account", "此身份不是独立登录账号，请在原账号所属组织重置密码");
  }
  if (protectedFrom(app, actor(request), account)) {
    return fail(403, "platform_account_protected", "平台管理员账号只能由平台管理员重置密码");
  }
  return account;
}

Result<Response> resetAccountPassword(App& app, Request& request) {
  TRY(accountAdmin(app, request));
  const ResetInput input = TRY(readResetInput(request));
  const Actor& caller = actor(request);
  const std::string& admin_id = caller.accountOrUserID();
  // Counted per administrator and not per target, so trying many accounts does not bring fresh
  // attempts.
  if (!allowLogin(app, request, "account-reset:" + admin_id)) {
    // Built by hand, since a returned Failure would leave no place to set the Retry-After header.
    Response refusal = writeRefusal(rateLimited().error());
    refusal.headers.set("Retry-After", "60");
    return refusal;
  }

  // A session alone is not enough for a reset: the administrator has to prove knowledge of their
  // own password.
  const std::string admin_hash = TRY(accountPasswordHash(database(app, request), admin_id));
  if (!checkPassword(input.admin_password, admin_hash)) {
    return fail(403, "admin_password_invalid", "当前管理员密码不正确");
  }
  const std::string new_hash = TRY(hashPassword(input.new_password));

  auto tx = TRY(begin(app, request.context()));
  // The administrator's password was verified outside the transaction. If it has been changed
  // since, that proof is outdated and the reset stops.
  if (!TRY(passwordUnchanged(tx, admin_id, admin_hash))) {
    return fail(409, "password_changed", "管理员密码已改变，请重新登录");
  }
  // Looked up inside the transaction, so a deletion or a lost login since the page was listed is
  // taken into account before anything is written.
  const ManagedAccount account = TRY(resettableAccount(app, tx, request));
  replacePassword(tx, account.id, new_hash);
  recordAudit(tx, {
                      .org_id = account.org_id,
                      .actor_id = caller.user.id,
                      .request_id = managementRequestID(request.context()),
                      .action = "account.password_reset",
                      .target_id = account.id,
                      .details = json::object("reason", input.reason, "sessions_revoked", true),
                  });
  TRY(tx.commit());
  // True only when administrators reset the account they are logged in with.
  return writeJSON(200, json::object("ok", true, "reauthenticate", account.id == admin_id));
}

}  // namespace

void registerAccountAdministration(Router& authenticated) {
  authenticated.add("GET /v1/management/organizations/{org_id}/accounts", managementAccounts, featureFail);
  authenticated.add("POST /v1/management/organizations/{org_id}/accounts/{id}/password-reset", resetAccountPassword,
      featureFail);
}

}  // namespace parlivox
