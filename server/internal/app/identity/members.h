// Members: listing those of an organisation or a conversation, and creating them without an invitation.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerMembers(Router& authenticated);

}  // namespace parlivox
