// The network side of a WebSocket. Internal to the server.
#pragma once

#include "http/loop.h"
#include "http/message.h"

namespace parlivox::http {

// Sends `response`, which `upgrade` made for `request`, and runs its handler on the socket. Returns at once.
void startWebSocket(Loop& loop, Socket socket, const Request& request, Response response);

}  // namespace parlivox::http
