// Changes to a conversation that exists: its title, its members, the automation pause and the read watermark.

#include "conversations/conversation.h"
#include "conversations/routes.h"
#include "core/emit.h"
#include "core/membership.h"
#include "core/transaction.h"

namespace parlivox {
namespace {

struct RenameInput {
  std::string title;
};
BOOST_DESCRIBE_STRUCT(RenameInput, (), (title))

struct AddMemberInput {
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(AddMemberInput, (), (user_id))

struct AutomationInput {
  bool paused = false;
};
BOOST_DESCRIBE_STRUCT(AutomationInput, (), (paused))

struct ReadInput {
  int64_t seq = 0;
};
BOOST_DESCRIBE_STRUCT(ReadInput, (), (seq))

struct Watermark {
  std::string conversation_id;
  int64_t read_seq = 0;
  Time updated_at;
};
// The names here match the RETURNING list of the upsert in markConversationRead, whose row fills
// this struct and is then sent as the answer.
BOOST_DESCRIBE_STRUCT(Watermark, (), (conversation_id, read_seq, updated_at))

Failure editorRequired() {
  return fail(403, "forbidden", "需要群主或管理员权限");
}

// Whether one of its members may edit the conversation as a group.
bool editsGroup(const User& user, const Conversation& conversation) {
  return conversation.isGroup() && user.isHuman() && (user.id == conversation.owner_id || user.isHumanAdmin());
}

// The group, if the caller may edit it. Even an administrator must be one of its members.
Result<Conversation> editableConversation(const App& app, const Querier& tx, std::string_view id, const Actor& caller) {
  // A caller who is no member is given the same refusal as a member without the right to edit,
  // unlike the handlers that pass noConversationAccess().
  TRY(member(app, tx, id, caller, editorRequired()));
  auto conversation = TRY(readConversation(tx, id));  // found, as the guard has just seen it
  // A conversation that is no group ends here as well, because editsGroup is false for it, so
  // callers may treat the result as a group.
  if (!editsGroup(caller.user, conversation)) return editorRequired();
  return conversation;
}

// The shared end of the handlers that answer with the conversation. The object is announced and
// returned as it was passed in, not read again, so a handler must put a new value into it as well
// as into its UPDATE. A failed commit returns its error instead of the 200.
Result<Response> commitChange(Transaction& tx, const Actor& caller, const Conversation& conversation) {
  announceConversation(tx, caller.user.org_id, conversation);
  TRY(tx.commit());
  return writeJSON(200, conversation);
}

// Does not use editableConversation, because a conversation that is no group may be renamed by any
// of its members; only a group asks for an editor.
Result<Response> renameConversation(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  const auto input = TRY(decode<RenameInput>(request));
  const std::string_view title = trim(input.title);
  // The limit counts bytes after trimming, not characters. With the 200 of the message, 66 Chinese
  // characters of three bytes each fit at 198, and 67 do not at 201.
  if (!clean(title, kMaxTitleBytes)) return fail(400, "invalid_title", "请输入 1 至 200 字节的会话名称");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, id, caller, noConversationAccess()));
  auto conversation = TRY(tx.one<Conversation>(selectConversations("WHERE c.id = $1 FOR UPDATE"), id));
  // isGroup() must be asked first: editsGroup is false for every other conversation and would
  // refuse those renames too.
  if (conversation.isGroup() && !editsGroup(caller.user, conversation)) return editorRequired();

  conversation.title = title;
  tx.defer("UPDATE conversations SET title = $2 WHERE id = $1", id, title);
  return commitChange(tx, caller, conversation);
}

Result<Response> addConversationMember(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<AddMemberInput>(request));

  auto tx = TRY(begin(app, request.context()));
  const auto group = TRY(editableConversation(app, tx, request.path("id"), caller));
  const auto size =
      TRY(tx.one<size_t>("SELECT count(*) FROM conversation_members WHERE conversation_id = $1", group.id));
  // begin takes the global lock first, so no other such transaction can add a member between this
  // count and the insert. At 99 one more gets in, and the next request counts 100 and is refused.
  // In a full group this answer also comes before the one for somebody who has already joined.
  if (size >= kMaxGroupMembers) return fail(409, "group_full", "群成员上限为 100");

  // Inserting from a SELECT on users admits only a live user of the caller's own organisation. ON
  // CONFLICT turns an existing membership into zero rows instead of an error. The statement is run
  // at once, not deferred, because its row count decides the answer.
  const auto added = TRY(tx.exec(R"sql(
      INSERT INTO conversation_members (conversation_id, user_id)
      SELECT $1, id FROM users WHERE id = $2 AND org_id = $3 AND deleted_at IS NULL
      ON CONFLICT DO NOTHING)sql",
      group.id, input.user_id, caller.user.org_id));
  if (added == 0) return fail(400, "invalid_member", "成员无效或已加入");
  return commitChange(tx, caller, group);
}

