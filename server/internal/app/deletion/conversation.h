// Deleting a conversation with everything in it.
#pragma once

#include "conversations/conversation.h"

namespace parlivox {

// What remains is a tombstone of identifiers, the blobs of its files, and a note of the media rooms still to be closed.
// Checks no access.
Result<> deleteConversationTx(Transaction& tx, const Conversation& conversation);

}  // namespace parlivox
