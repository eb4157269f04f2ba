// Members change their own display name, and people their password.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerProfile(Router& authenticated);

}  // namespace parlivox
