#include "core/membership.h"

#include "core/authority.h"

namespace parlivox {
namespace {

struct Ownership {
  std::string org_id;
  std::string management_manager_id;
  std::string management_employee_id;
};
BOOST_DESCRIBE_STRUCT(Ownership, (), (org_id, management_manager_id, management_employee_id))

}  // namespace

Result<> member(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller) {
  const auto conversation = TRY(db.optional<Ownership>(R"sql(
      SELECT c.org_id, c.management_manager_id, c.management_employee_id
      FROM conversations c JOIN conversation_members m ON m.conversation_id = c.id
      WHERE c.id = $1 AND m.user_id = $2)sql",
                                                       conversation_id, caller.user.id));
  if (!conversation) return errForbidden();

  const auto& [org_id, manager_id, employee_id] = *conversation;
  if (manager_id.empty()) {
    if (org_id != caller.user.org_id) return errForbidden();
    return {};
  }
  if (caller.user.id != manager_id && caller.user.id != employee_id) return errForbidden();
  TRY(managementDirectAuthorization(app, db, manager_id, employee_id));
  return {};
}

Result<bool> isMember(const App& app, const Querier& db, std::string_view conversation_id, const Actor& caller) {
  const auto admitted = member(app, db, conversation_id, caller);
  if (!admitted && !admitted.error().forbidden()) return Failure(admitted.error());
  return admitted.has_value();
}

}  // namespace parlivox
