/*
 * Decides whether a caller may use a conversation. One query finds the conversation through the
 * caller's membership row, and admitListedMember then judges its ownership columns. Inside, a
 * refusal travels as a forbidden error; permitted turns it into false, and member turns that into
 * the refusal its caller chose, while other errors pass through unchanged. readAsMember sends the
 * same query together with a read and applies the same verdict.
 */
#include "core/membership.h"

#include "core/authority.h"

namespace parlivox {
namespace {

Result<> admitListed(const App& app, const Querier& db, const pg::Rows& listing, const Actor& caller) {
  const auto conversation = TRY(listing.optional<ConversationOwnership>());
  // The inner join gives no row both for an unknown conversation and for a non-member, so the two
  // look alike to the caller.
  if (!conversation) return errForbidden();
  return admitListedMember(app, db, *conversation, caller);
}

// Forbidden unless `member` admits the caller.
Result<> admit(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller) {
  const pg::Rows listed = TRY(db.run(membershipQuery(conversation_id, caller)));
  return admitListed(app, db, listed, caller);
}

}  // namespace

pg::Statement membershipQuery(std::string_view conversation_id, const Actor& caller) {
  return pg::Statement(R"sql(
      SELECT c.org_id, c.management_manager_id, c.management_employee_id
      FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id
      WHERE c.id = $1 AND m.user_id = $2)sql",
      conversation_id, caller.user.id);
}

Result<bool> isMember(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller) {
  return permitted(admit(app, db, conversation_id, caller));
}

Result<> member(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller,
    Failure refusal) {
  if (!TRY(isMember(app, db, conversation_id, caller))) return refusal;
  return {};
}

// Which of the two statements failed is not told, so the guard is asked again on its own: it refuses as it would have
// the first time, or the failure was the read's.
Result<pg::Rows> readAsMember(const App& app, const pg::PoolQuerier& db, std::string_view conversation_id,
    const Actor& caller, pg::Statement read, Failure (*refusal)()) {
  std::vector<pg::Statement> statements;
  statements.push_back(membershipQuery(conversation_id, caller));
  statements.push_back(std::move(read));
  auto results = db.pipeline(std::move(statements));
  if (!results) {
    if (results.error().unavailable()) return Failure(std::move(results).error());  // nothing to ask again
    TRY(member(app, db, conversation_id, caller, refusal()));
    return Failure(std::move(results).error());
  }
  // Results come in the order of the statements: front is the guard, back the read. The read has
  // already run by now, so a refusal only withholds its rows; it must not be a statement that
  // changes anything.
  if (!TRY(permitted(admitListed(app, db, results->front(), caller)))) return refusal();
  return std::move(results->back());
}

Result<> admitListedMember(const App& app, const Querier& db, const ConversationOwnership& conversation,
    const Actor& caller) {
  const auto& [org_id, manager_id, employee_id] = conversation;
  // An empty manager id marks an ordinary conversation. A membership row alone is not enough
  // there: the organisations must match too.
  if (manager_id.empty()) {
    if (org_id != caller.user.org_id) return errForbidden();
    return {};
  }
  if (caller.user.id != manager_id && caller.user.id != employee_id) return errForbidden();
  // Being one of the two is not enough either; the manager's authority is checked on each call,
  // also when the employee asks.
  TRY(managementDirectAuthorization(app, db, manager_id, employee_id));
  return {};
}

// Success gives true, forbidden gives false, and a failed query stays an error, so that an outage
// is never read as "not a member".
Result<bool> permitted(const Result<>& verdict) {
  if (!verdict && !verdict.error().forbidden()) return Failure(verdict.error());
  return verdict.has_value();
}

}  // namespace parlivox
