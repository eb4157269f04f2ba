#include "assignments/assignment.h"
#include "assignments/routes.h"
#include "core/administration.h"
#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "organizations/accounts.h"
#include "organizations/members.h"

namespace parlivox {
namespace {

constexpr size_t kMaxIdentifierBytes = 150;
constexpr size_t kMaxSlugBytes = 100;
constexpr size_t kMaxReasonBytes = 1000;
constexpr int64_t kDefaultLifetimeHours = 24;
constexpr int64_t kMaxLifetimeHours = 168;

struct AssignmentInput {
  std::string source_agent_id;
  std::string target_org_slug;
  std::string request_id;
  int64_t expires_in_hours = 0;
  // The console's confirmation, ignored elsewhere.
  std::string source_org_id;
  std::string reason;
  bool cross_organization = false;
};
BOOST_DESCRIBE_STRUCT(AssignmentInput, (),
    (source_agent_id, target_org_slug, request_id, expires_in_hours, source_org_id, reason, cross_organization))

// What the creator asks for, once the agent and the target have been found.
struct Terms {
  User agent;
  std::string target_org_id;
  std::string request_id;
  int64_t lifetime_hours = 0;
  std::optional<std::string> management_reason;  // from the console only
};

Failure notYoursToAssign() {
  return fail(403, "source_controlled", "只能调动自己领导的原属员工或本组织原属员工");
}

Result<AssignmentInput> readAssignmentInput(const Request& request) {
  if (!actor(request).user.isHuman()) return fail(403, "forbidden", "外派须由原组织领导或管理员批准");
  auto input = TRY(decode<AssignmentInput>(request));
  input.target_org_slug = std::string(trim(input.target_org_slug));
  if (input.expires_in_hours == 0) input.expires_in_hours = kDefaultLifetimeHours;
  if (!clean(input.source_agent_id, kMaxIdentifierBytes) || !clean(input.target_org_slug, kMaxSlugBytes) ||
      !clean(input.request_id, kMaxIdentifierBytes) || input.expires_in_hours < 1 ||
      input.expires_in_hours > kMaxLifetimeHours) {
    return fail(400, "invalid_assignment", "选择员工、目标组织及1至168小时领取有效期");
  }
  return input;
}

Result<Terms> termsFor(const Querier& db, const User& agent, const AssignmentInput& input) {
  const auto target_id = TRY(db.one<std::string>("SELECT id FROM orgs WHERE slug = $1", input.target_org_slug));
  if (target_id == agent.org_id) return fail(400, "same_organization", "外派目标不能是原组织");
  return Terms{
      .agent = agent,
      .target_org_id = target_id,
      .request_id = input.request_id,
      .lifetime_hours = input.expires_in_hours,
  };
}

// The assignment that this very request has made before, if any.
Result<std::optional<std::string>> findRepeated(const Querier& db, const User& creator, const Terms& terms) {
  const auto earlier = TRY(db.optional<std::tuple<std::string, bool>>(R"sql(
      SELECT id, source_agent_id = $3 AND target_org_id = $4 AND lifetime_hours = $5
                 AND management_reason = COALESCE($6, management_reason)
      FROM agent_assignments
      WHERE created_by = $1 AND request_id = $2)sql",
      creator.id, terms.request_id, terms.agent.id, terms.target_org_id, terms.lifetime_hours,
      terms.management_reason));
  if (!earlier) return std::nullopt;
  const auto& [id, same_terms] = *earlier;
  if (!same_terms) return fail(409, "request_conflict", "请求编号已用于其他外派");
  return id;
}

Result<> requireNoLiveAssignment(const Querier& db, const Terms& terms) {
  const bool found = TRY(db.exists(R"sql(
      SELECT FROM agent_assignments
      WHERE source_agent_id = $1 AND target_org_id = $2
        AND revoked_at IS NULL AND (joined_at IS NOT NULL OR expires_at > parlivox_now()))sql",
      terms.agent.id, terms.target_org_id));
  if (found) return fail(409, "assignment_exists", "该员工已向此组织外派或正在等待接收");
  return {};
}

// A creator who administers the target as well accepts at once.
Result<std::optional<std::string>> acceptorAtCreation(const Querier& db, const Actor& creator, const Terms& terms) {
  const auto member = TRY(findAccountMember(db, creator.accountOrUserID(), terms.target_org_id));
  if (!member || !member->isHumanAdmin()) return std::nullopt;
  return member->id;
}

