// Removes from the server what devices now hold. Both purges do one batch a call, and run whatever the policy says
// today: what was stored under it keeps its deadline.
#pragma once

#include "core/app.h"

namespace parlivox {

// Strips the bodies of messages that are past their deadline or safely on every device, and says how many.
Result<int64_t> purgeTerminalHistory(App& app, const Context& context);

// Expires file versions that are past their deadline, and removes the blobs that no live version shares.
Result<> purgeTerminalFiles(App& app, const Context& context);

}  // namespace parlivox
