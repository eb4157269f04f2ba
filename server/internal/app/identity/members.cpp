/*
 * Lists the members of an organisation or conversation, and creates members along two routes. A
 * human administrator creates people or agents in the own organisation, and a new agent gets a
 * random token. The management route creates only agents, derives the token from the request, and
 * records the creation so that a repeat gives the same answer. Both routes read the body with
 * `readMemberInput` and store the member with `insertMember` inside their own transaction.
 */
#include "identity/members.h"

#include "calls/expiry.h"
#include "conversations/conversation.h"
#include "core/authority.h"
#include "core/enrollment.h"
#include "core/management_notices.h"
#include "core/membership.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"

namespace parlivox {
namespace {

constexpr size_t kMaxRequestIDBytes = 128;

struct MemberInput {
  std::string username;
  std::string display_name;
  std::string kind;
  std::string password;  // people only
  bool realtime_audio = false;
  std::string department_id;
  // `createMember` ignores this and `enrollment_id`, so repeating a request there is not
  // recognised as a replay.
  std::string request_id;     // the management route only
  std::string enrollment_id;  // the management route only
};
BOOST_DESCRIBE_STRUCT(MemberInput, (),
    (username, display_name, kind, password, realtime_audio, department_id, request_id, enrollment_id))

// What the server adds to the input.
struct Placement {
  std::string org_id;
  // Empty means no manager, and is stored as NULL.
  std::string manager_id;
  // Stays empty for an agent, and is stored as the empty string rather than NULL.
  std::string password_hash;
  // Stays empty for a person. Only its hash reaches the database.
  std::string agent_token;
};

struct MemberAnswer {
  User user;
  // Left out of the answer for a person. On the administrator route this is the one time the token
  // is given, because it is random and only its hash is kept.
  OmitEmpty<std::string> agent_token;
};
BOOST_DESCRIBE_STRUCT(MemberAnswer, (), (user, agent_token))

struct Creation {
  std::string user_id;
  std::string request_hash;
  std::string enrollment_hash;
};
BOOST_DESCRIBE_STRUCT(Creation, (), (user_id, request_hash, enrollment_hash))

// The live members for whom `condition` holds, with their presence and capabilities as they are at this moment.
Result<Response> listMembers(App& app, const Request& request, std::string_view condition, std::string_view value) {
  TRY_VIA(featureFail, refreshAudioSessions(app, request.context()));
  // `condition` becomes part of the SQL text, so it must be a constant that refers to `$1`.
  // Anything from a request belongs in `value`.
  const std::string query =
      selectUsers(concat("WHERE u.deleted_at IS NULL AND ", condition, " ORDER BY u.display_name, u.id"));
  auto users = TRY(database(app, request).all<User>(query, value));
  for (User& user : users) online(app, user);
  return writeItems(users);
}

Result<Response> members(App& app, Request& request) {
  return listMembers(app, request, "u.org_id = $1", actor(request).user.org_id);
}

Result<Response> conversationMembers(App& app, Request& request) {
  const std::string& id = request.path("id");
  // Must come before the listing, which itself does not check whether the caller may see this
  // conversation.
  TRY(member(app, database(app, request), id, actor(request), noConversationAccess()));
  return listMembers(app, request, "u.id IN (SELECT user_id FROM conversation_members WHERE conversation_id = $1)", id);
}

// Checks only what both routes need. The password is left to `createMember`, the request and
// enrolment ids to `createManagedAgent`, and the department to `insertMember`, which has the
// transaction.
Result<MemberInput> readMemberInput(const Request& request) {
  auto input = TRY(decode<MemberInput>(request));
  if (!clean(input.username, kMaxUsernameBytes) || !clean(input.display_name, kMaxDisplayNameBytes) ||
      !oneOf(input.kind, {"human", "agent"})) {
    return fail(400, "invalid_input", "成员信息不完整");
  }
  return input;
}

// The error writer from the insert on.
Error insertFailure(const Error& error) {
  return error.uniqueViolation() ? featureFailure(409, "username_exists", "账号已存在") : internal(error);
}

// Relies on the caller to have checked authority and to have filled in the placement for the kind
// of member. For an agent, `$9` is false, so both video capabilities are off; for a person both
// are on. `realtime_audio` is taken from the input for either kind.
Result<User> insertMember(Transaction& tx, const MemberInput& input, const Placement& placement) {
  TRY(validateDepartment(tx, placement.org_id, input.department_id));
  const std::string token_hash = placement.agent_token.empty() ? "" : hash(placement.agent_token);
  return TRY_VIA(insertFailure,
      tx.one<User>(returningUser(R"sql(
      INSERT INTO users AS u (id, org_id, username, display_name, kind, password_hash, agent_token_hash,
                              realtime_audio, video_input, video_output, manager_id, department_id)
      VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, ''), $8, $9, $9, NULLIF($10, ''), NULLIF($11, '')))sql"),
          newID(), placement.org_id, input.username, input.display_name, input.kind, placement.password_hash,
          token_hash, input.realtime_audio, input.kind == "human", placement.manager_id, input.department_id));
}

