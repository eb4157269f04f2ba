// All background work. There is no other scheduler and no job table: what fails simply runs again at the next tick.
#pragma once

#include <thread>

#include "core/app.h"

namespace parlivox {

// Ticks once a second until the thread is asked to stop, which also cancels the passes and waits for them.
std::jthread startSweeper(App& app);

}  // namespace parlivox
