/*
 * Checks for administrators' work, of which adminRuntimeTransaction runs invitationAdmin before it
 * opens a transaction, so that a refused caller does not wait for the global lock, and hands the
 * transaction on uncommitted.
 */
#include "core/administration.h"

#include "core/authority.h"
#include "core/transaction.h"

namespace parlivox {

Result<> invitationAdmin(const Request& request) {
  if (!actor(request).user.isHumanAdmin()) return fail(403, "forbidden", "需要组织管理员权限");
  return {};
}

Result<Transaction> adminRuntimeTransaction(App& app, const Request& request) {
  TRY(invitationAdmin(request));
  auto tx = TRY(begin(app, request.context()));
  const bool found =
      TRY(tx.exists("SELECT FROM users WHERE id = $1 AND org_id = $2 AND kind = 'agent' AND deleted_at IS NULL",
          request.path("id"), actor(request).user.org_id));
  // A person, a deleted agent and one of another organisation all get this same answer.
  if (!found) return fail(404, "not_found", "数字员工不存在");
  return tx;
}

bool administers(const App& app, const Actor& caller, std::string_view org_id) {
  return platformAdmin(app, caller) || (caller.user.isHumanAdmin() && caller.user.org_id == org_id);
}

}  // namespace parlivox
