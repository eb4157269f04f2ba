/*
 * Moves a person between the administrator and member roles. The handler checks the caller and the
 * input, reads the member, and on a real change updates, announces and commits in one transaction.
 * Taking the administrator role away first requires that another one remains, and also revokes
 * what that person issued.
 */
#include "core/administration.h"
#include "core/transaction.h"
#include "organizations/members.h"
#include "organizations/routes.h"

namespace parlivox {
namespace {

struct RoleInput {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(RoleInput, (), (role))

Result<> requireAnotherAdministrator(const Querier& db, const User& admin) {
  // Leaves out the person being changed, so the sole administrator finds nobody and gets the 409.
  const bool found = TRY(db.exists(R"sql(
      SELECT FROM users
      WHERE org_id = $1 AND id <> $2 AND kind = 'human' AND role = 'admin' AND deleted_at IS NULL)sql",
      admin.org_id, admin.id));
  if (!found) return fail(409, "last_administrator", "组织至少需要保留一位管理员，请先指定其他管理员");
  return {};
}

// What an administrator handed out ends with the role, and does not come back with it.
void revokeIssuedBy(Transaction& tx, const User& admin) {
  // Invitations already used or revoked are left as they are, which keeps earlier revocation
  // times.
  for (const std::string_view invitations : {"human_invitations", "agent_invitations"}) {
    tx.defer(concat("UPDATE ", invitations, R"sql( SET revoked_at = parlivox_now()
        WHERE org_id = $1 AND created_by = $2 AND used_at IS NULL AND revoked_at IS NULL)sql"),
        admin.org_id, admin.id);
  }
  tx.defer("UPDATE management_grants SET revoked_at = parlivox_now() WHERE granted_by = $1 AND revoked_at IS NULL",
      admin.id);
}

Result<Response> setMemberRole(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const auto input = TRY(decode<RoleInput>(request));
  if (!oneOf(input.role, {"admin", "member"})) return fail(400, "invalid_role", "角色只能是管理员或普通成员");

  auto tx = TRY(begin(app, request.context()));
  User user = TRY(readMember(tx, actor(request).user.org_id, request.path("id")));
  if (!user.isHuman()) return fail(400, "human_admin_only", "数字员工不能被设置为组织管理员");

  // Asking for the role already held writes and announces nothing, yet still answers 200 with the
  // user.
  if (user.role != input.role) {
    // The roles differ and only two are accepted, so an administrator here is about to become a
    // plain member.
    if (user.isHumanAdmin()) {
      TRY(requireAnotherAdministrator(tx, user));
      revokeIssuedBy(tx, user);
    }
    user = TRY(tx.one<User>(returningUser("UPDATE users u SET role = $2 WHERE u.id = $1"), user.id, input.role));
    announceMember(tx, user);
    TRY(tx.commit());
  }
  online(app, user);
  return writeJSON(200, json::object("user", user));
}

}  // namespace

void registerRoles(Router& router) {
  router.add("PATCH /v1/members/{id}/role", setMemberRole, featureFail);
}

}  // namespace parlivox
