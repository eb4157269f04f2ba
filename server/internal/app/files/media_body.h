// The check that an image or video message repeats exactly the media facts of the file version that it cites.
#pragma once

#include <string_view>

#include "core/user.h"

namespace parlivox {

// `kind` is "image" or "video", and `body` the message's JSON body. Every failure is 400 `invalid_message`.
Result<> validateMediaBody(const App& app, const Querier& db, std::string_view conversation_id, const Actor& sender,
    std::string_view kind, std::string_view body);

// 400 `invalid_message`.
Failure invalidMessage(std::string_view message);

}  // namespace parlivox
