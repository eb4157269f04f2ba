// Grants delegate capabilities to an agent until they expire or are revoked. core/authority.h honours them.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerManagementGrants(Router& authenticated);

}  // namespace parlivox
