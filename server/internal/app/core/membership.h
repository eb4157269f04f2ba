// The guard of every conversation.
#pragma once

#include <string_view>

#include "core/user.h"

namespace parlivox {

// `refusal` unless the caller is a member of the conversation and of its organisation. A management conversation
// admits its manager and its employee instead, for as long as the manager has authority over the employee.
// A conversation that does not exist is refused too. A check that could not be made, such as one that the database
// failed, is no verdict: its error passes up as it is.
Result<> member(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller,
    Failure refusal);

// The first statement that `member` runs, for a caller that sends it ahead (see Transaction::prefetch).
pg::Statement membershipQuery(std::string_view conversation_id, const Actor& caller);

// `member` and a read that only a member may see, in one round trip: the read's rows once the caller is admitted,
// `refusal()` when `member` would refuse, or else the failure of the check or of the read. Only on the pool, where a
// failed round trip ends nothing, so that the guard can be asked again.
Result<pg::Rows> readAsMember(const App& app, const pg::PoolQuerier& db, std::string_view conversation_id,
    const Actor& caller, pg::Statement read, Failure (*refusal)());

// For callers that filter: false when a guard's verdict is forbidden, and an error only when there was no verdict.
Result<bool> permitted(const Result<>& verdict);

// `member` for callers that filter.
Result<bool> isMember(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller);

struct ConversationOwnership {
  std::string org_id;
  std::string management_manager_id;
  std::string management_employee_id;
};
BOOST_DESCRIBE_STRUCT(ConversationOwnership, (), (org_id, management_manager_id, management_employee_id))

// The rest of `member`, for a reader whose own query has found the caller among the conversation's members.
// Only a management conversation costs further queries.
Result<> admitListedMember(const App& app, const Querier& db, const ConversationOwnership& conversation,
    const Actor& caller);

}  // namespace parlivox
