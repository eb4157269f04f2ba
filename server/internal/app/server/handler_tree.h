// Every route of the server, and the layers in front of them.
#pragma once

#include "core/handler.h"
#include "events/hub.h"

namespace parlivox {

// Built once and only read afterwards. It must outlive the listeners that serve it.
class HandlerTree {
 public:
  explicit HandlerTree(App& app);
  HandlerTree(const HandlerTree&) = delete;
  HandlerTree& operator=(const HandlerTree&) = delete;

  http::Service service() const;

  // Gives up the database work of the event sockets, so that a shutdown need not wait for it. Call it before the
  // listeners go.
  void stop() { event_hub_.stop(); }

  const Router& open() const { return open_; }
  const Router& authenticated() const { return authenticated_; }

 private:
  App& app_;
  EventHub event_hub_;
  Router open_;
  Router authenticated_;
};

}  // namespace parlivox
