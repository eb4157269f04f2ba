// Keeps the media service's rooms in step with the calls: only an accepted call has one, and for its parties only.
#pragma once

#include "core/handler.h"

namespace parlivox {

// What the media service reports of its rooms.
Result<Response> liveKitWebhook(App& app, Request& request);

// Closes some rooms of deleted and of finished calls. What fails is silently left for the next pass.
void sweepMedia(App& app, const Context& context);

}  // namespace parlivox
