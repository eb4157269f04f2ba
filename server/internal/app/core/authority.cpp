/*
 * Finds the right by which a caller may perform a management action, and returns it as a label; an
 * empty label means that there is none. The standing rights of administrators and host nodes are
 * tried first, then the stored grants. requireManagement turns an empty label into a 403 and
 * records any other through setAuthorizationLabel. managementDirectAuthorization asks on behalf of
 * members named by id, so it first builds an Actor for each from the database.
 */
#include "core/authority.h"

#include "core/transaction.h"

namespace parlivox {
namespace {

// The login account of the member called `u`.
constexpr std::string_view kAccountOfUser =
    "COALESCE((SELECT a.account_user_id FROM human_organization_access a WHERE a.user_id = u.id), u.id)";

// A grant counts only for as long as its issuer could still issue it.
Result<std::string> oldestGrant(const App& app, const Querier& db, std::string_view capability, std::string_view org_id,
    const Actor& caller, std::string_view host_id) {
  // The ceiling of the caller's tier binds grants of platform and host scope only; the query
  // accepts one of organization scope whatever this value is.
  const bool within_ceiling = contains(tierCeiling(caller.user.tier), capability);
  // The issuer must keep the alias u, which kAccountOfUser refers to. An organization grant needs
  // an issuer who is still an administrator of that organisation, and counts only when no host is
  // named. The other scopes need an issuer whose account is still among the configured platform
  // administrators. The oldest match wins, with the id breaking ties.
  const auto grant = TRY(db.optional<std::string>(concat(R"sql(
      SELECT g.id
      FROM management_grants g
      JOIN users subject ON subject.id = g.subject_id AND subject.deleted_at IS NULL
      JOIN users u ON u.id = g.granted_by AND u.deleted_at IS NULL AND u.kind = 'human' AND u.role = 'admin'
      WHERE g.subject_id = $1 AND g.revoked_at IS NULL AND g.expires_at > parlivox_now()
        AND $2 = ANY (g.capabilities)
        AND CASE g.scope
          WHEN 'organization' THEN g.org_id = $3 AND $4 = '' AND u.org_id = g.org_id
          WHEN 'platform' THEN true
          WHEN 'host' THEN $4 <> '' AND g.host_id = $4
            AND EXISTS (SELECT FROM management_hosts h WHERE h.id = g.host_id AND h.revoked_at IS NULL)
        END
        AND (g.scope = 'organization' OR ($5 AND )sql",
                                                      kAccountOfUser, R"sql( = ANY ($6)))
      ORDER BY g.created_at, g.id
      LIMIT 1)sql"),
      caller.user.id, capability, org_id, host_id, within_ceiling, app.config.platform_admin_account_ids));
  return grant.value_or("");
}

Result<std::optional<std::string>> approvedContact(const Querier& db, std::string_view owner_id,
    std::string_view agent_id, std::string_view agent_org_id) {
  // The approval lapses with its approver: once that person is deleted, is no longer an
  // administrator or has moved to another organisation, the contact stops counting even while its
  // state is active.
  return db.optional<std::string>(R"sql(
      SELECT c.id
      FROM credential_contacts c JOIN users approver ON approver.id = c.approved_by
      WHERE c.owner_id = $1 AND c.agent_id = $2 AND c.agent_org_id = $3
        AND c.state = 'active' AND c.expires_at > parlivox_now()
        AND approver.org_id = $3 AND approver.kind = 'human' AND approver.role = 'admin'
        AND approver.deleted_at IS NULL)sql",
      owner_id, agent_id, agent_org_id);
}

struct MemberWithAccount : User {
  std::string account_id;
};
BOOST_DESCRIBE_STRUCT(MemberWithAccount, (User), (account_id))

}  // namespace

std::span<const std::string_view> tierCeiling(std::string_view tier) {
  // Static, because the returned span points into it.
  static constexpr std::array kOperations{kEmployeesRead, kTasksAssign, kAuditRead};
  if (tier == "management") return kGrantableCapabilities;
  if (tier == "operations") return kOperations;
  // A tier of any other name, the empty one included, has nothing under its ceiling, which leaves
  // its holder only grants of organization scope.
  return {};
}

bool platformAdmin(const App& app, const Actor& caller) {
  // Being listed in the configuration is not enough: the account must also be acting through a
  // seat that is a human administrator.
  return caller.user.isHumanAdmin() && contains(app.config.platform_admin_account_ids, caller.accountOrUserID());
}

Result<bool> hostNode(const Querier& db, std::string_view host_id, const Actor& caller) {
  return db.exists("SELECT FROM management_hosts WHERE id = $1 AND node_id = $2 AND revoked_at IS NULL", host_id,
      caller.user.id);
}

Result<std::string> managementAuthorization(const App& app, const Querier& db, std::string_view capability,
    std::string_view org_id, const Actor& caller, std::string_view host_id) {
  // Comes before every other rule, so that neither a host node nor a grant can let an agent
  // destroy employees.
  if (capability == kEmployeesDestroy && !caller.user.isHuman()) return "";
  if (platformAdmin(app, caller)) return "platform_admin:" + caller.accountOrUserID();
  // Once a host is named, administering the organisation no longer counts: the caller must be that
  // host's node or hold a grant.
  if (host_id.empty()) {
    if (org_id == caller.user.org_id && caller.user.isHumanAdmin()) return "organization_admin:" + caller.user.id;
  } else if (TRY(hostNode(db, host_id, caller))) {
    return concat("host_node:", host_id);
  }
  return oldestGrant(app, db, capability, org_id, caller, host_id);
}

Result<> requireManagement(const App& app, const Querier& db, std::string_view capability, std::string_view org_id,
    const Actor& caller, std::string_view host_id) {
  // A lookup that fails is passed on as its own error and is not reported as a missing right.
  const std::string label = TRY(managementAuthorization(app, db, capability, org_id, caller, host_id));
  if (label.empty()) return fail(403, "management_forbidden", "当前授权不允许此管理操作");
  return setAuthorizationLabel(db, label);
}

// The result refers into the request or its actor, so it must not outlive the request.
const std::string& managementOrg(const Request& request) {
  const std::string& named = request.path("org_id");
  return named.empty() ? actor(request).user.org_id : named;
}

Result<std::optional<Actor>> absentActor(const Querier& db, std::string_view user_id) {
  const auto found = TRY(db.optional<MemberWithAccount>(
      concat("SELECT u.id, u.org_id, u.kind, u.role, CASE WHEN u.kind = 'agent' THEN u.tier END AS tier, ",
          kAccountOfUser, " AS account_id FROM users u WHERE u.id = $1 AND u.deleted_at IS NULL"),
      user_id));
  if (!found) return std::nullopt;
  // Only the user and the account are filled in. Without a token hash, session or device, this
  // Actor does not suit checks such as actorActive.
  return Actor{.user = static_cast<const User&>(*found), .account_id = found->account_id};
}

Result<std::string> managementDirectAuthorization(const App& app, const Querier& db, std::string_view manager_id,
    std::string_view employee_id) {
  const auto manager = TRY(absentActor(db, manager_id));
  const auto employee = TRY(absentActor(db, employee_id));
  if (!manager || !employee || !employee->user.isAgent()) return errForbidden();
  const std::string& org_id = employee->user.org_id;
  // This path is for managers from outside: within one organisation it always refuses.
  if (org_id == manager->user.org_id) return errForbidden();

  // Contacts are looked up for people only, and before the general rules, so the label is the
  // contact's id even if a grant would do as well.
  if (manager->user.isHuman()) {
    if (auto contact = TRY(approvedContact(db, manager_id, employee_id, org_id))) return *std::move(contact);
  }
  // The organisations differ here, so the rule for an organisation's own administrator cannot
  // apply, but a grant issued by the employee's organisation can.
  std::string label = TRY(managementAuthorization(app, db, kTasksAssign, org_id, *manager));
  if (label.empty()) return errForbidden();
  return label;
}

}  // namespace parlivox
