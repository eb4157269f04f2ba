// What we say to the media service, and how we know that it is the one speaking. Both rest on its shared secret.
#pragma once

#include <string>
#include <string_view>

#include "core/config.h"
#include "foundation/context.h"

namespace parlivox {

inline constexpr std::string_view kRoomPrefix = "call_";

std::string roomOf(std::string_view call_id);

// Refuses with 503 `media_unconfigured`.
Result<> requireMediaService(const Config& config);

// Lets a member into a room, within the next five minutes.
Result<std::string> participantToken(const Config& config, std::string_view user_id, std::string_view room,
    bool camera);

// Refuses with 401 `invalid_signature` unless the token is the service's, is current, and vouches for this very body.
Result<> verifyWebhook(const Config& config, std::string_view token, std::string_view body);

// Succeeds once the room is gone, or if it never was. May take five seconds, so hold no transaction.
Result<> closeMediaRoom(const Config& config, const Context& context, std::string_view room);

}  // namespace parlivox
