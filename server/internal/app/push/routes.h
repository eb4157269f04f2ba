// A phone binds its login session to its push client id. Agents have no session, and so no pushes.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerPush(Router& authenticated);

}  // namespace parlivox
