// An agent lent by its own organisation, the source, to another, the target.
//
// A leader creates the assignment, the agent asks its manager for approval, and then joins: it gains a seat in the
// target, a member of its own that lasts until the source revokes it. The target's acceptance is a courtesy and gates
// nothing. Only these facts are stored; the status is derived from them on every read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/handler.h"
#include "foundation/record.h"

namespace parlivox {

struct Assignment {
  OmitNull<Time> approval_requested_at;
  OmitEmpty<std::string> approval_manager_id;  // who was asked
  OmitEmpty<std::string> approval_decision;    // "approve" or "reject"
  OmitNull<Time> approval_decided_at;
  std::string id;
  std::string source_agent_id;
  std::string source_org_id;
  std::string source_org_name;
  std::string source_display_name;
  std::string target_org_id;
  std::string target_org_slug;
  std::string target_org_name;
  std::string status;          // pending, awaiting_approval, approved, rejected, expired, active or revoked
  std::string target_user_id;  // the seat, once joined
  Time created_at;
  Time expires_at;  // the deadline for joining
  OmitNull<Time> accepted_at;
  OmitNull<Time> joined_at;
  OmitNull<Time> revoked_at;

  std::string current_manager_id;  // of the source agent; not described, so never shown

  // Whether approval was asked of whoever manages the agent now. A request to anyone else counts for nothing.
  bool currentManagerAsked() const { return approval_requested_at && approval_manager_id == current_manager_id; }

  bool retired() const { return status == "revoked" || status == "expired"; }
};
BOOST_DESCRIBE_STRUCT(Assignment, (),
    (approval_requested_at, approval_manager_id, approval_decision, approval_decided_at, id, source_agent_id,
        source_org_id, source_org_name, source_display_name, target_org_id, target_org_slug, target_org_name, status,
        target_user_id, created_at, expires_at, accepted_at, joined_at, revoked_at))

namespace detail {

std::string selectAssignments(std::string_view rest);
Result<std::vector<Assignment>> scanAssignments(const pg::Rows& rows);

}  // namespace detail

// Assignments with their status. The table is called `a`, and the source agent `agent`:
//   findAssignments(db, "WHERE a.source_org_id = $1 ORDER BY a.id", org_id)
template <class... Values>
Result<std::vector<Assignment>> findAssignments(const Querier& db, std::string_view rest, const Values&... values) {
  return detail::scanAssignments(TRY(db.run(pg::Statement(detail::selectAssignments(rest), values...))));
}

// The assignment, or the no-rows error. Checks no access.
Result<Assignment> readAssignment(const Querier& db, std::string_view id);

// As `readAssignment`, with its row and the source agent's locked until the transaction ends.
Result<Assignment> lockAssignment(Transaction& tx, std::string_view id);

// Reads an assignment that has just changed, and emits `agent.assignment` to the administrators of both organisations,
// the agent and its manager.
Result<Assignment> emitAssignment(Transaction& tx, std::string_view id);

// {"assignment": ...}
Response writeAssignment(int status, const Assignment& assignment);

// Finishes a handler that has changed an assignment: emits it, commits, and answers with it.
Result<Response> commitAssignment(Transaction& tx, int status, std::string_view id);

// 410 `assignment_retired`, for one that is revoked or expired.
Failure assignmentRetired();

}  // namespace parlivox
