// Listing and creating conversations.

#include <set>

#include "conversations/conversation.h"
#include "conversations/routes.h"
#include "core/audit.h"
#include "core/authority.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "foundation/crypto.h"

namespace parlivox {
namespace {

// Both people of a direct conversation, the caller included.
constexpr size_t kPair = 2;
constexpr int kMaxSessionsPerPair = 200;

struct CreateInput {
  std::string kind;
  std::string title;
  std::vector<std::string> member_ids;
  bool new_session = false;
};
BOOST_DESCRIBE_STRUCT(CreateInput, (), (kind, title, member_ids, new_session))

// What lets two members of different organisations converse. Empty within one organisation.
struct ManagementPair {
  // The label that `managementDirectAuthorization` returned; here it only goes into the audit
  // record.
  std::string authorization_id;
  std::string employee_id;
  std::string manager_id;
};
BOOST_DESCRIBE_STRUCT(ManagementPair, (), (authorization_id, employee_id, manager_id))

Result<Response> conversations(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto db = database(app, request);
  // Conversations of another organisation are listed only if they are management conversations.
  // The outer join keeps those for which the caller has no row in `conversation_reads`.
  auto joined = TRY(db.all<Conversation>(concat("SELECT ", kConversationColumns, R"sql(, r.read_seq
      FROM conversation_members m
      JOIN conversations c ON c.id = m.conversation_id
      LEFT JOIN conversation_reads r USING (conversation_id, user_id)
      WHERE m.user_id = $1 AND (c.org_id = $2 OR c.management_manager_id IS NOT NULL)
      ORDER BY c.created_at DESC)sql"),
      caller.user.id, caller.user.org_id));

  std::vector<Conversation> listed;
  for (Conversation& conversation : joined) {
    // A row in `conversation_members` is not enough for a management conversation, so `isMember`
    // decides on each. One it denies is left out without a word, but an error fails the whole
    // list.
    const bool lapsed = conversation.isManagement() && !TRY(isMember(app, db, conversation.id, caller));
    if (!lapsed) listed.push_back(std::move(conversation));
  }
  return writeItems(listed);
}

// The caller and those it names, each once, in byte order.
std::vector<std::string> participants(const CreateInput& input, const Actor& caller) {
  // Duplicates must go, because `authorizeParticipants` compares this count with the rows it
  // finds. If alice names bob twice, the result is alice and bob; if she names only herself, it is
  // one person, which `acceptable` refuses.
  std::set<std::string> distinct(input.member_ids.begin(), input.member_ids.end());
  distinct.insert(caller.user.id);
  return {distinct.begin(), distinct.end()};
}

bool acceptable(const CreateInput& input, size_t participant_count) {
  // PostgreSQL cannot store a NUL character in text.
  if (input.title.size() > kMaxTitleBytes || hasNUL(input.title)) return false;
  if (input.kind == "direct") return participant_count == kPair;
  // Sessions exist only for pairs, so a group that asks for one is refused.
  return input.kind == "group" && !input.new_session && participant_count >= kPair &&
         participant_count <= kMaxGroupMembers;
}

// The result may point into `input`, so it must not outlive it. The kind is not checked here: an
// unknown one gets a direct title, and `acceptable` then refuses the request.
std::string_view titleOf(const CreateInput& input) {
  if (!isBlank(input.title)) return input.title;
  if (input.kind == "group") return "新群聊";
  return input.new_session ? "新会话" : kDefaultDirectTitle;
}

// Colleagues need no authority. Anyone else is reachable only directly, and only if one of the two manages the other.
Result<ManagementPair> authorizeParticipants(const App& app, const Querier& tx, const NewConversation& draft) {
  // The colleagues themselves, not their count: ids that no stored id can equal find no rows at all.
  const auto colleagues =
      TRY(tx.all<std::string>("SELECT id FROM users WHERE id = ANY($1) AND org_id = $2 AND deleted_at IS NULL",
          draft.member_ids, draft.org_id));
  // Every participant was found among the undeleted users of the caller's organisation, so the
  // empty pair says that no authority is needed.
  if (colleagues.size() == draft.member_ids.size()) return ManagementPair{};

  if (draft.kind == "direct") {
    const std::string& caller_id = draft.owner_id;
    // `acceptable` has made sure that a direct draft has exactly two members. If the caller comes
    // first the other is at 1, otherwise at 0.
    const std::string& other_id = draft.member_ids[draft.member_ids[0] == caller_id ? 1 : 0];
    // Tries the caller as the manager first, then as the employee.
    for (const auto& [manager_id, employee_id] : {std::pair(caller_id, other_id), std::pair(other_id, caller_id)}) {
      const auto label = managementDirectAuthorization(app, tx, manager_id, employee_id);
      if (label)
        return ManagementPair{.authorization_id = *label, .employee_id = employee_id, .manager_id = manager_id};
      // Only a refusal lets the other direction be tried. Any other error says nothing about
      // authority and must not end up as `invalid_members`.
      if (!label.error().forbidden()) return Failure(label.error());
    }
  }
  return fail(403, "invalid_members", "跨组织直聊需要员工所属组织批准联系人，或有效的任务分派授权");
}

// A management conversation belongs to the manager's organisation, whichever of the two asked for it.
Result<> fileUnderManager(const Querier& tx, const ManagementPair& pair, NewConversation& draft) {
  // Replaces the caller's organisation, which the draft started with. If an employee of A writes
  // to a manager in B, the conversation is filed under B.
  draft.org_id = TRY(tx.one<std::string>("SELECT org_id FROM users WHERE id = $1", pair.manager_id));
  draft.management_manager_id = pair.manager_id;
  draft.management_employee_id = pair.employee_id;
  return {};
}

Result<> requireRoomForSession(Transaction& tx, const NewConversation& draft) {
  const std::string& one_id = draft.member_ids[0];
  const std::string& other_id = draft.member_ids[1];
  // Makes requests for the same pair take turns until the transaction ends. Otherwise two of them
  // could both count 199 and bring the pair to 201. The prefix differs from that in
  // `lockDirectPair`, so the two locks are separate.
  tx.defer("SELECT pg_advisory_xact_lock(hashtext('parlivox-direct-session:' || $1))", directKey(one_id, other_id));
  const auto sessions = TRY(tx.one<int>(R"sql(
      SELECT count(*)
      FROM conversations c
      JOIN conversation_members one ON one.conversation_id = c.id AND one.user_id = $2
      JOIN conversation_members other ON other.conversation_id = c.id AND other.user_id = $3
      WHERE c.org_id = $1 AND c.kind = 'direct' AND c.direct_key IS NULL)sql",
      draft.org_id, one_id, other_id));
  // The new session is not stored yet: 199 leave room for one more, 200 do not.
  if (sessions >= kMaxSessionsPerPair) {
    return fail(409, "session_limit", "与该成员的会话数量已达上限，请删除不再使用的会话");
  }
  return {};
}

// Records who opened the conversation and on what authority. The owner stands for the actor, since
// `createConversation` makes the caller the owner.
void auditManagementConversation(Transaction& tx, const Conversation& conversation, const ManagementPair& pair) {
  recordAudit(tx, {
                      .org_id = conversation.org_id,
                      .actor_id = conversation.owner_id,
                      .request_id = newID(),
                      .action = "management_conversation.created",
                      .target_id = conversation.id,
                      .details = json::raw(pair),
                  });
}

// Validates the request, settles whether the participants may converse, then either finds the
// pair's plain conversation or stores a new one. Storing, announcing and auditing share one
// transaction, so a failure before the commit leaves none of them behind.
Result<Response> createConversation(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<CreateInput>(request));
  NewConversation draft{
      .org_id = caller.user.org_id,
      .kind = input.kind,
      .title = std::string(titleOf(input)),
      .owner_id = caller.user.id,
      .member_ids = participants(input, caller),
  };
  if (!acceptable(input, draft.member_ids.size())) {
    return fail(400, "invalid_conversation", "请选择有效会话类型与成员（2 至 100 人）");
  }

