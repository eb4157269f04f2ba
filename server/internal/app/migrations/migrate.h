// The database schema: scripts that are compiled in and all run at every start.
//
// Nothing records which have run, so a script must change nothing the second time: create only what is missing,
// replace functions and views, drop a trigger before creating it, and update only rows that still need it.
#pragma once

#include "core/app.h"

namespace parlivox {

// Creates the blob directory, then brings the schema and the history policy up to date in one transaction.
Result<> migrate(App& app, const Context& context);

}  // namespace parlivox
