// Devices fetch their events by polling or on a WebSocket, and acknowledge them.
#pragma once

#include "core/handler.h"
#include "events/hub.h"

namespace parlivox {

void registerEvents(Router& authenticated, EventHub& hub);

}  // namespace parlivox
