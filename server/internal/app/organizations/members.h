// The members of one organisation, as its administrative actions find and judge them.
#pragma once

#include <string_view>

#include "core/user.h"

namespace parlivox {

// A member of the organisation that is not deleted, without its presence flags, or the no-rows error.
Result<User> readMember(const Querier& db, std::string_view org_id, std::string_view id);

// Whether a member can be the manager of agents in its organisation: any person can, and an agent for as long as it
// may assign tasks there.
Result<bool> mayManageAgents(const App& app, const Querier& db, const User& user);

// Whether a person has a say over one of the organisation's own agents: as an administrator, or as its manager.
bool leads(const User& person, const User& agent);

}  // namespace parlivox
