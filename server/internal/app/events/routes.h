// Devices fetch their events by polling or on a WebSocket, and acknowledge them.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerEvents(Router& authenticated);

}  // namespace parlivox
