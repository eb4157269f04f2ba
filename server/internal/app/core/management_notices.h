// Tells individual members about management changes, each in their own organisation.
#pragma once

#include <string>
#include <string_view>

#include "core/emit.h"
#include "core/user.h"

namespace parlivox {

struct ManagementOrder {
  std::string id;
  std::string org_id;
  std::string host_id;
  std::string created_by;
  std::string assignee_id;
  std::string request_id;
  std::string action;
  std::string instruction;
  std::string reason;
  std::string status;
  std::string approved_by;
  std::string summary;
  int64_t version = 0;
  Time expires_at;
};
BOOST_DESCRIBE_STRUCT(ManagementOrder, (),
    (id, org_id, host_id, created_by, assignee_id, request_id, action, instruction, reason, status, approved_by,
        summary, version, expires_at))

inline constexpr std::string_view kManagementOrderColumns =
    "id, org_id, host_id, created_by, assignee_id, request_id, action, instruction, reason, status, approved_by, "
    "summary, version, expires_at";

// One event without a conversation for each live member among `user_ids`, however often it is named.
Result<> notifyManagementActors(Transaction& tx, const Recipients& user_ids, std::string_view type,
    const json::Raw& payload);

// Tells an order's creator, assignee and approver its status.
Result<> notifyManagementOrder(Transaction& tx, const ManagementOrder& order);

// Points the caller, and the issuer of the grant it acted under, to the newest audit row about a target.
Result<> notifyManagementAudit(Transaction& tx, std::string_view org_id, std::string_view target_id,
    const Actor& caller);

// Withdraws all standing of an agent that is leaving: its grants, its hosts with their grants, and its open orders.
Result<> revokeEmployeeManagement(Transaction& tx, std::string_view user_id);

}  // namespace parlivox
