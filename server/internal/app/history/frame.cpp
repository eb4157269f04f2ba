/*
 * Checks what one device answers against what the server knows. For a page, each message is looked
 * up in the database and its body checked; a file chunk is compared with the file's metadata and
 * the offset asked for, without reading the blob.
 */
#include "history/frame.h"

#include "foundation/encoding.h"
#include "messages/message.h"

namespace parlivox {
namespace {

constexpr int64_t kMaxChunkBytes = 512 << 10;

Failure invalidPage(std::string_view reason) {
  return fault("InvalidHistoryPage", reason);
}

Result<bool> knownMessage(const Querier& db, const Message& message, const Actor& caller) {
  return db.exists(R"sql(
      SELECT FROM messages m JOIN conversations c ON c.id = m.conversation_id
      WHERE m.id = $1 AND m.conversation_id = $2 AND m.seq = $3 AND m.sender_id = $4 AND m.kind = $5 AND c.org_id = $6)sql",
      message.id, message.conversation_id, message.seq, message.sender_id, message.kind, caller.user.org_id);
}

}  // namespace

Result<> validateHistoryPage(const Querier& db, std::string_view conversation_id, int64_t after_seq,
    const std::vector<json::Raw>& items, const Actor& caller) {
  if (items.size() > kMaxPageItems) return invalidPage("oversized page");
  for (const json::Raw& item : items) {
    const auto message = json::decodeLenient<Message>(item.text);
    if (!message || message->conversation_id != conversation_id || message->seq <= after_seq) {
      return invalidPage("invalid page");
    }
    if (!TRY(knownMessage(db, *message, caller))) return invalidPage("unknown message");
    if (!TRY(restoreHistoryBody(db, message->id, message->body.text))) return invalidPage("altered history body");
    // Raising the bound makes repeats and steps back fail: after 10, the items 11, 13, 13 fail at
    // the third. Gaps pass, and so does an empty page.
    after_seq = message->seq;
  }
  return {};
}

bool validHistoryChunk(const HistoryFrame& chunk, const HistoryFileInfo& file, int64_t offset) {
  // `chunk.size` is the size of the whole file, not the length of this part.
  const bool as_asked = chunk.file_id == file.file_id && chunk.version == file.version &&
                        chunk.variant == file.variant && chunk.offset == offset && chunk.size == file.size;
  const auto bytes = fromBase64(chunk.bytes);
  if (!as_asked || !bytes) return false;
  const int64_t remaining = file.size - offset;
  // An empty chunk is valid only at the end of the file. With 600000 bytes and offset 524288, up
  // to 75712 decoded bytes pass.
  return bytes->empty() ? remaining <= 0 : std::ssize(*bytes) <= std::min(remaining, kMaxChunkBytes);
}

}  // namespace parlivox
