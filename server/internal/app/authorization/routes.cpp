/*
 * Binds the HTTP paths of the credential protocol to the functions that answer them. The two
 * registration functions fill whatever router they are given, one with hosts, sessions, requests,
 * executions, grants and audit, the other with connections and input forms. Each entry passes its
 * function through `azHandler`, and the checks on callers and states are made in those functions,
 * not here.
 */
#include "authorization/routes.h"

#include "authorization/audit.h"
#include "authorization/connections.h"
#include "authorization/executions.h"
#include "authorization/forms.h"
#include "authorization/grants.h"
#include "authorization/hosts.h"
#include "authorization/requests.h"
#include "authorization/sessions.h"

namespace parlivox {

void registerAuthorizations(Router& router) {
  router.add("PUT /v1/credential-hosts/{id}", azHandler(azPairHost), internal);
  router.add("POST /v1/credential-hosts/{id}/revoke", azHandler(azRevokeHost), internal);
  router.add("GET /v1/credential-hosts", azHandler(azHosts), internal);

  // The new session's id comes in the body, so a client can repeat this POST: `azCreateSession`
  // answers with the stored session if the binding agrees.
  router.add("POST /v1/authorization-sessions", azHandler(azCreateSession), internal);
  router.add("GET /v1/authorization-sessions", azHandler(azSessions), internal);
  // The pattern admits any word as `{action}`. `azSessionAction` reads it by that name and answers
  // not found unless it is "close" or "renew".
  router.add("POST /v1/authorization-sessions/{id}/{action}", azHandler(azSessionAction), internal);

  router.add("POST /v1/authorization-requests", azHandler(azCreateRequest), internal);
  router.add("GET /v1/authorization-requests/{id}", azHandler(azReadRequest), internal);
  router.add("POST /v1/authorization-requests/{id}/decision", azHandler(azDecision), internal);
  router.add("POST /v1/authorization-requests/{id}/cancel", azHandler(azCancel), internal);

  router.add("POST /v1/authorization-executions/claim", azHandler(azClaim), internal);
  router.add("POST /v1/authorization-executions/{id}/complete", azHandler(azComplete), internal);
  router.add("GET /v1/authorization-executions/{id}", azHandler(azExecution), internal);

  router.add("GET /v1/authorization-grants", azHandler(azGrants), internal);
  router.add("POST /v1/authorization-grants/{id}/revoke", azHandler(azRevokeGrant), internal);
  router.add("GET /v1/authorization-audit", azHandler(azAuditList), internal);
}

void registerCredentialConnections(Router& router) {
  router.add("POST /v1/credential-connections", azHandler(azCreateConnection), internal);
  router.add("GET /v1/credential-connections", azHandler(azConnections), internal);
  router.add("POST /v1/credential-connections/{id}/{action}", azHandler(azConnectionAction), internal);

  router.add("POST /v1/credential-inputs", azHandler(azCreateForm), internal);
  // This path has no `{action}`, yet it shares its handler with the POST below, so a change to
  // `azFormAction` touches both.
  router.add("GET /v1/credential-inputs/{id}", azHandler(azFormAction), internal);
  router.add("GET /v1/credential-inputs/{id}/trust", azHandler(azFormTrust), internal);
  router.add("POST /v1/credential-inputs/{id}/{action}", azHandler(azFormAction), internal);
}

}  // namespace parlivox
