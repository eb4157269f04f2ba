// An agent's host proves its whole path: it receives a challenge as an event, and returns its model's answer.
#pragma once

#include "core/handler.h"

namespace parlivox {

void registerSelfTests(Router& authenticated);

}  // namespace parlivox
