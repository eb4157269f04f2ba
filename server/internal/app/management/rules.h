// What the handlers of the management API ask of their input and their caller.
#pragma once

#include <optional>
#include <string_view>

#include "core/handler.h"

namespace parlivox {

inline constexpr size_t kMaxManagementRequestIDBytes = 128;

// Every change says why it was made, for the audit trail.
bool validManagementReason(std::string_view reason);

// Grants and orders end in the future, and within a year.
bool validManagementExpiry(const Time& expires_at);

// The agent that a client names, in whichever organisation, unless it is deleted. It has no presence flags.
Result<std::optional<User>> namedAgent(const Querier& db, std::string_view id);

// The organisation in the query parameter `org_id`, or else the caller's own.
const std::string& queriedOrg(const Request& request);

// For listings, which narrow what they show instead of refusing.
Result<bool> holdsCapability(const App& app, const Querier& db, std::string_view capability, std::string_view org_id,
    const Actor& caller, std::string_view host_id = "");

}  // namespace parlivox
