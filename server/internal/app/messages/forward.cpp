/*
 * Sends an existing message on to another conversation as a new one by the forwarder.
 * `forwardMessage` first answers a retry from what is stored, then loads the source, makes its
 * body editable, brings the attachment over, validates the result and posts it with its
 * provenance. All of this shares one transaction, so a copied attachment does not outlive a
 * refused message. The functions at the end are the steps that other forwarding code can reuse one
 * by one.
 */
#include "messages/forward.h"

#include "core/membership.h"
#include "files/media_body.h"
#include "messages/attachments.h"
#include "messages/routes.h"
#include "messages/sending.h"

namespace parlivox {
namespace {

// An empty `attachment_file_id` leaves it to the server to provide the attachment. `source_body`
// matters only for a local-only source.
struct ForwardInput {
  std::string message_id;
  std::string client_message_id;
  json::Raw source_body;
  std::string attachment_file_id;
};
BOOST_DESCRIBE_STRUCT(ForwardInput, (), (message_id, client_message_id, source_body, attachment_file_id))

bool repeats(const Message& stored, std::string_view target_id, const ForwardInput& input) {
  // Only the target and the source decide; the supplied body and attachment are not compared.
  // Having forwarded m1 to A, the same client id returns the stored message for m1 to A, but
  // conflicts for m1 to B or for an ordinary message.
  return stored.conversation_id == target_id && stored.forwarded_from &&
         stored.forwarded_from->message_id == input.message_id;
}

Result<Message> forwardableSource(const App& app, const Querier& tx, const ForwardInput& input,
    const Actor& forwarder) {
  auto source = TRY(tx.optional<Message>(selectMessages("WHERE m.id = $1"), input.message_id));
  if (!source) return sourceNotFound();
  // Being a member of the target is not enough: the forwarder must also belong to the source's
  // conversation. This comes before the supplied body is considered.
  TRY(member(app, tx, source->conversation_id, forwarder, fail(403, "forbidden", "无权访问原消息")));
  TRY(restoreSource(tx, *source, input.source_body));

  // The next check would refuse a secret as well; this one comes first to give it an error of its
  // own. Cards fall to the next check.
  if (source->kind == "secret") return secretNotForwardable();
  if (!oneOf(source->kind, {"text", "markdown"}) && !carriesAttachment(source->kind)) {
    return fail(400, "unsupported_forward", "此消息类型暂不支持转发");
  }
  return *std::move(source);
}

// Records the message that is forwarded now, not where it first came from: when B, a forward of A,
// is forwarded, the new message names B. `repeats` relies on this `message_id`.
ForwardInfo provenance(const Message& source) {
  return {
      .message_id = source.id,
      .conversation_id = source.conversation_id,
      .sender_id = source.sender_id,
      .sender_name = source.sender_name,
      .created_at = source.created_at,
  };
}

Result<Response> forwardMessage(App& app, Request& request) {
  const Actor& forwarder = actor(request);
  const std::string& target_id = request.path("id");
  const auto input = TRY(decode<ForwardInput>(request));
  if (input.message_id.empty()) return invalidMessage("请选择要转发的消息");

  auto tx = TRY(beginSending(app, request, input.client_message_id));
  // Before the source is looked at, so that a retry succeeds even when the source is out of reach by now.
  if (const auto stored = TRY(earlierMessage(tx, forwarder, input.client_message_id))) {
    if (!repeats(*stored, target_id, input)) return idempotencyConflict();
    // A repeat answers 200 and a new message 201, so a client can tell them apart.
    return writeJSON(200, *stored);
  }

  const auto source = TRY(forwardableSource(app, tx, input, forwarder));
  auto body = TRY(sourceBody(source));
  // The kind decides: nobody has checked a `file_id` inside a text, which may name a file that only the forwarder sees.
  if (carriesAttachment(source.kind) && attachmentID(body)) {
    TRY(carryAttachment(app, tx, source, body, input.attachment_file_id, target_id, forwarder));
  }

  // `reply_to` stays empty on purpose: a quoted message must belong to the conversation of the new
  // one, which the source's would not in another conversation.
  SendInput forward{.client_message_id = input.client_message_id, .kind = source.kind, .body = json::raw(body)};
  // This must follow `carryAttachment`, as it refuses a file that is not attachable in the target
  // conversation.
  TRY(validateBody(app, tx, target_id, forwarder, forward));
  const auto message = TRY(postMessage(app, tx, target_id, forwarder, std::move(forward), provenance(source)));
  TRY(tx.commit());
  return writeJSON(201, message);
}

}  // namespace

Failure sourceNotFound() {
  return fail(404, "not_found", "原消息不存在或不可访问");
}

Failure secretNotForwardable() {
  return fail(400, "secret_not_forwardable", "保密消息不能转发");
}

Result<> restoreSource(const Querier& tx, Message& source, const json::Raw& supplied_body) {
  if (!source.local_only) return {};
  if (!TRY(restoreHistoryBody(tx, source.id, supplied_body.text))) {
    return fail(409, "local_history_required", "请从本机历史转发此消息");
  }
  // Changes only the message in memory; the stored row stays local-only.
  source.body = supplied_body;
  return {};
}

Result<json::Object> sourceBody(const Message& source) {
  auto body = editableBody(source.body);
  if (!body) return invalidMessage("原消息内容无效");
  return *std::move(body);
}

Result<> carryAttachment(const App& app, Transaction& tx, const Message& source, json::Object& body,
    std::string_view copy_id, std::string_view target_id, const Actor& forwarder) {
  // A supplied copy is taken even when source and target are the same conversation, since the
  // original content may have expired there. Without one, a source from the target conversation
  // needs no change, because its file is in place already.
  if (!copy_id.empty()) return acceptAttachmentCopy(app, tx, body, copy_id, target_id, forwarder);
  if (source.conversation_id == target_id) return {};
  TRY_VIA(featureFail, forwardAttachment(app, tx, body, target_id, forwarder));
  return {};
}

void registerForwarding(Router& router) {
  router.add("POST /v1/conversations/{id}/forward", forwardMessage, internal);
}

}  // namespace parlivox
