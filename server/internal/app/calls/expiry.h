// Ends the runtime leases and the calls whose time has come.
#pragma once

#include "core/app.h"

namespace parlivox {

Result<> expireCalls(App& app, Transaction& tx);

// `expireCalls` in a transaction of its own, so that members read afterwards show their current capabilities.
Result<> refreshAudioSessions(App& app, const Context& context);

}  // namespace parlivox
