// Gives a message an attachment in its own conversation, so that all its readers may open it. Both operations rewrite
// `file_id` and `file_version` of the body, and are undone with the transaction.
#pragma once

#include <string_view>

#include "core/user.h"
#include "foundation/json.h"

namespace parlivox {

// Points the body at a new file of the target conversation, owned by the caller, that shares the stored content.
Result<> forwardAttachment(const App& app, Transaction& tx, json::Object& body, std::string_view target_id,
    const Actor& caller);

// Points the body at a file that the caller has uploaded to the target conversation itself, which is how an attachment
// travels on once the server has dropped its content. Refuses unless digest and size are those of the original.
Result<> acceptAttachmentCopy(const App& app, const Querier& tx, json::Object& body, std::string_view copy_id,
    std::string_view target_id, const Actor& caller);

// 400 `invalid_attachment_copy`.
Failure invalidAttachmentCopy(std::string_view reason);

}  // namespace parlivox
