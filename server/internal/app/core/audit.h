// The management audit trail. Triggers record changes to the watched tables; everything else is recorded here.
#pragma once

#include <string_view>

#include "core/handler.h"

namespace parlivox {

struct AuditEntry {
  std::string_view org_id;
  std::string_view actor_id;
  std::string_view request_id;
  std::string_view action;
  std::string_view target_id;
  std::string_view outcome = "succeeded";
  json::Raw details;
};

// A deferred statement of `tx`.
void recordAudit(Transaction& tx, const AuditEntry& entry);

// The layer behind authentication. It gives a management request its identifier, and lets an error answer out only
// once it has been recorded.
Response auditManagementRequest(App& app, Request& request, const http::Handler& next);

}  // namespace parlivox
