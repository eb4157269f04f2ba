// Mail automation: an owner lets an agent's credential host search a mailbox and send mail on a schedule.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerMailAutomation(Router& authenticated);

}  // namespace parlivox
