// What a single forward and a merged one do alike with each of their sources.
#pragma once

#include <string_view>

#include "core/user.h"
#include "messages/message.h"

namespace parlivox {

Failure sourceNotFound();
Failure secretNotForwardable();

// Gives a local-only source its body back from the client's own history, or refuses. Any other source keeps its own.
Result<> restoreSource(const Querier& tx, Message& source, const json::Raw& supplied_body);

// The source's body, ready to be rewritten.
Result<json::Object> sourceBody(const Message& source);

// Brings the attachment of that body into the target conversation: as `copy_id`, an upload of the forwarder's, or
// without one as a copy that the server makes, unless it is there already.
Result<> carryAttachment(const App& app, Transaction& tx, const Message& source, json::Object& body,
    std::string_view copy_id, std::string_view target_id, const Actor& forwarder);

}  // namespace parlivox
