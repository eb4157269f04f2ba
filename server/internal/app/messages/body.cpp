/*
 * Decides whether a sender may store a message, and offers the helpers with which other code reads
 * and edits bodies. `validateBody` checks the sizes, decodes the body once and hands it to the
 * rules of its kind, then checks the quoted message and finally whether the database can hold the
 * JSON. Files are always looked up as the sender and must be attachable in the conversation at
 * hand. It only reads, so a refusal leaves nothing to undo.
 */
#include "messages/body.h"

#include <set>

#include "files/file.h"
#include "files/media_body.h"
#include "foundation/text.h"
#include "messages/message.h"

namespace parlivox {
namespace {

// This limits the decoded text, while `kMaxBodyBytes` limits the encoded body, and both apply. A
// text of 40000 quotation marks is within this limit but takes 80000 bytes once escaped, so the
// body is refused.
constexpr size_t kMaxTextBytes = 60000;
constexpr int64_t kMaxVoiceMilliseconds = 600'000;
constexpr int64_t kCardVersion = 1;
constexpr size_t kMaxCardTitleBytes = 200;
constexpr size_t kMaxCardActions = 8;
constexpr size_t kMaxActionNameBytes = 100;
constexpr size_t kMaxActionValueBytes = 4000;

// Malformed JSON and a bare `null` both end as nothing, so callers have one case to handle.
std::optional<json::Object> membersOf(std::string_view text) {
  return json::decode<std::optional<json::Object>>(text).value_or(std::nullopt);
}

// A `text` that is absent, null or no string is judged as an empty one. The complaint is a
// parameter because secrets word it differently.
Result<> validateText(const json::Object& body, std::string_view complaint) {
  if (!clean(bodyMember<std::string>(body, "text").value_or(""), kMaxTextBytes)) return invalidMessage(complaint);
  return {};
}

Result<> validateSecret(const json::Object& body, const Actor& sender) {
  if (!sender.user.isHuman()) return invalidMessage("仅真人成员可以发送保密消息");
  return validateText(body, "请输入保密内容");
}

// The version that the body names, or else the file's current one.
Result<int64_t> citedVersion(const json::Object& body, const File& file) {
  const auto cited = body.find("file_version");
  if (cited == body.end() || cited->second.absentOrNull()) return file.version;
  // A value that is no integer becomes 0 and is refused together with 0 and negative numbers.
  // Forwarding is more lenient here and takes the current version for those.
  const int64_t version = json::decode<int64_t>(cited->second.text).value_or(0);
  if (version < 1) return invalidMessage("附件版本无效");
  return version;
}

// Serves files and voice messages alike. Visibility to the sender is not enough: the file must
// also be attachable in this conversation, which is why forwarding brings a copy over before it
// validates.
Result<> validateFile(const App& app, const Querier& tx, std::string_view conversation_id, const Actor& sender,
    const json::Object& body) {
  const auto file_id = attachmentID(body);
  if (!file_id) return invalidMessage("缺少附件");
  const auto file = TRY(visibleFile(app, tx, *file_id, sender));
  if (!file || file->is_folder) return invalidMessage("附件不可访问");
  if (!attachable(*file, conversation_id)) return invalidMessage("附件属于另一个会话，请先复制到当前会话");

  // Without a cited version this checks the file's current one, so an attachment that has expired
  // is refused either way.
  const auto version = TRY(findFileVersion(tx, file->id, TRY(citedVersion(body, *file))));
  if (!version || version->expired) return invalidMessage("附件版本不存在或已过期");
  return {};
}

Result<> validateVoiceDuration(const json::Object& body) {
  // A missing or non-numeric duration becomes 0, which the range from 1 to 600000 already
  // excludes.
  const int64_t duration = bodyMember<int64_t>(body, "duration_ms").value_or(0);
  if (duration < 1 || duration > kMaxVoiceMilliseconds) return invalidMessage("语音时长无效");
  return {};
}

bool wellFormed(const CardAction& action) {
  return clean(action.id, kMaxActionNameBytes) && clean(action.label, kMaxActionNameBytes) &&
         oneOf(action.kind, {"reply", "open_file"}) && clean(action.value, kMaxActionValueBytes);
}

Result<> validateCard(const App& app, const Querier& tx, std::string_view conversation_id, const Actor& sender,
    const json::Raw& body) {
  const auto card = json::decode<Card>(body.text);
  // `version` starts at 0 in `Card`, so a card that leaves it out cannot pass for version 1.
  if (!card || card->version != kCardVersion || !clean(card->title, kMaxCardTitleBytes) ||
      card->actions.size() > kMaxCardActions) {
    return invalidMessage("卡片格式无效");
  }

  // Every action is well formed before any file is looked up.
  std::set<std::string_view> ids;
  for (const CardAction& action : card->actions) {
    // `insert` reports false for an id seen before. Ids must be unique because a press names its
    // action by id alone, and `cardAction` takes the first reply that fits. The views in the set
    // point into `card`, which outlives them.
    if (!wellFormed(action) || !ids.insert(action.id).second) return invalidMessage("卡片操作无效");
  }
  for (const CardAction& action : card->actions) {
    if (action.kind != "open_file") continue;
    const auto file = TRY(visibleFile(app, tx, action.value, sender));
    if (!file || !attachable(*file, conversation_id)) return invalidMessage("卡片附件不可访问");
  }
  return {};
}

// Cards and media go on as raw text to be decoded into types of their own; the other kinds read
// single members of `body`. A kind that is not listed is refused, so a new one needs a branch
// here.
Result<> validateKind(const App& app, const Querier& tx, std::string_view conversation_id, const Actor& sender,
    const SendInput& input, const json::Object& body) {
  const std::string& kind = input.kind;
  if (kind == "text" || kind == "markdown") return validateText(body, "请输入消息内容");
  if (kind == "secret") return validateSecret(body, sender);
  if (kind == "card") return validateCard(app, tx, conversation_id, sender, input.body);
  if (kind == "image" || kind == "video")
    return validateMediaBody(app, tx, conversation_id, sender, kind, input.body.text);
  if (kind == "file") return validateFile(app, tx, conversation_id, sender, body);
  if (kind == "voice") {
    TRY(validateFile(app, tx, conversation_id, sender, body));
    return validateVoiceDuration(body);
  }
  return invalidMessage("不支持的消息类型");
}

// An empty id means that nothing is quoted. The query is tied to the conversation, so a message
// from elsewhere is refused just like one that does not exist.
Result<> validateReply(const Querier& tx, std::string_view conversation_id, std::string_view reply_to) {
  if (reply_to.empty()) return {};
  const bool present =
      TRY(tx.exists("SELECT FROM messages WHERE id = $1 AND conversation_id = $2", reply_to, conversation_id));
  if (!present) return invalidMessage("引用消息不属于当前会话");
  return {};
}

}  // namespace

Result<> validateBody(const App& app, const Querier& tx, std::string_view conversation_id, const Actor& sender,
    const SendInput& input) {
  // The size is checked before any decoding, which bounds the work that a body can cause.
  if (!clean(input.client_message_id, kMaxClientMessageIDBytes) || input.body.text.size() > kMaxBodyBytes) {
    return invalidMessage("消息过长或缺少唯一编号");
  }
  const auto body = membersOf(input.body.text);
  if (!body) return invalidMessage("消息内容无效");
  TRY(validateKind(app, tx, conversation_id, sender, input, *body));
  TRY_VIA(asInvalidMessage, validateReply(tx, conversation_id, input.reply_to));
  // Last, as the database would refuse it only when it came to be stored.
  if (!storableJSON(input.body.text)) return invalidMessage("消息内容无效");
  return {};
}

Error asInvalidMessage(const Error& error) {
  // A fault says nothing of the message, and its text is not for the client.
  if (error.faulted()) return error;
  return invalidMessage(error.message).error();
}

bool carriesAttachment(std::string_view kind) {
  return oneOf(kind, {"file", "image", "video", "voice"});
}

// A number beyond a double stays as written: it must not keep a personal attachment from being copied.
std::optional<json::Object> editableBody(const json::Raw& body) {
  return membersOf(canonical(body.text, json::Numbers::doubles_else_literal));
}

}  // namespace parlivox
