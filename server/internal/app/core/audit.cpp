#include "core/audit.h"

#include "core/transaction.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"
#include "pg/storable.h"

namespace parlivox {
namespace {

constexpr auto kRecordTimeout = 5s;

struct ErrorBody {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (code))

struct ErrorEnvelope {
  ErrorBody error;
};
BOOST_DESCRIBE_STRUCT(ErrorEnvelope, (), (error))

bool covered(const Request& request) {
  const std::string& path = request.path();
  if (path.starts_with("/v1/management/")) return true;
  return request.method() != "GET" &&
         (path == "/v1/members" || path.starts_with("/v1/members/") || path.starts_with("/v1/agent-assignments"));
}

// No choice of path may keep a refusal out of the trail.
std::string recordable(const std::string& path_value) {
  return storable(path_value) ? path_value : percentEncode(path_value, "-_.~");
}

// The write goes ahead although the client has gone or lost its session, so its context has nothing of the request's.
// Its waits on the database are bounded, as a request's are, by the time that the record may take in all.
Result<> recordRefusal(App& app, const Request& request, const Response& answer, const ErrorEnvelope& envelope) {
  const User& caller = actor(request).user;
  const bool failed = answer.status >= 500;
  const std::string_view route = request.pattern().empty() ? "management.request" : request.pattern();
  const std::string target_id = recordable(request.path("id"));
  const std::string target_org_id = recordable(request.path("org_id"));

  auto tx = TRY(begin(app, Context().with(pg::Budget(kRecordTimeout))));
  recordAudit(tx, {.org_id = caller.org_id,
                      .actor_id = caller.id,
                      .request_id = managementRequestID(request.context()),
                      .action = failed ? "request.failed" : "request.rejected",
                      .target_id = target_id,
                      .outcome = failed ? "failed" : "rejected",
                      .details = json::object("error_code", envelope.error.code, "http_status", answer.status, "route",
                          route, "target_org_id", target_org_id)});
  return tx.commit();
}

}  // namespace

void recordAudit(Transaction& tx, const AuditEntry& entry) {
  tx.defer(R"sql(
      INSERT INTO management_audit (org_id, actor_id, request_id, action, target_id, outcome, details)
      VALUES ($1, $2, $3, $4, $5, $6, $7))sql",
      entry.org_id, entry.actor_id, entry.request_id, entry.action, entry.target_id, entry.outcome, entry.details);
}

Response auditManagementRequest(App& app, Request& request, const http::Handler& next) {
  if (!covered(request)) return next(request);

  request.setContext(request.context().with(ManagementRequestID{newID()}));
  Response answer = next(request);
  if (answer.status < 400) return answer;
  // Every refusal and failure is recorded, an outage's answer too: the record tells what the caller was answered.
  const auto envelope = json::decodeLenient<ErrorEnvelope>(answer.body).value_or(ErrorEnvelope());
  if (auto recorded = recordRefusal(app, request, answer, envelope); !recorded) {
    // Whatever kept the record from being written, the refusal is not let out without it.
    tellFault(app, request, recorded.error());
    return writeRefusal(featureFailure(503, "audit_unavailable", "审计记录暂时无法保存，请稍后重试"));
  }
  return answer;
}

}  // namespace parlivox
