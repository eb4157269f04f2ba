// An agent's usage in its current weekly cycle, priced anew on every read.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerUsageSnapshot(Router& authenticated);

}  // namespace parlivox