Result<Response> createMember(App& app, Request& request) {
  const User& admin = actor(request).user;
  if (!admin.isHumanAdmin()) return fail(403, "forbidden", "需要管理员权限");
  const MemberInput input = TRY(readMemberInput(request));

  Placement placement{.org_id = admin.org_id};
  // Hashing happens before the transaction begins, because bcrypt is too slow to run under the
  // global lock.
  if (input.kind == "human") {
    if (!validPassword(input.password)) return weakPassword();
    placement.password_hash = TRY_VIA(internal, hashPassword(input.password));
  } else {
    placement.manager_id = admin.id;
    placement.agent_token = secret();
  }

  auto tx = TRY(begin(app, request.context()));
  const User user = TRY(insertMember(tx, input, placement));
  // Deferred statements can fail as late as the commit, so it needs the same error writer as the
  // insert.
  TRY_VIA(insertFailure, tx.commit());
  return writeJSON(201, MemberAnswer{user, placement.agent_token});
}

// The enrolment id keys the token's HMAC, and HMAC replaces a key longer than its block by the key's SHA-256.
// The plain digest of a long id would therefore be all it takes to compute the token.
std::string enrollmentDigest(const std::string& enrollment_id) {
  constexpr size_t kHMACBlockBytes = 64;
  // An id of 64 bytes is hashed as it stands, while one of 65 bytes gets the prefix. Changing this
  // rule would make stored digests differ, and honest repeats would then end in a conflict.
  return hash(enrollment_id.size() > kHMACBlockBytes ? "enrollment:" + enrollment_id : enrollment_id);
}

// Both digests must match before the earlier member is looked up. A member deleted since then
// gives 410 rather than a second creation, and other lookup errors pass through unchanged.
Result<User> replayCreation(const App& app, const Querier& db, const Creation& earlier, const Creation& repeated) {
  if (earlier.request_hash != repeated.request_hash || earlier.enrollment_hash != repeated.enrollment_hash) {
    return fail(409, "idempotency_conflict", "同一创建编号的内容或接入秘密不能改变");
  }
  auto user = liveUser(app, db, earlier.user_id);
  if (!user && user.error().noRows()) return fail(410, "employee_deleted", "原员工已被销毁，不能重新创建或恢复凭据");
  return user;
}

// The creator manages the new agent only in its own organisation, and only if it could give it work.
Result<std::string> managerOfNewAgent(const App& app, const Querier& db, std::string_view org_id, const Actor& caller) {
  // An empty result is not an error: the agent is created without a manager. A person in the own
  // organisation needs no further check here, but an agent must also hold the right to assign
  // tasks.
  if (org_id != caller.user.org_id) return "";
  if (caller.user.isAgent() && TRY(managementAuthorization(app, db, kTasksAssign, org_id, caller)).empty()) return "";
  return caller.user.id;
}

// Idempotent per caller and request id. The token is derived, so a repeat can give it again.
Result<Response> createManagedAgent(App& app, Request& request) {
  const Actor& caller = actor(request);
  const std::string& org_id = managementOrg(request);
  const MemberInput input = TRY(readMemberInput(request));
  if (input.kind != "agent") return fail(403, "agent_only", "数字员工管理授权仅用于创建数字员工");

  auto tx = TRY(begin(app, request.context()));
  // Runs before the lookup of an earlier creation, so a caller who has lost the right cannot fetch
  // the token again by repeating the request.
  TRY(requireManagement(app, tx, kEmployeesCreate, org_id, caller));
  if (!clean(input.request_id, kMaxRequestIDBytes) || !validEnrollmentID(input.enrollment_id)) {
    return fail(400, "recovery_identity_required", "管理创建需要稳定请求编号及至少256位随机接入秘密");
  }
  // The array keeps the fields apart: "ab", "c" and "a", "bc" give different hashes. The password
  // is not included, since this route does not use it.
  const json::Raw content =
      json::array(org_id, input.username, input.display_name, input.kind, input.realtime_audio, input.department_id);
  const Creation creation{.request_hash = hash(content.text), .enrollment_hash = enrollmentDigest(input.enrollment_id)};
  // The caller's id is part of the derivation, so the same request id from two callers gives two
  // tokens.
  const std::string token = enrolledCredential(input.enrollment_id, concat(caller.user.id, ":", input.request_id));

  const auto earlier = TRY(tx.optional<Creation>(
      "SELECT user_id, request_hash, enrollment_hash FROM management_creations WHERE actor_id = $1 AND request_id = $2",
      caller.user.id, input.request_id));
  // A repeat answers 200 instead of 201, and returns without a commit because it has stored
  // nothing.
  if (earlier) {
    const User user = TRY(replayCreation(app, tx, *earlier, creation));
    return writeJSON(200, MemberAnswer{user, token});
  }

  const std::string manager_id = TRY(managerOfNewAgent(app, tx, org_id, caller));
  const User user = TRY(insertMember(tx, input, {.org_id = org_id, .manager_id = manager_id, .agent_token = token}));
  // Must commit together with the member. Without this row, a retry would try to insert the same
  // username again instead of replaying the answer.
  tx.defer(R"sql(
      INSERT INTO management_creations (actor_id, request_id, request_hash, enrollment_hash, user_id)
      VALUES ($1, $2, $3, $4, $5))sql",
      caller.user.id, input.request_id, creation.request_hash, creation.enrollment_hash, user.id);
  TRY_VIA(insertFailure, notifyManagementAudit(tx, org_id, user.id, caller));
  TRY_VIA(insertFailure, tx.commit());
  return writeJSON(201, MemberAnswer{user, token});
}

}  // namespace

void registerMembers(Router& authenticated) {
  authenticated.add("GET /v1/members", members, internal);
  authenticated.add("GET /v1/conversations/{id}/members", conversationMembers, internal);
  authenticated.add("POST /v1/members", createMember, featureFail);
  authenticated.add("POST /v1/management/organizations/{org_id}/members", createManagedAgent, featureFail);
}

}  // namespace parlivox
