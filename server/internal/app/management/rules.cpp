/*
 * Holds the checks that management handlers share, on input, agents and authority. They report a
 * plain result and leave the choice of refusal to the caller.
 */
#include "management/rules.h"

#include "core/authority.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxManagementReasonBytes = 1000;
constexpr Duration kMaxValidity = 366 * 24h;

}  // namespace

bool validManagementReason(std::string_view reason) {
  return clean(reason, kMaxManagementReasonBytes);
}

bool validManagementExpiry(const Time& expires_at) {
  const Time now = Time::now();
  // The present instant is refused, while exactly 366 days ahead still passes.
  return expires_at > now && expires_at <= now + kMaxValidity;
}

Result<std::optional<User>> namedAgent(const Querier& db, std::string_view id) {
  return db.optional<User>(selectUsers("WHERE u.id = $1 AND u.kind = 'agent' AND u.deleted_at IS NULL"), id);
}

const std::string& queriedOrg(const Request& request) {
  const std::string& org_id = request.query("org_id");
  return org_id.empty() ? actor(request).user.org_id : org_id;
}

Result<bool> holdsCapability(const App& app, const Querier& db, std::string_view capability, std::string_view org_id,
    const Actor& caller, std::string_view host_id) {
  // An empty label means that the capability is not held. A failed lookup stays an error and does
  // not read as a no.
  const std::string label = TRY(managementAuthorization(app, db, capability, org_id, caller, host_id));
  return !label.empty();
}

}  // namespace parlivox
