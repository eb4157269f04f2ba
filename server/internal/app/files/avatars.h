// Members' avatars. What a client sends is never stored: only its pixels are, encoded afresh.
// Each avatar has an identifier of its own, which clients use as its version.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerAvatars(Router& router);

}  // namespace parlivox
