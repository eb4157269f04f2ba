#include "assignments/assignment.h"
#include "assignments/routes.h"
#include "conversations/conversation.h"
#include "core/authentication.h"
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "organizations/members.h"

namespace parlivox {
namespace {

constexpr size_t kIDCharactersInUsername = 16;

struct JoinInput {
  std::string enrollment_id;  // a secret that the client keeps, and repeats on every retry
  std::string device_id;
  std::string machine_name;
  std::string instance_id;
};
BOOST_DESCRIBE_STRUCT(JoinInput, (), (enrollment_id, device_id, machine_name, instance_id))

// The digests that the first join stores and every repeat must match.
struct Claim {
  std::string enrollment_hash;
  std::string request_hash;
  std::string token_hash;
};

struct Seat {
  User user;
  std::string conversation_id;  // empty once that conversation has been deleted
};

Result<JoinInput> readJoinInput(const Request& request) {
  auto input = TRY(decode<JoinInput>(request));
  if (!validEnrollmentID(input.enrollment_id) || !clean(input.device_id, kMaxDeviceIDBytes) ||
      !clean(input.machine_name, kMaxMachineNameBytes) || !clean(input.instance_id, kMaxInstanceIDBytes)) {
    return fail(400, "invalid_enrollment", "请提供持久化领取秘密和独立设备/实例信息");
  }
  return input;
}

Result<> requireApproval(const App& app, const Querier& db, const Assignment& assignment) {
  const std::string& manager_id = assignment.current_manager_id;
  if (assignment.approval_decision != "approve" || manager_id.empty() || manager_id != assignment.approval_manager_id) {
    return fail(409, "approval_required", "等待当前直属领导确认");
  }
  const User manager = TRY(readMember(db, assignment.source_org_id, manager_id));
  if (!TRY_VIA(internal, mayManageAgents(app, db, manager))) return fail(403, "approval_expired", "领导管理授权已失效");
  return {};
}

// The administrator with whom the seat has its first conversation: by preference the one who accepted it.
Result<std::string> chatPartner(const Querier& db, const Assignment& assignment) {
  const auto admin_id = TRY_VIA(internal, db.optional<std::string>(R"sql(
      SELECT u.id
      FROM agent_assignments a JOIN users u ON u.org_id = a.target_org_id
      WHERE a.id = $1 AND u.kind = 'human' AND u.role = 'admin' AND u.deleted_at IS NULL
      ORDER BY u.id IS DISTINCT FROM a.accepted_by, u.id
      LIMIT 1)sql",
                                              assignment.id));
  if (!admin_id) return fail(409, "destination_unavailable", "目标组织没有可用管理员");
  return *admin_id;
}

// The seat starts with its instance lease taken, by the instance that joined.
Result<User> insertAssignedSeat(Transaction& tx, const Assignment& assignment, const JoinInput& input,
    const Claim& claim) {
  const std::string id = newID();
  const std::string insert = returningUser(R"sql(
      INSERT INTO users AS u
        (id, org_id, username, display_name, agent_token_hash, home_org_id, source_agent_id, kind, last_seen)
      VALUES ($1, $2, $3, $4, $5, $6, $7, 'agent', parlivox_now()))sql");
  User user =
      TRY(tx.one<User>(insert, id, assignment.target_org_id, "assigned-" + id.substr(0, kIDCharactersInUsername),
          assignment.source_display_name, claim.token_hash, assignment.source_org_id, assignment.source_agent_id));
  tx.defer("INSERT INTO devices (user_id, device_id, machine_name, instance_id) VALUES ($1, $2, $3, $4)", id,
      input.device_id, input.machine_name, input.instance_id);
  return user;
}

Result<Seat> takeSeat(const App& app, Transaction& tx, const Assignment& assignment, const JoinInput& input,
    const Claim& claim) {
  if (assignment.status == "expired") return fail(410, "assignment_expired", "外派领取已过期");
  TRY(requireApproval(app, tx, assignment));
  const std::string partner_id = TRY(chatPartner(tx, assignment));

  const User user = TRY(insertAssignedSeat(tx, assignment, input, claim));
  const Conversation conversation =
      TRY(insertDirectConversation(tx, user.org_id, user.display_name, partner_id, user.id));
  tx.defer(R"sql(
      UPDATE agent_assignments
      SET joined_at = parlivox_now(), target_user_id = $2, conversation_id = $3, enrollment_hash = $4,
          request_hash = $5
      WHERE id = $1)sql",
      assignment.id, user.id, conversation.id, claim.enrollment_hash, claim.request_hash);
  announceMember(tx, user);
  announceConversation(tx, user.org_id, conversation);
  TRY(emitAssignment(tx, assignment.id));
  return Seat{user, conversation.id};
}

// A repeat depends on neither the deadline nor the manager.
Result<Seat> recoverSeat(const Querier& db, const Assignment& assignment, const Claim& claim) {
  const auto conversation_id = TRY_VIA(internal, db.optional<std::string>(R"sql(
      SELECT conversation_id FROM agent_assignments WHERE id = $1 AND enrollment_hash = $2 AND request_hash = $3)sql",
                                                     assignment.id, claim.enrollment_hash, claim.request_hash));
  if (!conversation_id) return fail(409, "assignment_claimed", "外派单已由其他接入领取");
  const User user =
      TRY(db.one<User>(selectUsers("WHERE u.id = $1 AND u.agent_token_hash = $2 AND u.deleted_at IS NULL"),
          assignment.target_user_id, claim.token_hash));
  return Seat{user, *conversation_id};
}

// The seat's token is derived from the caller's own, so a client that lost the answer can have it again.
Result<Response> joinAssignment(App& app, Request& request) {
  const User& agent = actor(request).user;
  if (!agent.isHomeAgent()) return fail(403, "source_agent_only", "只能由原属员工使用原身份领取外派");
  const JoinInput input = TRY(readJoinInput(request));
  const std::string& id = request.path("id");
  const std::string token = enrolledCredential(bearer(request), concat(id, '\0', input.enrollment_id));
  const Claim claim{
      .enrollment_hash = hash(input.enrollment_id),
      .request_hash = hash(json::array(input.device_id, input.machine_name, input.instance_id).text),
      .token_hash = hash(token),
  };

  auto tx = TRY(begin(app, request.context()));
  const Assignment assignment = TRY(lockAssignment(tx, id));
  if (assignment.source_agent_id != agent.id) return fail(403, "source_agent_only", "外派单不属于当前原属员工");
  if (assignment.revoked_at) return fail(410, "assignment_retired", "外派已撤销");
  const bool repeated = assignment.joined_at.has_value();
  Seat seat = TRY(repeated ? recoverSeat(tx, assignment, claim) : takeSeat(app, tx, assignment, input, claim));
  const Org org = TRY(readOrg(tx, assignment.target_org_id));
  TRY(tx.commit());

  online(app, seat.user);
  return writeJSON(repeated ? 200 : 201,
      json::object("agent_token", token, "user", seat.user, "org", org, "server_url", app.config.publicBaseURL(),
          "device_id", input.device_id, "instance_id", input.instance_id, "conversation_id", seat.conversation_id));
}

}  // namespace

void registerAssignmentJoining(Router& router) {
  router.add("POST /v1/agent-assignments/{id}/join", joinAssignment, featureFail);
}

}  // namespace parlivox
