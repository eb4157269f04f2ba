// The event WebSocket: events in order, acknowledgements, and a heartbeat, for as long as the caller stays valid.
#pragma once

#include "core/handler.h"
#include "events/hub.h"

namespace parlivox {

Result<Response> eventsWS(EventHub& hub, App& app, Request& request);

}  // namespace parlivox
