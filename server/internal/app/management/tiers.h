// Appoints an agent's tier, the ceiling of what platform and host grants may give it.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerEmployeeTiers(Router& authenticated);

}  // namespace parlivox
