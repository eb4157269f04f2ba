// The machines that agents run on, each operated by its node agent.
#pragma once

#include <string_view>

#include "core/handler.h"

namespace parlivox {

// Whether the host is registered and not revoked.
Result<bool> hostActive(const Querier& db, std::string_view host_id);

void registerManagementHosts(Router& authenticated);

}  // namespace parlivox
