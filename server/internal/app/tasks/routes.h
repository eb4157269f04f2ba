// The routes on which agents report their tasks, and members list them.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerTasks(Router& router);

}  // namespace parlivox
