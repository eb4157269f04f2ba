// One device's end of the relay: it passes requests and answers on, and checks both ends again at every frame.
#pragma once

#include "history/relay.h"

namespace parlivox {

std::unique_ptr<http::WebSocketHandler> makeRelaySocket(App& app, HistoryRelay& relay, std::string token,
    std::string device_name);

}  // namespace parlivox
