// An agent's weekly limits, and the cards that start its week afresh.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerWeeklyQuotas(Router& authenticated);

}  // namespace parlivox
