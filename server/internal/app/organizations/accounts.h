// The members through which one login account belongs to its organisations: the account itself, and its seats.
#pragma once

#include <optional>
#include <string_view>

#include "core/user.h"

namespace parlivox {

// The condition that `u` is a live member of the account $1.
inline constexpr std::string_view kMemberOfAccount = R"sql(
    u.kind = 'human' AND u.deleted_at IS NULL
    AND u.id IN (SELECT $1::text
                 UNION ALL SELECT user_id FROM human_organization_access WHERE account_user_id = $1))sql";

// Who the account is in that organisation, if anyone.
Result<std::optional<User>> findAccountMember(const Querier& db, std::string_view account_id, std::string_view org_id);

// Stores a seat of the account with the identifier, organisation, names, role and home organisation of `draft`.
// It has no password, so the only way in is to switch to it.
Result<User> insertSeat(Transaction& tx, std::string_view account_id, const User& draft);

}  // namespace parlivox
