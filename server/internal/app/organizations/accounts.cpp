/*
 * Looks up and creates the members that stand for one account in different organisations.
 */
#include "organizations/accounts.h"

#include "foundation/text.h"

namespace parlivox {

Result<std::optional<User>> findAccountMember(const Querier& db, std::string_view account_id, std::string_view org_id) {
  // The shared condition claims $1 for the account, so the organisation has to be $2.
  return db.optional<User>(selectUsers(concat("WHERE u.org_id = $2 AND ", kMemberOfAccount)), account_id, org_id);
}

// The member's row comes first, then the access row that makes kMemberOfAccount count it as the
// account's. The caller must commit both together.
Result<User> insertSeat(Transaction& tx, std::string_view account_id, const User& draft) {
  const std::string insert = returningUser(R"sql(
      INSERT INTO users AS u
        (id, org_id, username, display_name, role, home_org_id, kind, realtime_audio, video_input, video_output)
      VALUES ($1, $2, $3, $4, $5, NULLIF($6, ''), 'human', true, true, true))sql");
  User seat = TRY(tx.one<User>(insert, draft.id, draft.org_id, draft.username, draft.display_name, draft.role,
      draft.home_org_id));
  tx.defer("INSERT INTO human_organization_access (account_user_id, org_id, user_id) VALUES ($1, $2, $3)", account_id,
      seat.org_id, seat.id);
  return seat;
}

}  // namespace parlivox
