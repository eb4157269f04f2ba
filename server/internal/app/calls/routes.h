// Audio and video calls between the two members of a direct conversation. The media flows through the media service.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerCalls(Router& open, Router& authenticated);

}  // namespace parlivox
