// An agent's voice program and its auto-reply host each claim, renew and release a lease. See calls/leases.h.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerRuntimeLeases(Router& authenticated);

}  // namespace parlivox