// Idempotent per creator and request id.
Result<Response> assign(Transaction& tx, const Actor& creator, const Terms& terms) {
  if (const auto id = TRY(findRepeated(tx, creator.user, terms))) {
    return writeAssignment(200, TRY(readAssignment(tx, *id)));
  }
  TRY_VIA(internal, requireNoLiveAssignment(tx, terms));
  const auto acceptor_id = TRY_VIA(internal, acceptorAtCreation(tx, creator, terms));

  const std::string id = newID();
  tx.defer(R"sql(
      INSERT INTO agent_assignments (id, source_agent_id, source_org_id, target_org_id, created_by, request_id,
                                     lifetime_hours, expires_at, accepted_by, accepted_at)
      VALUES ($1, $2, $3, $4, $5, $6, $7, parlivox_now() + make_interval(hours => $7), $8,
              CASE WHEN $8::text IS NOT NULL THEN parlivox_now() END))sql",
      id, terms.agent.id, terms.agent.org_id, terms.target_org_id, creator.user.id, terms.request_id,
      terms.lifetime_hours, acceptor_id);
  if (terms.management_reason) {
    // A statement of its own, which gives the reason its own row in the audit trail.
    tx.defer("UPDATE agent_assignments SET management_reason = $2 WHERE id = $1", id, terms.management_reason);
  }
  return commitAssignment(tx, 201, id);
}

Result<Response> createAssignment(App& app, Request& request) {
  const Actor& caller = actor(request);
  const AssignmentInput input = TRY(readAssignmentInput(request));

  auto tx = TRY(begin(app, request.context()));
  const User agent = TRY(readMember(tx, caller.user.org_id, input.source_agent_id));
  if (!leads(caller.user, agent)) return notYoursToAssign();
  return assign(tx, caller, TRY(termsFor(tx, agent, input)));
}

Result<Response> createManagedAssignment(App& app, Request& request) {
  const Actor& caller = actor(request);
  const AssignmentInput input = TRY(readAssignmentInput(request));

  auto tx = TRY(begin(app, request.context()));
  if (!platformAdmin(app, caller)) return fail(403, "platform_admin_required", "跨组织调配需要平台管理员");
  if (!input.cross_organization || !clean(input.reason, kMaxReasonBytes) ||
      !clean(input.source_org_id, kMaxIdentifierBytes)) {
    return fail(400, "confirmation_required", "请选择来源组织并明确确认调配理由");
  }
  const User agent = TRY(readMember(tx, input.source_org_id, input.source_agent_id));
  if (!agent.isHomeAgent()) return notYoursToAssign();
  Terms terms = TRY(termsFor(tx, agent, input));
  terms.management_reason = input.reason;
  return assign(tx, caller, terms);
}

Result<Response> acceptAssignment(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const User& admin = actor(request).user;
  TRY(decode<NoMembers>(request));

  auto tx = TRY(begin(app, request.context()));
  const Assignment assignment = TRY(readAssignment(tx, request.path("id")));
  if (assignment.target_org_id != admin.org_id) return fail(403, "forbidden", "仅目标组织管理员可以接收");
  if (assignment.retired()) return assignmentRetired();
  const bool agent_in_service =
      TRY_VIA(internal, tx.exists("SELECT FROM users WHERE id = $1 AND deleted_at IS NULL AND source_agent_id IS NULL",
                            assignment.source_agent_id));
  if (!agent_in_service) return fail(410, "assignment_retired", "原属员工已停用");
  if (assignment.accepted_at && assignment.joined_at) return writeAssignment(200, assignment);

  tx.defer(R"sql(
      UPDATE agent_assignments SET accepted_at = COALESCE(accepted_at, parlivox_now()), accepted_by = $2
      WHERE id = $1)sql",
      assignment.id, admin.id);
  return commitAssignment(tx, 200, assignment.id);
}

}  // namespace

void registerAssignmentCreation(Router& router) {
  router.add("POST /v1/agent-assignments", createAssignment, featureFail);
  router.add("POST /v1/management/assignments", createManagedAssignment, featureFail);
  router.add("POST /v1/agent-assignments/{id}/accept", acceptAssignment, featureFail);
}

}  // namespace parlivox
