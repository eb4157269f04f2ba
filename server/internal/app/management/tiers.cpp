/*
 * Lets a platform administrator set an agent's tier, and withdraws the platform and host grants
 * that were issued under the old one. The handler checks the input, then the caller's right, and
 * then, inside the transaction, the agent itself. The new tier, the revocations and the notice to
 * both parties go through that one transaction, and `online` is called only after it has
 * committed.
 */
#include "management/tiers.h"

#include "core/authority.h"
#include "core/management_notices.h"
#include "core/transaction.h"
#include "management/rules.h"

namespace parlivox {
namespace {

struct TierInput {
  std::string tier;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(TierInput, (), (tier, reason))

// Raising revokes just as lowering does: a grant must be issued in knowledge of the tier that it works under.
Result<User> changeTier(Transaction& tx, const User& appointer, std::string_view agent_id, const TierInput& input) {
  // The audit trigger of the update reads this.
  tx.defer("SELECT set_config('parlivox.tier_reason', $1, true)", input.reason);
  auto agent = TRY(tx.one<User>(returningUser("UPDATE users u SET tier = $2 WHERE u.id = $1"), agent_id, input.tier));
  // Only open grants are touched, so one that was revoked earlier keeps its original time. Grants
  // of other scopes stay as they are.
  tx.defer(R"sql(
      UPDATE management_grants SET revoked_at = parlivox_now()
      WHERE subject_id = $1 AND scope IN ('platform', 'host') AND revoked_at IS NULL)sql",
      agent.id);
  TRY(notifyManagementActors(tx, {agent.id, appointer.id}, "management.authorization.updated",
      json::object("subject_id", agent.id, "tier", input.tier, "revoked", true)));
  announceMember(tx, agent);
  return agent;
}

Result<Response> setEmployeeTier(App& app, Request& request) {
  const Actor& caller = actor(request);
  const auto input = TRY(decode<TierInput>(request));
  if (!oneOf(input.tier, {"business", "operations", "management"}) || !validManagementReason(input.reason)) {
    return fail(400, "invalid_tier", "层级只能是 business、operations 或 management，并需填写理由");
  }
  if (!platformAdmin(app, caller)) {
    return fail(403, "platform_admin_required", "任命管理层或运维层只能由平台管理员操作");
  }

  auto tx = TRY(begin(app, request.context()));
  User agent = TRY(liveUser(app, tx, request.path("id")));
  if (!agent.isHomeAgent()) {
    return fail(400, "original_agent_required", "只能任命有效的原属数字员工");
  }
  // Asking for the tier that the agent already has still answers 200, but nothing is committed: no
  // grant is revoked, no notice goes out and the reason is not kept.
  if (agent.tier != input.tier) {
    agent = TRY(changeTier(tx, caller.user, agent.id, input));
    TRY(tx.commit());
    online(app, agent);
  }
  return writeJSON(200, json::object("user", agent));
}

}  // namespace

void registerEmployeeTiers(Router& authenticated) {
  authenticated.add("PUT /v1/management/employees/{id}/tier", setEmployeeTier, featureFail);
}

}  // namespace parlivox
