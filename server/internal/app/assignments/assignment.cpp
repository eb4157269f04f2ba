/*
 * Reads agent assignments with the names and the manager they refer to, works out their status,
 * and tells both organizations of a change. Rows selected by `selectAssignments` become
 * assignments in `scanAssignments`, which derives the status at reading time instead of taking it
 * from a column. `commitAssignment` is the last step of a change: it reads the assignment again,
 * emits it to each side, commits, and only then builds the response.
 */
#include "assignments/assignment.h"

#include "core/emit.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

// Carries the agent's present manager from the query to `current_manager_id`; the cast to the base
// then leaves this field behind.
struct AssignmentRow : Assignment {
  std::string manager_id;
};
BOOST_DESCRIBE_STRUCT(AssignmentRow, (Assignment), (manager_id))

std::string_view statusAt(const Assignment& assignment, const Time& now) {
  // The first match wins, so a joined assignment stays active past its expiry.
  if (assignment.revoked_at) return "revoked";
  if (assignment.joined_at) return "active";
  if (assignment.expires_at <= now) return "expired";
  // The manager has changed since the request: the status goes back to pending even with the
  // former manager's decision still stored, so this must precede the decision checks.
  if (assignment.approval_requested_at && !assignment.currentManagerAsked()) return "pending";
  if (assignment.approval_decision == "approve") return "approved";
  if (assignment.approval_decision == "reject") return "rejected";
  return assignment.approval_requested_at ? "awaiting_approval" : "pending";
}

Result<Assignment> oneAssignment(const Querier& db, std::string_view rest, std::string_view id) {
  auto found = TRY(findAssignments(db, rest, id));
  if (found.empty()) return errNoRows();
  return std::move(found.front());
}

Result<> notifySide(Transaction& tx, const Assignment& assignment, std::string_view org_id,
    const Recipients& besides_administrators) {
  // AND binds before OR: the ids in $2 need not be administrators, but must belong to the
  // organization and not be deleted.
  const Recipients recipients = TRY(tx.all<std::string>(R"sql(
      SELECT id FROM users
      WHERE org_id = $1 AND deleted_at IS NULL AND (kind = 'human' AND role = 'admin' OR id = ANY ($2))
      ORDER BY id)sql",
      org_id, besides_administrators));
  emit(tx, org_id, kNoConversation, "agent.assignment", assignment, recipients);
  return {};
}

}  // namespace

// `rest` goes into the SQL as it is, so it must be fixed text with its values as parameters. It
// may use the aliases, as `lockAssignment` does.
std::string detail::selectAssignments(std::string_view rest) {
  return concat(R"sql(
      SELECT a.id, a.source_agent_id, a.source_org_id, source.name AS source_org_name,
             agent.display_name AS source_display_name, agent.manager_id,
             a.target_org_id, target.slug AS target_org_slug, target.name AS target_org_name, a.target_user_id,
             a.created_at, a.expires_at, a.accepted_at, a.joined_at, a.revoked_at,
             a.approval_requested_at, a.approval_manager_id, a.approval_decision, a.approval_decided_at
      FROM agent_assignments a
      JOIN users agent ON agent.id = a.source_agent_id
      JOIN orgs source ON source.id = a.source_org_id
      JOIN orgs target ON target.id = a.target_org_id )sql",
      rest);
}

Result<std::vector<Assignment>> detail::scanAssignments(const pg::Rows& rows) {
  auto stored = TRY(rows.all<AssignmentRow>());
  // Taken once, so that all rows are judged at the same instant.
  const Time now = Time::now();
  std::vector<Assignment> assignments;
  assignments.reserve(stored.size());
  for (AssignmentRow& row : stored) {
    row.current_manager_id = row.manager_id;
    row.status = statusAt(row, now);
    assignments.push_back(static_cast<Assignment&&>(row));
  }
  return assignments;
}

Result<Assignment> readAssignment(const Querier& db, std::string_view id) {
  return oneAssignment(db, "WHERE a.id = $1", id);
}

Result<Assignment> lockAssignment(Transaction& tx, std::string_view id) {
  return oneAssignment(tx, "WHERE a.id = $1 FOR UPDATE OF a, agent", id);
}

Result<Assignment> emitAssignment(Transaction& tx, std::string_view id) {
  Assignment assignment = TRY(readAssignment(tx, id));
  TRY(notifySide(tx, assignment, assignment.source_org_id,
      {assignment.source_agent_id, assignment.current_manager_id}));
  TRY(notifySide(tx, assignment, assignment.target_org_id, {}));
  return assignment;
}

Response writeAssignment(int status, const Assignment& assignment) {
  return writeJSON(status, json::object("assignment", assignment));
}

Result<Response> commitAssignment(Transaction& tx, int status, std::string_view id) {
  const Assignment assignment = TRY(emitAssignment(tx, id));
  TRY(tx.commit());
  return writeAssignment(status, assignment);
}

Failure assignmentRetired() {
  return fail(410, "assignment_retired", "外派已撤销或过期");
}

}  // namespace parlivox
