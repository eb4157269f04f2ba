/*
 * Sets or clears the manager of one of the organisation's agents. The handler reads the agent
 * inside a transaction, has checkManager judge the candidate and the resulting chain, then
 * updates, announces and commits. An early return leaves before the commit, so a refused change
 * writes nothing.
 */
#include "core/administration.h"
#include "core/transaction.h"
#include "organizations/members.h"
#include "organizations/routes.h"

namespace parlivox {
namespace {

struct ManagerInput {
  std::string manager_id;  // empty for none
};
BOOST_DESCRIBE_STRUCT(ManagerInput, (), (manager_id))

Result<bool> qualifies(const App& app, const Querier& db, std::string_view org_id, std::string_view candidate_id) {
  auto candidate = readMember(db, org_id, candidate_id);
  // An unknown candidate is a plain no; other errors pass on through the TRY below.
  if (!candidate && candidate.error().noRows()) return false;
  return mayManageAgents(app, db, TRY(std::move(candidate)));
}

// UNION takes each member once, so the walk ends even where the chain loops already.
Result<bool> chainReaches(const Querier& db, std::string_view from_id, std::string_view wanted_id) {
  // The walk starts with from_id itself, so an agent cannot be its own manager. If A is managed by
  // B, making A the manager of B walks A, then B, finds the wanted id and is refused.
  return db.exists(R"sql(
      WITH RECURSIVE chain (id) AS (
        SELECT $1::text
        UNION
        SELECT u.manager_id FROM users u JOIN chain USING (id)
      )
      SELECT FROM chain WHERE id = $2)sql",
      from_id, wanted_id);
}

Result<> checkManager(const App& app, const Querier& db, const User& agent, std::string_view manager_id) {
  if (!TRY_VIA(internal, qualifies(app, db, agent.org_id, manager_id))) {
    return fail(403, "invalid_manager", "领导必须是原组织真人或持有效任务管理授权的数字员工");
  }
  if (TRY(chainReaches(db, manager_id, agent.id))) return fail(409, "manager_cycle", "直属领导关系不能形成循环");
  return {};
}

Result<Response> setAgentManager(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const auto input = TRY(decode<ManagerInput>(request));

  auto tx = TRY(begin(app, request.context()));
  const User agent = TRY(readMember(tx, actor(request).user.org_id, request.path("id")));
  // A person's id gets the same answer as an id that does not exist.
  if (!agent.isAgent()) return errNoRows();
  if (agent.isAssignedSeat()) return fail(403, "source_controlled", "外派员工的领导由原组织管理");
  // Clearing the manager needs no check; the update turns the empty string into NULL.
  if (!input.manager_id.empty()) TRY(checkManager(app, tx, agent, input.manager_id));

  const User changed = TRY(tx.one<User>(returningUser("UPDATE users u SET manager_id = NULLIF($2, '') WHERE u.id = $1"),
      agent.id, input.manager_id));
  announceMember(tx, changed);
  TRY(tx.commit());
  return writeJSON(200, json::object("user", changed));
}

}  // namespace

void registerManagers(Router& router) {
  router.add("PATCH /v1/members/{id}/manager", setAgentManager, featureFail);
}

}  // namespace parlivox
