/*
 * Finds live members within one organisation and judges who may manage agents. Callers read a
 * member with readMember first, since the other two functions decide from the User they are
 * handed.
 */
#include "organizations/members.h"

#include "core/authority.h"

namespace parlivox {

Result<User> readMember(const Querier& db, std::string_view org_id, std::string_view id) {
  return db.one<User>(selectUsers("WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL"), id, org_id);
}

Result<bool> mayManageAgents(const App& app, const Querier& db, const User& user) {
  if (user.isHuman()) return true;
  // A failed authorisation lookup is returned as an error, not as false.
  return !TRY(managementAuthorization(app, db, kTasksAssign, user.org_id, Actor{.user = user})).empty();
}

bool leads(const User& person, const User& agent) {
  return person.isHuman() && agent.isHomeAgent() && person.org_id == agent.org_id &&
         (person.isHumanAdmin() || person.id == agent.manager_id);
}

}  // namespace parlivox
