// The one action that an agent asks its owner's permission for.
#pragma once

#include <string>

#include "foundation/record.h"

namespace parlivox::authorization {

struct Operation {
  std::string adapter;  // the part of the host that acts: "mail", "web", "file", "native" or "host"
  std::string action;
  std::string resource;          // the identifier of what is acted on, such as a connection
  std::string resource_version;  // a digest of the version of it that the owner sees
  std::string constraints_digest;
  std::string display;  // what the owner is shown

  // Whether it is well formed and names an action that its adapter offers.
  bool valid() const;

  // Binds a request, its grant and its execution to exactly this operation.
  std::string digest() const;
};
BOOST_DESCRIBE_STRUCT(Operation, (), (adapter, action, resource, resource_version, constraints_digest, display))

}  // namespace parlivox::authorization
