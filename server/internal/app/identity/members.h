// An organisation's members: listing them, and creating them without an invitation.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerMembers(Router& authenticated);

}  // namespace parlivox
