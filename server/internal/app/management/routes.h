// The management API, which the administration console and managing agents talk to.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerManagement(Router& authenticated);

}  // namespace parlivox
