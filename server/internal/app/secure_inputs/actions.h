// The life of a secure input: the person submits, and the agent claims the envelope once and reports the outcome.
#pragma once

#include "core/handler.h"

namespace parlivox {

// Reads the form, or applies the action in the path to it.
Result<Response> secureInputAction(App& app, Request& request);

}  // namespace parlivox
