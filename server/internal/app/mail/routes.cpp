/*
 * Maps the mail automation endpoints to their handlers and answers the three listings itself. The
 * listings share one function, which first ends stale runs and then reads the caller's own
 * documents. Owners use the rule and job endpoints, while claim and complete are for the
 * credential host.
 */
#include "mail/routes.h"

#include "mail/jobs.h"
#include "mail/rules.h"
#include "mail/runs.h"

namespace parlivox {
namespace {

// The caller's newest documents, by the stored text of one of their times.
Result<json::Raw> mailList(const AzCall& call, std::string_view table, std::string_view time_key) {
  if (!call.caller.user.isHuman()) return ownerRequired();
  // Makes a listing write as well as read: runs out for too long are ended first, so they are not
  // shown as still running.
  TRY(expireMailRuns(call.tx));
  // The table name is spliced into the SQL, so it must come from the table constants and not from
  // a request. The time key goes in as a parameter, and the ID settles ties.
  return azList(call, concat("SELECT data FROM ", table, " WHERE owner_id = $1 ORDER BY data->>$2 DESC, id LIMIT 200"),
      call.caller.user.id, time_key);
}

Result<json::Raw> mailRules(const AzCall& call) {
  return mailList(call, kMailRules.name, "expires_at");
}

Result<json::Raw> mailJobs(const AzCall& call) {
  return mailList(call, kMailJobs.name, "next_run_at");
}

Result<json::Raw> mailRuns(const AzCall& call) {
  return mailList(call, kMailRuns.name, "started_at");
}

}  // namespace

void registerMailAutomation(Router& authenticated) {
  authenticated.add("GET /v1/mail-rules", azHandler(mailRules), internal);
  authenticated.add("GET /v1/mail-jobs", azHandler(mailJobs), internal);
  authenticated.add("GET /v1/mail-runs", azHandler(mailRuns), internal);
  authenticated.add("POST /v1/mail-rules", azHandler(mailCreateRule), internal);
  authenticated.add("POST /v1/mail-jobs", azHandler(mailCreateJob), internal);
  authenticated.add("POST /v1/mail-rules/{id}/revoke", azHandler(mailRuleRevoke), internal);
  // The action is free text to the router; targetState refuses the words it does not know. The
  // claim route below has one segment fewer, so the two patterns do not overlap.
  authenticated.add("POST /v1/mail-jobs/{id}/{action}", azHandler(mailJobAction), internal);
  authenticated.add("POST /v1/mail-jobs/claim", azHandler(mailClaim), internal);
  authenticated.add("POST /v1/mail-runs/{id}/complete", azHandler(mailComplete), internal);
}

}  // namespace parlivox
