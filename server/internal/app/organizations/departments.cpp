/*
 * Keeps each organisation's departments as a tree and places members in it. Creating and updating
 * share writeDepartment, which merges the input into a whole department, checks the tree as it
 * would become, stores the row, announces it and commits. Deleting is refused while a department
 * has child departments or live members. The handlers that write first require invitationAdmin,
 * and their queries are confined to the caller's organisation.
 */
#include <algorithm>
#include <unordered_map>

#include "core/administration.h"
#include "core/emit.h"
#include "core/enrollment.h"
#include "core/transaction.h"
#include "foundation/crypto.h"
#include "organizations/routes.h"

namespace parlivox {
namespace {

// The three limits are also written out in the error messages below, which must change with them.
// Together the first two bound a check of the tree to 500 walks of 20 steps, or 10,000 lookups.
constexpr size_t kMaxDepartments = 500;
constexpr int kMaxLevels = 20;
constexpr size_t kMaxDepartmentNameBytes = 100;

struct Department {
  std::string id;
  std::string org_id;
  std::string name;
  std::string parent_id;  // empty at the top level
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(Department, (), (id, org_id, name, parent_id, created_at, updated_at))

constexpr std::string_view kDepartmentColumns = "id, org_id, name, parent_id, created_at, updated_at";

// What is absent or null stays as it is.
struct DepartmentInput {
  std::optional<std::string> name;
  // An empty string is a value of its own, and moves the department to the top level.
  std::optional<std::string> parent_id;
};
BOOST_DESCRIBE_STRUCT(DepartmentInput, (), (name, parent_id))

struct PlacementInput {
  std::optional<std::string> department_id;  // empty for none
};
BOOST_DESCRIBE_STRUCT(PlacementInput, (), (department_id))

// The parent of each department of an organisation.
using Tree = std::unordered_map<std::string, std::string>;

// A null parent is read as an empty string, which is how withinLevels recognises the top.
Result<Tree> readTree(const Querier& db, std::string_view org_id) {
  auto rows = TRY(
      db.all<std::tuple<std::string, std::string>>("SELECT id, parent_id FROM departments WHERE org_id = $1", org_id));
  Tree tree;
  for (auto& [id, parent_id] : rows) tree.emplace(std::move(id), std::move(parent_id));
  return tree;
}

// A cycle never reaches the top, so the one bound refuses it as well.
bool withinLevels(const Tree& tree, const std::string& id) {
  // Climbs from the department to the top, counting itself as level 1. In a chain of 20 the top is
  // reached at level 20 and passes; in a chain of 21 the loop ends one step short and the answer
  // is false. A parent missing from the tree also gives false.
  auto current = tree.find(id);
  for (int level = 1; level <= kMaxLevels && current != tree.end(); ++level) {
    if (current->second.empty()) return true;
    current = tree.find(current->second);
  }
  return false;
}

// Every department is walked, because moving one takes its descendants along.
Result<> checkTreeWith(const Querier& db, const Department& candidate) {
  // Tests the tree as it would be after the write, on a copy in memory, so a refusal leaves the
  // table untouched.
  Tree tree = TRY(readTree(db, candidate.org_id));
  // Only a new department counts against the limit, so an organisation with 500 can still rename
  // and move those it has.
  if (!tree.contains(candidate.id) && tree.size() >= kMaxDepartments) {
    return fail(409, "department_limit", "组织最多支持500个部门");
  }
  // The tree holds only this organisation's departments, so a parent from another organisation and
  // one that does not exist get the same answer.
  if (!candidate.parent_id.empty() && !tree.contains(candidate.parent_id)) {
    return fail(403, "invalid_parent", "上级部门必须属于当前组织");
  }
  // Replaces the old parent, or adds the new department. A department made its own parent passes
  // the check above and is caught by the walk, as a cycle.
  tree[candidate.id] = candidate.parent_id;
  if (!std::ranges::all_of(tree, [&](const auto& entry) { return withinLevels(tree, entry.first); })) {
    return fail(400, "invalid_department_tree", "部门不能循环，最多支持20层");
  }
  return {};
}

// The department that the path names, if it is of the caller's organisation; otherwise the no-rows error.
Result<Department> requestedDepartment(const Querier& db, const Request& request) {
  return db.one<Department>(concat("SELECT ", kDepartmentColumns, " FROM departments WHERE id = $1 AND org_id = $2"),
      request.path("id"), actor(request).user.org_id);
}

// Carries only the ID and whether the department is gone, not its new name or parent.
void announceDepartment(Transaction& tx, const Department& department, bool deleted) {
  emit(tx, department.org_id, kNoConversation, "department.updated",
      json::object("id", department.id, "deleted", deleted));
}

// A body in which both fields are absent or null is refused, since it would change nothing.
Result<DepartmentInput> readDepartmentInput(const Request& request) {
  auto input = TRY(decode<DepartmentInput>(request));
  if (!input.name && !input.parent_id) return fail(400, "invalid_department", "请提供部门名称或上级部门");
  return input;
}

// Applies the input to a new or a stored department, and commits it.
Result<Department> writeDepartment(Transaction& tx, Department candidate, const DepartmentInput& input) {
  if (input.name) candidate.name = trim(*input.name);
  if (input.parent_id) candidate.parent_id = *input.parent_id;
  // The merged name is checked, not the input. A new department sent without a name therefore
  // arrives here with the empty name of its blank, and a move alone checks the stored name again.
  if (!clean(candidate.name, kMaxDepartmentNameBytes) || hasControl(candidate.name)) {
    return fail(400, "invalid_department", "部门名称需要1至100字节");
  }
  TRY(checkTreeWith(tx, candidate));

  // One statement serves both cases: a new ID inserts, and a stored ID conflicts and updates name
  // and parent. The row comes back with the times that the database set.
  auto stored = tx.one<Department>(concat(R"sql(
      INSERT INTO departments (id, org_id, name, parent_id) VALUES ($1, $2, $3, NULLIF($4, ''))
      ON CONFLICT (id) DO UPDATE
      SET name = excluded.name, parent_id = excluded.parent_id, updated_at = parlivox_now()
      RETURNING )sql",
                                       kDepartmentColumns),
      candidate.id, candidate.org_id, candidate.name, candidate.parent_id);
  // A conflict on the ID is already handled by the statement, so a violation that gets here comes
  // from another unique constraint.
  if (!stored && stored.error().uniqueViolation()) {
    return fail(409, "department_exists", "同一上级部门下已存在这个名称");
  }
  const Department department = TRY(std::move(stored));
  announceDepartment(tx, department, /*deleted=*/false);
  // The transaction ends here, so callers can add no writes after this function.
  TRY(tx.commit());
  return department;
}

Result<Response> listDepartments(App& app, Request& request) {
  // The ID settles the order of names that differ only in case or are the same under different
  // parents.
  const std::string query =
      concat("SELECT ", kDepartmentColumns, " FROM departments WHERE org_id = $1 ORDER BY lower(name), id");
  return writeItems(TRY(database(app, request).all<Department>(query, actor(request).user.org_id)));
}

Result<Response> createDepartment(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const DepartmentInput input = TRY(readDepartmentInput(request));
  auto tx = TRY(begin(app, request.context()));
  // The times stay unset, because the answer is built from the stored row and not from this blank.
  const Department blank{.id = newID(), .org_id = actor(request).user.org_id};
  return writeJSON(201, json::object("department", TRY(writeDepartment(tx, blank, input))));
}

Result<Response> updateDepartment(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const DepartmentInput input = TRY(readDepartmentInput(request));
  auto tx = TRY(begin(app, request.context()));
  // Starting from the whole stored row is what keeps the fields that the input leaves out.
  const Department stored = TRY(requestedDepartment(tx, request));
  return writeJSON(200, json::object("department", TRY(writeDepartment(tx, stored, input))));
}

Result<Response> deleteDepartment(App& app, Request& request) {
  TRY(invitationAdmin(request));
  auto tx = TRY(begin(app, request.context()));
  const Department department = TRY(requestedDepartment(tx, request));
  // One child or one live member is enough, so the query stops at the first row.
  const bool occupied = TRY(tx.exists(R"sql(
      SELECT FROM departments WHERE parent_id = $1
      UNION ALL
      SELECT FROM users WHERE department_id = $1 AND deleted_at IS NULL
      LIMIT 1)sql",
      department.id));
  if (occupied) return fail(409, "department_not_empty", "请先移走部门成员及子部门");

