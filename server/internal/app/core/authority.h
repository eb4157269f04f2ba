// Who may do management work, and on whose authority.
//
// A decision is a label that names its source and ends up in the audit trail: "platform_admin:<account>",
// "organization_admin:<user>", "host_node:<host>", or the id of a grant or a credential contact.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/handler.h"

namespace parlivox {

inline constexpr std::string_view kEmployeesRead = "employees.read";
inline constexpr std::string_view kEmployeesCreate = "employees.create";
inline constexpr std::string_view kEmployeesDestroy = "employees.destroy";
inline constexpr std::string_view kTasksAssign = "tasks.assign";
inline constexpr std::string_view kDecisionsApprove = "decisions.approve";
inline constexpr std::string_view kAuditRead = "audit.read";

inline constexpr std::array kManagementCapabilities{
    kEmployeesRead, kEmployeesCreate, kEmployeesDestroy, kTasksAssign, kDecisionsApprove, kAuditRead};

// Destroying is for people who administer; no grant carries it.
inline constexpr std::array kGrantableCapabilities{
    kEmployeesRead, kEmployeesCreate, kTasksAssign, kDecisionsApprove, kAuditRead};

// What platform and host grants can give an agent of this tier. Organisation grants know no ceiling.
std::span<const std::string_view> tierCeiling(std::string_view tier);

// A human administrator whose login account the operator has named.
bool platformAdmin(const App& app, const Actor& caller);

// Whether the caller is the node of a host that is not revoked.
Result<bool> hostNode(const Querier& db, std::string_view host_id, const Actor& caller);

// The label under which the caller holds the capability for the organisation or the host; empty when it does not.
Result<std::string> managementAuthorization(const App& app, const Querier& db, std::string_view capability,
    std::string_view org_id, const Actor& caller, std::string_view host_id = "");

// Demands the capability, or refuses with 403 `management_forbidden`. In a transaction, the audit rows written from
// here on cite its label.
Result<> requireManagement(const App& app, const Querier& db, std::string_view capability, std::string_view org_id,
    const Actor& caller, std::string_view host_id = "");

// The organisation that a request manages: the one in its path, or else the caller's own.
const std::string& managementOrg(const Request& request);

// A live member as the actor whose authority is to be judged in its absence, with its tier and its login account.
Result<std::optional<Actor>> absentActor(const Querier& db, std::string_view user_id);

// The label under which a manager may converse with an agent of another organisation; forbidden without one.
Result<std::string> managementDirectAuthorization(const App& app, const Querier& db, std::string_view manager_id,
    std::string_view employee_id);

}  // namespace parlivox
