// What a long-running server asks of its process.
#pragma once

#include "foundation/context.h"

namespace parlivox {

// Lets a write fail instead of killing the process, raises the descriptor limit to its hard limit, and holds SIGINT and
// SIGTERM back for the two functions below. Call it before the first thread starts, since threads inherit the mask.
void prepareProcess();

// Ends with the first SIGINT or SIGTERM.
Context untilSignalled();

// Blocks until then. Further signals are ignored.
void awaitSignal();

}  // namespace parlivox
