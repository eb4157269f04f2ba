// Every route of the server, and the layers in front of them.
#pragma once

#include "core/handler.h"

namespace parlivox {

// Built once and only read afterwards. It must outlive the listeners that serve it.
class HandlerTree {
 public:
  explicit HandlerTree(App& app);
  HandlerTree(const HandlerTree&) = delete;
  HandlerTree& operator=(const HandlerTree&) = delete;

  http::Service service() const;

  const Router& open() const { return open_; }
  const Router& authenticated() const { return authenticated_; }

 private:
  App& app_;
  Router open_;
  Router authenticated_;
};

}  // namespace parlivox
