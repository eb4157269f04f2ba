// Agents claim their one running instance; every member reports that it is still there.
#pragma once

#include <string_view>

#include "core/handler.h"

namespace parlivox {

// Marks a device and its member as seen now. Deferred statements of `tx`.
void recordPresence(Transaction& tx, std::string_view user_id, std::string_view device_id);

// `recordPresence` for the caller that the context carries, in a transaction of its own.
Result<> touch(App& app, const Context& context, const Actor& caller);

void registerPresence(Router& authenticated);

}  // namespace parlivox
