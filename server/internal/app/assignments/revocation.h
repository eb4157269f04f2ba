// Ending assignments. The seat leaves the target organisation; the source agent is never touched.
#pragma once

#include <string_view>

#include "core/app.h"

namespace parlivox {

// Revokes every assignment of the agent that is not revoked yet, in the order of their identifiers.
Result<> revokeSourceAssignments(App& app, Transaction& tx, std::string_view agent_id);

}  // namespace parlivox
