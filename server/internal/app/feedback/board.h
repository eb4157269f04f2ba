// Each organisation's feedback board: posts and replies by any member, statuses set by its administrators.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerFeedback(Router& authenticated);

}  // namespace parlivox
