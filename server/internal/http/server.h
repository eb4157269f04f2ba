// An HTTP/1.1 server. A few network threads own every socket; handlers run on a pool of workers and may block.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace parlivox::http {

class Server {
 public:
  Server();

  // Waits for the handlers that are still running.
  ~Server();

  // Starts to serve at "host:port", and gives the address that it bound. Each call adds a listener.
  Result<std::string> listen(std::string_view address, Service service);

  // Closes the listeners, idle connections and WebSockets, and lets requests in progress finish. False when some were
  // still unfinished after `grace`.
  bool shutdown(Duration grace);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlivox::http
