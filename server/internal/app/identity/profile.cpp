/*
 * Lets a signed-in caller rename the user they act as, and lets a person replace the password of
 * their login account. Both handlers decode and check their input first, then write inside a
 * transaction that takes effect at the commit. The password change is keyed by the account ID, not
 * the acting user's. It verifies and hashes passwords before the transaction opens, so the stored
 * hash has to be compared once more inside it.
 */
#include "identity/profile.h"

#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"

namespace parlivox {
namespace {

struct ProfileInput {
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(ProfileInput, (), (display_name))

struct PasswordInput {
  std::string current_password;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(PasswordInput, (), (current_password, new_password))

// Renames the seat that the caller acts in; the account's other seats keep their names.
Result<Response> updateProfile(App& app, Request& request) {
  const auto input = TRY(decode<ProfileInput>(request));
  // A view into input, which must outlive the query. Surrounding blanks are neither counted
  // against the limit nor stored.
  const std::string_view name = trim(input.display_name);
  if (!clean(name, kMaxDisplayNameBytes)) return fail(400, "invalid_name", "请输入有效姓名（不超过 200 字节）");

  auto tx = TRY(begin(app, request.context()));
  auto user = TRY(tx.one<User>(returningUser("UPDATE users u SET display_name = $2 WHERE u.id = $1"),
      actor(request).user.id, name));
  online(app, user);
  announceMember(tx, user);
  TRY(tx.commit());
  return writeJSON(200, json::object("user", user));
}

Result<Response> changePassword(App& app, Request& request) {
  const Actor& caller = actor(request);
  if (!caller.user.isHuman()) return fail(403, "human_only", "Agent 使用独立凭证，无登录密码");
  const std::string& account_id = caller.accountOrUserID();
  const auto input = TRY(decode<PasswordInput>(request));
  // The current password is only bounded in length here; whether it is right is for the hash to
  // decide below.
  if (input.current_password.size() > kMaxPasswordBytes || !validPassword(input.new_password)) {
    return fail(400, "weak_password", "新密码长度需要 12 至 72 字节");
  }
  // Counted under the account ID, and before the stored hash is read, so a refused attempt costs
  // no password check.
  if (!allowLogin(app, request, "password:" + account_id)) return rateLimited();

  const std::string old_hash = TRY(accountPasswordHash(database(app, request), account_id));
  if (!checkPassword(input.current_password, old_hash)) return fail(401, "invalid_password", "当前密码不正确");
  const std::string new_hash = TRY(hashPassword(input.new_password));

  auto tx = TRY(begin(app, request.context()));
  // The hash was read outside this transaction. If two requests verify against the same old hash
  // and one commits first, the other finds a different hash here and gets 409 instead of
  // overwriting the newer password.
  if (!TRY(passwordUnchanged(tx, account_id, old_hash))) return fail(409, "password_changed", "密码已变更，请重新登录");
  replacePassword(tx, account_id, new_hash);
  TRY(tx.commit());
  return writeJSON(200, json::object("ok", true, "reauthenticate", true));
}

}  // namespace

void registerProfile(Router& authenticated) {
  authenticated.add("PATCH /v1/me", updateProfile, internal);
  authenticated.add("POST /v1/me/password", changePassword, internal);
}

}  // namespace parlivox
