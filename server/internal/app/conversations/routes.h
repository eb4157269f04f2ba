// The routes of conversations themselves. Their messages are in messages/, their member list in identity/.
#pragma once

#include "core/handler.h"

namespace parlivox {

// Listing and creating.
void registerConversations(Router& router);

// Titles, group membership, the automation pause and the read watermark.
void registerConversationEditing(Router& router);

// What agents are doing right now.
void registerActivity(Router& router);

}  // namespace parlivox
