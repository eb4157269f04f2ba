// The event WebSocket: events in order, acknowledgements, and a heartbeat, for as long as the caller stays valid.
#pragma once

#include "core/handler.h"

namespace parlivox {

Result<Response> eventsWS(App& app, Request& request);

}  // namespace parlivox
