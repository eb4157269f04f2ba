// An agent redeems its invitation. Its token is derived from the request, so a client that lost the answer can get
// the same one again although none is stored.
#include "conversations/conversation.h"
#include "core/authentication.h"
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "identity/account.h"
#include "onboarding/invitation.h"
#include "onboarding/routes.h"

namespace parlivox {
namespace {

// The username is "agent-" and the first 16 characters of the new ID, 22 characters at most.
constexpr size_t kUsernameIDLength = 16;

// The first two fields yield the agent's token and the other three the request hash, so a change
// of machine alters the hash but not the token.
struct EnrollmentInput {
  std::string invite_token;
  std::string enrollment_id;
  std::string device_id;
  std::string machine_name;
  std::string instance_id;

  // The same pair gives the same token each time, which lets a replay recompute what the database
  // holds only as a hash.
  std::string agentToken() const { return enrolledCredential(invite_token, enrollment_id); }

  // Ties a replay to the same device, machine and instance.
  std::string requestHash() const { return hash(json::array(device_id, machine_name, instance_id).text); }
};
BOOST_DESCRIBE_STRUCT(EnrollmentInput, (), (invite_token, enrollment_id, device_id, machine_name, instance_id))

struct Enrolled {
  User user;
  std::string conversation_id;  // with the inviter; empty once it has been deleted
};

struct EnrollmentAnswer {
  std::string agent_token;
  User user;
  Org org;
  std::string server_url;
  std::string device_id;
  std::string instance_id;
  std::string conversation_id;
};
BOOST_DESCRIBE_STRUCT(EnrollmentAnswer, (),
    (agent_token, user, org, server_url, device_id, instance_id, conversation_id))

bool wellFormed(const EnrollmentInput& input) {
  // The form of all five fields is checked before the rate limit and the database come into play.
  return validInviteToken(input.invite_token) && validEnrollmentID(input.enrollment_id) &&
         clean(input.device_id, kMaxDeviceIDBytes) && clean(input.instance_id, kMaxInstanceIDBytes) &&
         clean(input.machine_name, kMaxMachineNameBytes);
}

// Writes nothing, and holds whatever has become of the invitation's expiry and of the inviter.
Result<Enrolled> replayEnrollment(const Querier& db, const Invitation& invitation, const EnrollmentInput& input) {
  // The left join keeps the invitation's row when its conversation is gone, so the replay can
  // still succeed, only without a conversation ID.
  const auto [request_hash, conversation_id] = TRY(db.one<std::tuple<std::string, std::string>>(R"sql(
      SELECT i.request_hash, c.id
      FROM agent_invitations i LEFT JOIN conversations c ON c.id = i.conversation_id AND c.org_id = i.org_id
      WHERE i.id = $1)sql",
      invitation.id));
  // Both hashes must match. The same enrollment ID sent with another instance ID, for example,
  // gives a different request hash and so a 409.
  if (invitation.enrollment_hash != hash(input.enrollment_id) || request_hash != input.requestHash()) {
    return fail(409, "invitation_used", "邀请码已被其他接入使用");
  }
  // The agent must still be live and still hold the token that this request derives. If it was
  // deleted, or its token hash has changed since, no row is found and the enrolment counts as
  // retired.
  const auto agent = TRY(db.optional<User>(
      selectUsers("WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL AND u.agent_token_hash = $3"),
      invitation.user_id, invitation.org_id, hash(input.agentToken())));
  if (!agent) return fail(409, "enrollment_retired", "该接入已撤销，请申请新邀请码");
  return Enrolled{*agent, conversation_id};
}

// The audit trail shows the agent as creating itself, on the authority of the invitation.
Result<User> insertAgent(Transaction& tx, const Invitation& invitation, std::string_view agent_token) {
  // The ID is made here rather than with the insert, because the actor setting below needs it
  // before the row exists.
  const std::string id = newID();
  // The last argument of set_config limits the setting to this transaction, so it does not leak
  // into later work on the same connection.
  tx.defer("SELECT set_config('parlivox.actor_id', $1, true)", id);
  TRY(setAuthorizationLabel(tx, "agent_invitation:" + invitation.id));
  const std::string sql = returningUser(R"sql(
      INSERT INTO users AS u (id, org_id, username, display_name, kind, agent_token_hash, last_seen, manager_id,
                              department_id)
      VALUES ($1, $2, $3, $4, 'agent', $5, parlivox_now(), $6, NULLIF($7, '')))sql");
  // The inviter becomes the agent's manager, and an empty department is stored as null.
  return tx.one<User>(sql, id, invitation.org_id, "agent-" + id.substr(0, kUsernameIDLength), invitation.display_name,
      hash(agent_token), invitation.created_by, invitation.department_id);
}

// The order follows the data: the agent's ID goes into the device, the conversation and the
// invitation, and the conversation's ID into the invitation as well. A failure at any step returns
// before enrollAgent commits, so the invitation stays unused.
Result<Enrolled> firstEnrollment(Transaction& tx, const Invitation& invitation, const EnrollmentInput& input) {
  TRY(checkRedeemable(tx, kAgentInvitations, invitation));
  const User agent = TRY(insertAgent(tx, invitation, input.agentToken()));
  // The enrolling instance holds the lease from the start.
  tx.defer("INSERT INTO devices (user_id, device_id, machine_name, instance_id) VALUES ($1, $2, $3, $4)", agent.id,
      input.device_id, input.machine_name, input.instance_id);
  const Conversation conversation =
      TRY(insertDirectConversation(tx, agent.org_id, agent.display_name, invitation.created_by, agent.id));
  // Setting used_at turns every later request with this token into a replay, and the two hashes
  // stored beside it are what replayEnrollment compares.
  tx.defer(R"sql(
      UPDATE agent_invitations
      SET used_at = parlivox_now(), enrollment_hash = $2, request_hash = $3, user_id = $4, conversation_id = $5
      WHERE id = $1)sql",
      invitation.id, hash(input.enrollment_id), input.requestHash(), agent.id, conversation.id);
  announceMember(tx, agent);
  announceConversation(tx, agent.org_id, conversation);
  return Enrolled{agent, conversation.id};
}

