// Device-held history. Under its policy the server only delivers messages: devices keep them, and a person's devices
// fill each other's gaps through a relay.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerTerminalHistory(Router& authenticated);

}  // namespace parlivox
