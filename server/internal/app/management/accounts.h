// Lets an administrator find an organisation's login accounts and reset a forgotten password.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerAccountAdministration(Router& authenticated);

}  // namespace parlivox