// Handles first requests and repeats alike. The row lock from lockInvitation makes two requests
// with one token take turns, so they cannot both create an agent.
Result<Response> enrollAgent(App& app, Request& request) {
  const auto input = TRY(decode<EnrollmentInput>(request));
  if (!wellFormed(input)) {
    return fail(400, "invalid_enrollment", "邀请码、接入编号和机器信息不完整；接入编号需为至少 256 位随机秘密");
  }
  // The limit is kept per invitation, under the hash of the token rather than the token itself,
  // and is applied before a transaction is opened.
  if (!allowLogin(app, request, "enroll:" + hash(input.invite_token))) return rateLimited();

  auto tx = TRY(begin(app, request.context()));
  const Invitation invitation = TRY(lockInvitation(tx, kAgentInvitations, input.invite_token));
  const bool replay = invitation.used_at.has_value();
  Enrolled enrolled = TRY(replay ? replayEnrollment(tx, invitation, input) : firstEnrollment(tx, invitation, input));
  const Org org = TRY(readOrg(tx, invitation.org_id));
  TRY(tx.commit());

  // This has to come before the answer is built, which moves the user out of `enrolled`.
  online(app, enrolled.user);
  return writeJSON(replay ? 200 : 201, EnrollmentAnswer{
                                           .agent_token = input.agentToken(),
                                           .user = std::move(enrolled.user),
                                           .org = org,
                                           .server_url = app.config.publicBaseURL(),
                                           .device_id = input.device_id,
                                           .instance_id = input.instance_id,
                                           .conversation_id = std::move(enrolled.conversation_id),
                                       });
}

}  // namespace

void registerAgentEnrollment(Router& open) {
  open.add("POST /v1/agent-enrollments", enrollAgent, internal);
}

}  // namespace parlivox
