// What a manager may look at: its own standing, the audit trail, hosts, organisations, agents and assignments.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerManagementListings(Router& authenticated);

}  // namespace parlivox
