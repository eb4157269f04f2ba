// Forwarding several messages of one conversation together, as one card that holds them and a short preview.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "core/membership.h"
#include "foundation/crypto.h"
#include "messages/attachments.h"
#include "messages/forward.h"
#include "messages/routes.h"
#include "messages/sending.h"

namespace parlivox {
namespace {

// One transaction takes a request from a list of message ids to a stored card. The handler checks
// the shape of the selection, hashes the ids, and looks for a card that the same key has already
// made. Otherwise each chosen message becomes an entry that has passed the checks for a message in
// the target, and the entries, sorted by their place in the source, are packed with a preview into
// one body. The replay lookup comes first, so a retry needs no source bodies. The replay record
// and the image references commit together with the card.
constexpr size_t kMaxEntries = 50;
constexpr size_t kMaxMessageIDBytes = 150;
constexpr size_t kPreviewLines = 4;
// Counted in code points, not bytes, so a Chinese line may be as long as an English one and no
// character is cut in half.
constexpr size_t kPreviewLineCodePoints = 80;

struct MergedForwardInput {
  std::string client_message_id;
  std::vector<std::string> message_ids;
  std::map<std::string, json::Raw> source_bodies;        // by message id
  std::map<std::string, std::string> attachment_copies;  // by message id
};
BOOST_DESCRIBE_STRUCT(MergedForwardInput, (), (client_message_id, message_ids, source_bodies, attachment_copies))

struct MergedForwardEntry {
  std::string sender_name;
  Time created_at;
  std::string kind;
  json::Raw body;
  int64_t seq = 0;  // orders the entries, and is not written
};
BOOST_DESCRIBE_STRUCT(MergedForwardEntry, (), (sender_name, created_at, kind, body))

struct Selection {
  // The one conversation that all entries come from, taken from the first message examined.
  std::string conversation_id;
  std::vector<MergedForwardEntry> entries;
};

// Recognises a retry without any content, so that it still does once the card's body has left the server.
struct ReplayRecord {
  std::string target_conversation_id;
  // Lets a retry be checked against the source again without loading the chosen messages.
  std::string source_conversation_id;
  std::string request_sha256;
};
BOOST_DESCRIBE_STRUCT(ReplayRecord, (), (target_conversation_id, source_conversation_id, request_sha256))

Failure invalidSelection(std::string_view reason) {
  return fail(400, "invalid_merged_forward", reason);
}

Result<> validateSelection(const MergedForwardInput& input) {
  if (!clean(input.client_message_id, kMaxClientMessageIDBytes) || input.message_ids.empty() ||
      input.message_ids.size() > kMaxEntries) {
    return invalidSelection("请选择1至50条消息并提供唯一编号");
  }
  // The views borrow from `input.message_ids`, which outlives the set. For the ids a, b, a the
  // third insert reports false, and the selection is refused as holding a duplicate.
  std::set<std::string_view> selected;
  for (const std::string& id : input.message_ids) {
    if (!clean(id, kMaxMessageIDBytes) || !selected.insert(id).second) return invalidSelection("消息编号无效或重复");
  }
  // Both maps may cover fewer messages than were selected, but a key outside the selection refuses
  // the request.
  const auto of_selected = [&](const auto& entry) { return selected.contains(entry.first); };
  if (!std::ranges::all_of(input.source_bodies, of_selected)) return invalidSelection("本地正文不属于所选消息");
  if (!std::ranges::all_of(input.attachment_copies, of_selected)) return invalidSelection("补传附件不属于所选消息");
  return {};
}

// Asked for a new card and again for a retry, so a stored card is not handed back on the strength
// of an earlier check.
Result<> requireSourceAccess(const App& app, const Querier& tx, std::string_view conversation_id,
    const Actor& forwarder) {
  return member(app, tx, conversation_id, forwarder, fail(403, "forbidden", "无权访问原会话"));
}

// The card that an identical request has made, or nothing while the key is unused.
Result<std::optional<Message>> earlierCard(const App& app, const Querier& tx, std::string_view target_id,
    const Actor& forwarder, std::string_view client_message_id, std::string_view request_sha256) {
  // This finds whatever message the sender stored under the key, which may be an ordinary one. The
  // replay record below tells a merged card apart from it.
  auto card = TRY(earlierMessage(tx, forwarder, client_message_id));
  if (!card) return std::nullopt;
  const auto record = TRY(tx.optional<ReplayRecord>(R"sql(
      SELECT target_conversation_id, source_conversation_id, request_sha256
      FROM merged_forward_requests WHERE sender_id = $1 AND client_message_id = $2)sql",
      forwarder.user.id, client_message_id));
  // The hash covers the ids in their order, so the same messages listed differently conflict.
  // Supplied bodies and attachment copies are not compared, and a retry may leave them out.
  if (!record || record->target_conversation_id != target_id || record->request_sha256 != request_sha256) {
    return idempotencyConflict();
  }
  TRY(requireSourceAccess(app, tx, record->source_conversation_id, forwarder));
  return card;
}

// An absent key and an empty value look alike to the caller, so an empty copy id means that no
// copy was supplied.
template <class T>
T valueOrEmpty(const std::map<std::string, T>& values, const std::string& key) {
  const auto found = values.find(key);
  return found != values.end() ? found->second : T();
}

// Each entry must be fit to be a message of its own. The card as a whole is no card that a client could send.
Result<MergedForwardEntry> makeEntry(const App& app, Transaction& tx, std::string_view target_id,
    const Actor& forwarder, const MergedForwardInput& input, Message& source) {
  if (source.kind == "secret") return secretNotForwardable();
  // Cards are not among these kinds, so one merged card cannot be nested in another.
  if (!oneOf(source.kind, {"text", "markdown", "image"})) {
    return fail(400, "unsupported_forward", "合并转发暂支持文字和图片");
  }
  // A local-only message reads as {}, so the client's own copy has to be considered before the
  // body is read.
  TRY(restoreSource(tx, source, valueOrEmpty(input.source_bodies, source.id)));
  auto body = TRY(sourceBody(source));

  const std::string copy_id = valueOrEmpty(input.attachment_copies, source.id);
  if (!copy_id.empty() && source.kind != "image") return invalidAttachmentCopy("所选消息不是图片");
  if (!copy_id.empty() && !attachmentID(body)) return invalidAttachmentCopy("原图片无效");
  // Runs before `body` is encoded below, so validation and the entry both see the body as this
  // step leaves it.
  if (source.kind == "image") TRY(carryAttachment(app, tx, source, body, copy_id, target_id, forwarder));

  // Poses the entry as a single message to the target, under its own kind, to put it through the
  // ordinary checks.
  SendInput alone{.client_message_id = input.client_message_id, .kind = source.kind, .body = json::raw(body)};
  TRY(validateBody(app, tx, target_id, forwarder, alone));
  return MergedForwardEntry{
      .sender_name = source.sender_name,
      .created_at = source.created_at,
      .kind = source.kind,
      .body = std::move(alone.body),
      .seq = source.seq,
  };
}

// Examines the messages in the order of the request, and gives their entries in the order of their conversation.
Result<Selection> collectEntries(const App& app, Transaction& tx, std::string_view target_id, const Actor& forwarder,
    const MergedForwardInput& input) {
  // To an agent a secret does not exist.
  auto sources = TRY(tx.all<Message>(selectMessages("WHERE m.id = ANY($1) AND (m.kind <> 'secret' OR $2 = 'human')"),
      input.message_ids, forwarder.user.kind));
  Selection selection;
  // Walks the ids rather than the rows: the query promises no order, and an id without a row must
  // be noticed. A secret withheld from an agent is answered just like an unknown id.
  for (const std::string& id : input.message_ids) {
    const auto source = std::ranges::find(sources, id, &Message::id);
    if (source == sources.end()) return sourceNotFound();
    // Every pass that succeeds adds an entry, so an empty list marks the first message. Access is
    // settled there, before any entry is made.
    if (selection.entries.empty()) {
      selection.conversation_id = source->conversation_id;
      TRY(requireSourceAccess(app, tx, selection.conversation_id, forwarder));
    } else if (source->conversation_id != selection.conversation_id) {
      return fail(400, "different_source_conversations", "请选择同一会话中的消息");
    }
    selection.entries.push_back(TRY(makeEntry(app, tx, target_id, forwarder, input, *source)));
  }
  // Numbers are unique within a conversation, so the order is definite: messages chosen as 9, 4, 7
  // appear as 4, 7, 9.
  std::ranges::sort(selection.entries, {}, &MergedForwardEntry::seq);
  return selection;
}

// The start of a text on one line: each run of white space becomes one space, and an ellipsis stands for the rest.
std::string excerpt(std::string_view text) {
  std::string line;
  text = trim(text);
  for (size_t length = 0; !text.empty(); ++length) {
    // Tested only while text remains, so exactly 80 code points pass unchanged and 81 become 80
    // and the ellipsis. A run of white space counts as one.
    if (length == kPreviewLineCodePoints) return line + "…";
    const CodePoint point = firstCodePoint(text);
    if (isSpace(point.value)) {
      line += ' ';
      text = trim(text);
    } else {
      appendCodePoint(line, point.value);
      text.remove_prefix(point.bytes);
    }
  }
  return line;
}

// A body that cannot be decoded, or has no text, gives an empty excerpt, and the preview line then
// shows just the sender's name.
std::string previewText(const MergedForwardEntry& entry) {
  if (entry.kind == "image") return "[图片]";
  const auto body = json::decode<json::Object>(entry.body.text);
  return body ? excerpt(bodyMember<std::string>(*body, "text").value_or("")) : "";
}

std::string preview(const std::vector<MergedForwardEntry>& entries) {
  std::string text;
  for (size_t line = 0; line < std::min(entries.size(), kPreviewLines); ++line) {
    if (line > 0) text += '\n';
    text += concat(entries[line].sender_name, ": ", previewText(entries[line]));
  }
  // Gives the total, not the remainder: six entries show four lines and then a count of 6, while
  // four entries show no count.
  if (entries.size() > kPreviewLines) text += fmt::format("\n共 {} 条聊天记录", entries.size());
  return text;
}

Result<json::Raw> cardBody(const std::vector<MergedForwardEntry>& entries) {
  auto body = json::object("version", 1, "title", "聊天记录", "text", preview(entries), "merged_forward",
      json::object("version", 1, "entries", entries));
  // The card goes to `postMessage` without `validateBody`, so its size must be limited here. The
  // preview and the JSON around the entries count too.
  if (body.text.size() > kMaxBodyBytes) {
    return fail(400, "merged_forward_too_large", "所选消息内容过长，请减少条数后重试");
  }
  return body;
}

// Retention must know the card's images even after its body is gone.
void recordAttachments(Transaction& tx, const Message& card, const std::vector<MergedForwardEntry>& entries) {
  for (const MergedForwardEntry& entry : entries) {
    if (entry.kind != "image") continue;
    // The same file version may occur in several entries of one card, and is recorded once.
    tx.defer(R"sql(
        INSERT INTO merged_forward_attachments (message_id, file_id, version)
        VALUES ($1, $2::jsonb ->> 'file_id', ($2::jsonb ->> 'file_version')::integer)
        ON CONFLICT DO NOTHING)sql",
        card.id, entry.body);
  }
}

