// Agents claim their one running instance; every member reports that it is still there.
#pragma once

#include <string_view>

#include "core/handler.h"

namespace parlivox {

struct Device {
  std::string_view user_id;
  std::string_view device_id;
};

inline Device deviceOf(const Actor& caller) {
  return {caller.user.id, caller.device_id};
}

// Marks devices and their members as seen now. Deferred statements of `tx`.
void recordPresence(Transaction& tx, const std::vector<Device>& devices);

void registerPresence(Router& authenticated);

}  // namespace parlivox