  // Deleted members keep their rows, whose references would hold the department for ever.
  tx.defer("UPDATE users SET department_id = NULL WHERE org_id = $1 AND department_id = $2", department.org_id,
      department.id);
  tx.defer("DELETE FROM departments WHERE id = $1", department.id);
  announceDepartment(tx, department, /*deleted=*/true);
  TRY(tx.commit());
  return Response{.status = 204};
}

Result<Response> setMemberDepartment(App& app, Request& request) {
  TRY(invitationAdmin(request));
  const std::string& org_id = actor(request).user.org_id;
  const auto input = TRY(decode<PlacementInput>(request));
  // Absent and empty differ here: a missing field is refused, while an empty string takes the
  // member out of any department.
  if (!input.department_id) return fail(400, "invalid_department", "请选择部门，空字符串表示未分配");

  auto tx = TRY(begin(app, request.context()));
  TRY(validateDepartment(tx, org_id, *input.department_id));
  // A member who is deleted or of another organisation matches no row, and the request fails
  // before anything is announced.
  User user = TRY(tx.one<User>(returningUser(R"sql(
      UPDATE users u SET department_id = NULLIF($3, '')
      WHERE u.id = $1 AND u.org_id = $2 AND u.deleted_at IS NULL)sql"),
      request.path("id"), org_id, *input.department_id));
  // The announcement is made in the transaction, before the commit, whereas `online` works on the
  // user for the answer afterwards.
  announceMember(tx, user);
  TRY(tx.commit());
  online(app, user);
  return writeJSON(200, json::object("user", user));
}

}  // namespace

void registerDepartments(Router& router) {
  router.add("GET /v1/departments", listDepartments, featureFail);
  router.add("POST /v1/departments", createDepartment, featureFail);
  router.add("PATCH /v1/departments/{id}", updateDepartment, featureFail);
  router.add("DELETE /v1/departments/{id}", deleteDepartment, featureFail);
  router.add("PATCH /v1/members/{id}/department", setMemberDepartment, featureFail);
}

}  // namespace parlivox
