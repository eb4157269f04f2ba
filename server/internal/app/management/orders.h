// Orders that managers give to agents: their issue, their history, and who may see them.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerManagementOrders(Router& authenticated);

}  // namespace parlivox
