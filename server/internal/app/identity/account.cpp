/*
 * Reads, rechecks and replaces the password hash of a login account, and supplies the refusals
 * that go with password checks.
 */
#include "identity/account.h"

#include "foundation/text.h"

namespace parlivox {

Result<std::string> accountPasswordHash(const Querier& db, std::string_view account_id) {
  return db.one<std::string>("SELECT password_hash FROM users WHERE id = $1 AND kind = 'human' AND deleted_at IS NULL",
      account_id);
}

Result<bool> passwordUnchanged(Transaction& tx, std::string_view account_id, std::string_view password_hash) {
  // The row lock makes a concurrent password change wait for `tx`, while rows that refer to this
  // user can still be inserted.
  return tx.exists("SELECT FROM users WHERE id = $1 AND password_hash = $2 AND deleted_at IS NULL FOR NO KEY UPDATE",
      account_id, password_hash);
}

void replacePassword(Transaction& tx, std::string_view account_id, std::string_view password_hash) {
  constexpr std::string_view kAccountAndSeats =
      "(SELECT $1::text UNION SELECT user_id FROM human_organization_access WHERE account_user_id = $1)";
  tx.defer("UPDATE users SET password_hash = $2 WHERE id = $1", account_id, password_hash);
  // A seat's session names the login account in `account_user_id`, so the second condition ends
  // those too.
  tx.defer("DELETE FROM sessions WHERE user_id = $1 OR account_user_id = $1", account_id);
  // With `last_seen` at the epoch, an agent lease or presence check sees the device as long
  // silent.
  tx.defer(concat("UPDATE devices SET last_seen = 'epoch' WHERE user_id IN ", kAccountAndSeats), account_id);
  tx.defer(concat("UPDATE users SET last_seen = NULL WHERE id IN ", kAccountAndSeats), account_id);
}

Failure weakPassword() {
  return fail(400, "weak_password", "密码长度需要 12 至 72 字节");
}

Failure rateLimited() {
  return fail(429, "rate_limited", "尝试过于频繁，请稍后重试");
}

}  // namespace parlivox
