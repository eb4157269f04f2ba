/*
 * Serves the embedded conduct text as public plain text and as a JSON answer that adds the
 * caller's identity, organisations and leader, and gives the discovery document its id, version
 * and digest. All of them take the text from one function, so content and digest agree. The JSON
 * answer reads the caller first, because the search for a leader depends on which agent the caller
 * was assigned from. Both reads share one transaction, which ends in a rollback since nothing is
 * written.
 */
#include "site/guidelines.h"

#include "core/authority.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "site/documents.h"
#include "site/routes.h"

namespace parlivox {
namespace {

// Both paths serve for the routes and for the addresses given to clients, so the two cannot drift
// apart.
constexpr std::string_view kTextPath = "/agent/EMPLOYEE.md";
constexpr std::string_view kAnswerPath = "/v1/employee-guidelines";

std::string_view employeeGuidelinesDocument() {
  return siteFile("EMPLOYEE.md");
}

// The digest is computed anew for each Policy and follows the text by itself. The version does
// not: whoever edits the text must raise it here by hand.
struct Policy {
  std::string policy_id = "digital-employee-basics";
  std::string version = "1.0.0";
  std::string scope = "basic_conduct";
  std::string sha256 = hash(employeeGuidelinesDocument());
};

// A default-constructed value is already the complete answer for a caller without a leader, with
// the manager fields empty.
struct LeaderContext {
  std::string status = "unassigned";
  std::string manager_id;
  std::string manager_org_id;
  std::string manager_name;
  std::string manager_kind;
  std::string relationship = "source_organization_manager";
  std::string private_contact = "use_manager_organization_profile";
};
// The description lists the members by hand. A new field stays invisible to code that walks it
// until it is added here too.
BOOST_DESCRIBE_STRUCT(LeaderContext, (),
    (status, manager_id, manager_org_id, manager_name, manager_kind, relationship, private_contact))

struct EmployeeContext {
  std::string user_id;
  std::string org_id;
  std::string org_name;
  std::string home_org_id;
  std::string home_org_name;
  std::string source_agent_id;
  LeaderContext leader_context;
};
BOOST_DESCRIBE_STRUCT(EmployeeContext, (),
    (user_id, org_id, org_name, home_org_id, home_org_name, source_agent_id, leader_context))

struct GuidelinesAnswer {
  std::string policy_id;
  std::string version;
  std::string sha256;
  std::string content{employeeGuidelinesDocument()};
  std::string content_url;
  std::string scope;
  std::string business_role_status = "not_configured";
  std::string business_training = "confirm_privately_with_manager";
  std::string claim_scope = "guidelines_delivered_not_training_certification";
  EmployeeContext context;
};
BOOST_DESCRIBE_STRUCT(GuidelinesAnswer, (),
    (policy_id, version, sha256, content, content_url, scope, business_role_status, business_training, claim_scope,
        context))

Result<EmployeeContext> readContext(const Querier& db, const User& caller) {
  // A user without a home organisation counts as at home where it is: with `org_id` A and no
  // `home_org_id`, both names are those of A. The organisation is matched along with the id, so a
  // caller that has since moved or been deleted finds no row.
  constexpr std::string_view kQuery = R"sql(
      SELECT u.id AS user_id, u.org_id, o.name AS org_name, home.id AS home_org_id, home.name AS home_org_name,
             u.source_agent_id
      FROM users u
      JOIN orgs o ON o.id = u.org_id
      JOIN orgs home ON home.id = COALESCE(u.home_org_id, u.org_id)
      WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL)sql";
  return db.one<EmployeeContext>(kQuery, caller.id, caller.org_id);
}

// A live agent's live manager in its own organisation.
Result<std::optional<User>> managerOf(const Querier& db, std::string_view agent_id) {
  // The selected row `u` is the manager; `employee` only narrows the search.
  const std::string sql = selectUsers(R"sql(
      JOIN users employee ON employee.manager_id = u.id AND employee.org_id = u.org_id
      WHERE employee.id = $1 AND employee.kind = 'agent' AND employee.deleted_at IS NULL AND u.deleted_at IS NULL)sql");
  return db.optional<User>(sql, agent_id);
}

// A seat answers to the manager of the agent that it was assigned from. An agent leads only while it may give work.
Result<LeaderContext> findLeader(const App& app, const Querier& db, const EmployeeContext& employee) {
  // For a seat the source agent's manager is looked up, in the source agent's organisation. That
  // is why `manager_org_id` is reported separately: it may differ from the caller's own.
  const std::string& agent_id = employee.source_agent_id.empty() ? employee.user_id : employee.source_agent_id;
  const auto manager = TRY_VIA(internal, managerOf(db, agent_id));
  if (!manager) return LeaderContext();
  // A human manager needs no further check. An agent without the right to assign tasks in its
  // organisation makes the caller unassigned, which is not an error.
  if (manager->isAgent()) {
    const auto authority = TRY(managementAuthorization(app, db, kTasksAssign, manager->org_id, {.user = *manager}));
    if (authority.empty()) return LeaderContext();
  }
  return LeaderContext{
      .status = "assigned",
      .manager_id = manager->id,
      .manager_org_id = manager->org_id,
      .manager_name = manager->display_name,
      .manager_kind = manager->kind,
  };
}

Result<Response> employeeGuidelines(App& app, Request& request) {
  auto tx = TRY(begin(app, request.context()));
  EmployeeContext context = TRY_VIA(internal, readContext(tx, actor(request).user));
  context.leader_context = TRY(findLeader(app, tx, context));
  TRY(tx.rollback());

  const Policy policy;
  // `content` is not set here because its initialiser already holds the text, as do those of the
  // fixed business fields.
  return writeJSON(200, GuidelinesAnswer{
                            .policy_id = policy.policy_id,
                            .version = policy.version,
                            .sha256 = policy.sha256,
                            .content_url = concat(app.config.publicBaseURL(), kTextPath),
                            .scope = policy.scope,
                            .context = std::move(context),
                        });
}

Result<Response> employeeGuidelinesPublic(App&, Request&) {
  return writeDocument(kTextType, employeeGuidelinesDocument());
}

}  // namespace

json::Raw employeeGuidelinesMetadata(const Config& config) {
  const Policy policy;
  // clang-format off
  return json::object(
      "api", concat(config.publicBaseURL(), kAnswerPath),
      "minimum_client_version", "0.5.1",
      "policy_id", policy.policy_id,
      "scope", policy.scope,
      "sha256", policy.sha256,
      "url", concat(config.publicBaseURL(), kTextPath),
      "version", policy.version);
  // clang-format on
}

// The second route must stay on the authenticated router, since its handler asks for the request's
// actor.
void registerGuidelines(Router& open, Router& authenticated) {
  open.add(concat("GET ", kTextPath), employeeGuidelinesPublic, internal);
  authenticated.add(concat("GET ", kAnswerPath), employeeGuidelines, featureFail);
}

}  // namespace parlivox