// Anyone but the owner may leave a group, or be removed by one of its editors.
bool mayRemove(const User& user, std::string_view target_id, const Conversation& conversation) {
  // Tested before anything else, so neither an administrator nor the owner in person can take the
  // owner out of the group.
  if (!conversation.isGroup() || target_id == conversation.owner_id) return false;
  // Leaving needs no editing right, so an agent may take itself out although editsGroup accepts
  // people only.
  return target_id == user.id || editsGroup(user, conversation);
}

Result<Response> removeConversationMember(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  const std::string& target_id = request.path("user_id");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, id, caller, noConversationAccess()));
  const auto conversation = TRY(readConversation(tx, id));
  if (!mayRemove(caller.user, target_id, conversation)) return fail(403, "forbidden", "无法移除此成员");

  // The watermark goes with the membership, so a member who is added again does not find the old
  // position. Neither delete looks at its row count: an editor who repeats a removal is answered
  // with ok again.
  tx.defer("DELETE FROM conversation_reads WHERE conversation_id = $1 AND user_id = $2", id, target_id);
  tx.defer("DELETE FROM conversation_members WHERE conversation_id = $1 AND user_id = $2", id, target_id);
  announceConversation(tx, caller.user.org_id, conversation);
  // Filed under no conversation, because the stream withholds a conversation's events from those who have left it.
  emit(tx, caller.user.org_id, kNoConversation, "conversation.updated", json::object("id", id, "removed", true),
      {target_id});
  // Committed here and not through commitChange, since both events belong to this one transaction
  // and the answer is a plain ok, not a conversation that the caller may just have left.
  TRY(tx.commit());
  return writeOK();
}

Result<Response> automation(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<AutomationInput>(request));

  auto tx = TRY(begin(app, request.context()));
  auto group = TRY(editableConversation(app, tx, request.path("id"), caller));
  group.automation_paused = input.paused;
  // Only resuming clears the streak. With a streak of 5, pausing stores true and 5, and resuming
  // stores false and 0.
  if (!input.paused) group.agent_streak = 0;
  tx.defer("UPDATE conversations SET automation_paused = $2, agent_streak = $3 WHERE id = $1", group.id,
      group.automation_paused, group.agent_streak);
  return commitChange(tx, caller, group);
}

// The watermark is private, so no event announces it.
Result<Response> markConversationRead(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& id = request.path("id");
  const auto input = TRY(decode<ReadInput>(request));
  // A negative position would satisfy seq >= $3 in any conversation whose seq is 0 or more, so the
  // statement below could not catch it.
  if (input.seq < 0) return fail(400, "invalid_read_seq", "已读位置无效");

  auto tx = TRY(begin(app, request.context()));
  TRY(member(app, tx, id, caller, noConversationAccess()));
  // Moves the watermark forward only. With the conversation at seq 10 and 7 stored, a request for
  // 9 stores 9 and a new time; one for 5 or 7 keeps 7 and its old time, and still succeeds; one
  // for 12 selects no conversation, so nothing is written or returned.
  const auto watermark = TRY(tx.optional<Watermark>(R"sql(
      INSERT INTO conversation_reads AS stored (user_id, conversation_id, read_seq)
      SELECT $1, id, $3::bigint FROM conversations WHERE id = $2 AND seq >= $3 FOR UPDATE
      ON CONFLICT (user_id, conversation_id) DO UPDATE
      SET read_seq = GREATEST(stored.read_seq, excluded.read_seq),
          updated_at = CASE WHEN excluded.read_seq > stored.read_seq
                            THEN parlivox_now() ELSE stored.updated_at END
      RETURNING conversation_id, read_seq, updated_at)sql",
      caller.user.id, id, input.seq));
  // The member check has already passed for this conversation, so a missing row is taken to mean
  // that the position lies beyond its seq.
  if (!watermark) return fail(409, "read_seq_ahead", "已读位置不能超过会话最新消息");
  TRY(tx.commit());
  return writeJSON(200, *watermark);
}

}  // namespace

// The names in braces are those that the handlers ask request.path for, so the two must change
// together.
void registerConversationEditing(Router& router) {
  router.add("PATCH /v1/conversations/{id}", renameConversation, internal);
  router.add("POST /v1/conversations/{id}/members", addConversationMember, internal);
  router.add("DELETE /v1/conversations/{id}/members/{user_id}", removeConversationMember, internal);
  router.add("POST /v1/conversations/{id}/automation", automation, internal);
  router.add("POST /v1/conversations/{id}/read", markConversationRead, internal);
}

}  // namespace parlivox