  auto tx = TRY(begin(app, request.context()));
  const auto pair = TRY(authorizeParticipants(app, tx, draft));
  // Must come before the searches and the insert below, which all go by `draft.org_id`.
  if (!pair.manager_id.empty()) TRY(fileUnderManager(tx, pair, draft));

  // `direct_key` stays empty on this path, which is what marks the new conversation as a session.
  if (input.new_session) {
    TRY(requireRoomForSession(tx, draft));
  } else if (input.kind == "direct") {
    draft.direct_key = directKey(draft.member_ids[0], draft.member_ids[1]);
    const auto existing = TRY(findDirectConversation(tx, draft.org_id, draft.direct_key));
    // Asking again for a plain direct conversation gives the one there is, with 200. The title in
    // the request is then ignored, and nothing is announced or audited.
    if (existing) return writeJSON(200, *existing);
  }

  const auto conversation = TRY(insertConversation(tx, draft));
  // Takes the caller's organisation, which for a management conversation may differ from the one
  // it is filed under.
  announceConversation(tx, caller.user.org_id, conversation);
  if (conversation.isManagement()) auditManagementConversation(tx, conversation, pair);
  TRY(tx.commit());
  return writeJSON(201, conversation);
}

}  // namespace

void registerConversations(Router& router) {
  router.add("GET /v1/conversations", conversations, internal);
  router.add("POST /v1/conversations", createConversation, internal);
}

}  // namespace parlivox
