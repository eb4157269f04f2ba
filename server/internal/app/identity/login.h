// People log in and out; every member can ask who it is.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerLogin(Router& open, Router& authenticated);

}  // namespace parlivox
