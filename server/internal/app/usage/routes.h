// Usage accounting: what agents spend, what it costs, and the limits that it is reported against.
// The server only keeps the books. It is the agents that stop when a quota is spent.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerWeeklyUsage(Router& authenticated);

}  // namespace parlivox
