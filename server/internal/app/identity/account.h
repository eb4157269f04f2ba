// The password of a person's login account, which also guards the account's seats in other organisations.
//
// bcrypt is too slow for the global lock. So read the hash and check the password first, and ask `passwordUnchanged`
// inside the transaction that relies on that check.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"

namespace parlivox {

// The stored hash of a live person, or the no-rows error.
Result<std::string> accountPasswordHash(const Querier& db, std::string_view account_id);

// Whether the account is live and still has this hash. If so, it keeps it until `tx` changes it or ends.
Result<bool> passwordUnchanged(Transaction& tx, std::string_view account_id, std::string_view password_hash);

// Stores a new hash, and ends the sessions and the presence of the account and all its seats.
// Deferred statements of `tx`.
void replacePassword(Transaction& tx, std::string_view account_id, std::string_view password_hash);

// 400 `weak_password`, for a first password that `validPassword` refuses.
Failure weakPassword();

// 429 `rate_limited`, for an attempt at a password or an invitation that `allowLogin` refuses.
Failure rateLimited();

}  // namespace parlivox