// Sender and client key are what `earlierCard` searches by. It has just found that key unused, so
// this insert expects no conflict.
void recordRequest(Transaction& tx, const Message& card, std::string_view source_id, std::string_view request_sha256) {
  tx.defer(R"sql(
      INSERT INTO merged_forward_requests
        (sender_id, client_message_id, message_id, target_conversation_id, source_conversation_id, request_sha256)
      VALUES ($1, $2, $3, $4, $5, $6))sql",
      card.sender_id, card.client_message_id, card.id, card.conversation_id, source_id, request_sha256);
}

Result<Response> forwardMerged(App& app, Request& request) {
  const Actor& forwarder = actor(request);
  const std::string& target_id = request.path("id");
  const auto input = TRY(decode<MergedForwardInput>(request));
  TRY(validateSelection(input));
  // Hashing the JSON form keeps the boundaries between ids: "ab", "c" and "a", "bc" give different
  // texts.
  const std::string request_sha256 = hash(json::encode(input.message_ids));

  auto tx = TRY(beginSending(app, request, input.client_message_id));
  const auto stored = TRY(earlierCard(app, tx, target_id, forwarder, input.client_message_id, request_sha256));
  if (stored) return writeJSON(200, *stored);

  // A failure from here on returns before the commit, so nothing written for the entries outlasts
  // a refused card.
  const auto selection = TRY(collectEntries(app, tx, target_id, forwarder, input));
  auto body = TRY(cardBody(selection.entries));
  SendInput draft{.client_message_id = input.client_message_id, .kind = "card", .body = std::move(body)};
  // The insert runs at once, not deferred, so a refusal by the agent streak gate ends the request
  // before the two records are queued with the card's id.
  const auto card = TRY(postMessage(app, tx, target_id, forwarder, std::move(draft)));
  recordAttachments(tx, card, selection.entries);
  recordRequest(tx, card, selection.conversation_id, request_sha256);
  TRY(tx.commit());
  return writeJSON(201, card);
}

}  // namespace

// The id in the path is the target; the source conversation is found from the messages.
void registerMergedForwarding(Router& router) {
  router.add("POST /v1/conversations/{id}/forward-merged", forwardMerged, internal);
}

}  // namespace parlivox
