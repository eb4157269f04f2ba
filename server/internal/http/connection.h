// One client connection, from its first request to its close or upgrade. Internal to the server.
#pragma once

#include "http/loop.h"
#include "http/message.h"

namespace parlivox::http {

// Serves a socket that belongs to `loop`, on that loop's thread. Returns at once.
void serveConnection(Loop& loop, Socket socket, const Service& service);

}  // namespace parlivox::http
